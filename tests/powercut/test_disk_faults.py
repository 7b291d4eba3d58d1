"""Disk faults, injected by the durable test file system under the updater's folders: each gives
its step's own line and status 0, leaves nothing trusted that is not whole, and the next clean
run converges."""
import json
import os
import shutil
import sys
import tempfile
import unittest

import lines
from harness import UpdaterTest
from lines import (DIGEST_FAILED, DOWNLOAD_FAILED, INSTALL_FAILED, MOVE_FAILED, NOT_RUNNING, NOTHING_PENDING,
                   UP_TO_DATE)
from mount import DurableMount, unavailable

BUILD = os.urandom(300 * 1024)
PENDING = b"\x7fELF the pending build " + os.urandom(200 * 1024)
OLD = b"\x7fELF the installed build"
REASON = unavailable()


@unittest.skipIf(REASON, REASON or "")
class DiskFaultTest(UpdaterTest):
    passed = []  # the cases that passed, for the reliability report

    @classmethod
    def tearDownClass(cls):
        if os.environ.get("KORVIX_FAULTS_REPORT"):
            with open(os.environ["KORVIX_FAULTS_REPORT"], "w") as f:
                json.dump({"passed": cls.passed, "total": 6}, f, indent=2)

    def setUp(self):
        super().setUp()
        self.mountpoint = tempfile.mkdtemp(prefix="updater-faults-mnt-")
        self.addCleanup(shutil.rmtree, self.mountpoint, True)

    def mounted(self, name):
        """Where `name` (see path()) lies as the updater on the mount sees it."""
        return os.path.join(self.mountpoint, os.path.relpath(self.path(name), self.root))

    def run_on_faulty_disk(self, fault):
        mount = DurableMount(self.root, self.mountpoint, faults=[fault])
        try:
            return self.run_updater(argv=[self.mounted_updater()],
                                    extra_env={"HOME": os.path.join(self.mountpoint, "home")})
        finally:
            mount.finish(cut=False)

    def mounted_updater(self):
        return os.path.join(self.mountpoint, os.path.relpath(self.updater, self.root))

    def assertConverges(self, build, version):
        """The next clean run (on the plain folder) puts things right."""
        for _ in range(3):
            result = self.run_updater()
            self.assertEqual(result.rc, 0, repr(result))
            if result.lines[-1] == UP_TO_DATE:
                break
        self.assertEqual(result.lines[-1], UP_TO_DATE, repr(result))
        self.assertEqual(self.read(self.path("app")), build)
        self.assertEqual(os.stat(self.path("app")).st_mode & 0o111, 0o111)
        self.assertEqual(self.read(self.path("version")), f"{version}\n".encode())
        self.assertEqual(sorted(os.listdir(self.path("updates"))), ["Korvix.done"])

    def test_faults_while_staging(self):
        tmp, final = self.mounted("tmp"), self.mounted("final")
        cases = {
            "disk full during the download": ({"op": "write", "name": "Korvix.lin.tmp", "after": 100000},
                                              DOWNLOAD_FAILED + lines.cannot_write(tmp, "No space left on device")),
            "EIO from the flush of the download": ({"op": "fsync", "name": "Korvix.lin.tmp"},
                                                   MOVE_FAILED + lines.cannot_flush(tmp, "Input/output error")),
            "EIO while hashing": ({"op": "read", "name": "Korvix.lin.tmp"},
                                  DIGEST_FAILED + lines.cannot_read(tmp, "Input/output error")),
            "a rename that fails": ({"op": "rename", "name": "Korvix.lin.tmp"},
                                    MOVE_FAILED + lines.cannot_rename(tmp, final, "Input/output error")),
        }
        for name, (fault, line) in cases.items():
            with self.subTest(name):
                self.reset_local()
                self.write(self.path("app"), OLD, 0o755)
                self.set_local_version("4.7\n")
                self.publish("4.8", BUILD)
                result = self.run_on_faulty_disk(fault)
                self.assertLines(result, [NOTHING_PENDING, self.versions_line("4.7", "4.8"),
                                          self.download_line("4.8"), line])
                self.assertEqual(os.listdir(self.path("updates")), [], "nothing pending, no partial download")
                self.assertEqual(self.read(self.path("version")), b"4.7\n")
                self.assertEqual(self.read(self.path("app")), OLD)
                self.fake_pgrep([])
                self.assertConverges(BUILD, "4.8")
                self.passed.append(f"{name}: {line.replace(self.mountpoint, '…')}")

    def test_faults_while_installing(self):
        copy_prefix = os.path.join(os.path.dirname(self.mounted("app")), ".Korvix.new-")
        # The line, given the temporary copy's name (random), and whether the stopper ran first: a
        # copy that cannot be flushed is refused before any process is signalled; the rename into
        # place comes after the stopper.
        cases = {
            "EIO from the flush of the copy": ({"op": "fsync", "name": ".Korvix.new-*"},
                                               lambda copy: lines.cannot_flush(copy, "Input/output error"), False),
            "the copy's rename fails": ({"op": "rename", "name": ".Korvix.new-*"},
                                        lambda copy: lines.cannot_rename(copy, self.mounted("app"), "Input/output error"),
                                        True),
        }
        for name, (fault, description, stopped) in cases.items():
            with self.subTest(name):
                self.reset_local()
                self.write(self.path("app"), OLD, 0o755)
                self.write(self.path("final"), PENDING, 0o644)
                self.set_local_version("4.8\n")
                self.publish("4.8", PENDING)
                result = self.run_on_faulty_disk(fault)
                if stopped:
                    self.assertEqual(result.lines[0], NOT_RUNNING, repr(result))
                else:
                    self.assertNotIn(NOT_RUNNING, result.lines, "no process looked for")
                failure = result.lines[1 if stopped else 0]
                at = failure.find(copy_prefix)
                copy = failure[at:at + len(copy_prefix) + 6]
                self.assertEqual(failure, INSTALL_FAILED + description(copy), repr(result))
                self.assertEqual(result.lines[2 if stopped else 1:], [self.versions_line("4.8", "4.8"), UP_TO_DATE])
                self.assertEqual(result.rc, 0)
                self.assertEqual(self.read(self.path("app")), OLD, "the old executable stands, whole")
                self.assertEqual(self.read(self.path("final")), PENDING, "the build stays pending")
                self.assertEqual(os.listdir(os.path.dirname(self.path("app"))), ["Korvix"], "no partial copy")
                self.assertConverges(PENDING, "4.8")
                self.passed.append(f"{name}: {failure.replace(self.mountpoint, '…')}")


if __name__ == "__main__":
    if REASON:
        print(f"disk-fault table skipped: {REASON}")
        sys.exit(77)  # ctest reports it as skipped, never as passed
    unittest.main()
