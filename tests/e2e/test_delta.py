"""Delta updates (an updater built with KORVIX_DELTA_UPDATES): the blocks of the files the client
has are reused and only the rest is fetched in ranges, guided by a control file made by the real
zsyncmake; anything amiss falls back to the full download in the same run, with the same lines."""
import os
import subprocess
import tempfile

import server as srv
from harness import UpdaterTest, sha256
from lines import mismatch

DELTA_UPDATER = os.environ.get("KORVIX_UPDATER_DELTA", "")
MANIFEST = "/updates/linux-version.txt"
BUILD_URL = "/updates/Korvix.lin"
CONTROL = "/updates/Korvix.lin.zsync"
OLD = os.urandom(400 * 1024)


def zsync_control(data):
    """The control file that zsyncmake writes for `data` published as Korvix.lin."""
    with tempfile.TemporaryDirectory(prefix="zsync-") as folder:
        path = os.path.join(folder, "Korvix.lin")
        with open(path, "wb") as f:
            f.write(data)
        subprocess.run(["zsyncmake", "-u", "Korvix.lin", "-o", path + ".zsync", path], check=True,
                       capture_output=True, timeout=60)
        with open(path + ".zsync", "rb") as f:
            return f.read()


def changed_block(data, offset=150000):
    return data[:offset] + bytes(b ^ 0x5A for b in data[offset:offset + 100]) + data[offset + 100:]


class DeltaTest(UpdaterTest):
    updater_binary = DELTA_UPDATER

    def setUp(self):
        if not DELTA_UPDATER:
            self.skipTest("KORVIX_UPDATER_DELTA is set by ctest")
        super().setUp()
        self.ranges = []

    def publish_delta(self, new, mode="ranges", control=None, installed=OLD, done=None):
        self.set_local_version("4.7\n")
        if installed is not None:
            self.write(self.path("app"), installed, 0o755)
        if done is not None:
            self.write(self.path("done"), done, 0o644)
        self.publish("4.8", new, build_reply=srv.ranged(new, mode, self.ranges))
        self.server.routes[CONTROL] = srv.reply(200, zsync_control(new) if control is None else control)

    def assertDeltaStaged(self, new):
        self.assertLines(self.run_updater(), self.staged_lines("4.8"))
        self.assertStaged(new, "4.8")

    def fetched(self):
        """Bytes the server sent in range answers."""
        return sum(last - first + 1 for request in self.ranges for first, last in request)

    def test_only_the_changed_blocks_are_fetched(self):
        inserted = OLD[:3000] + b"eleven more" + OLD[3000:]
        cases = {"one changed block": changed_block(OLD), "bytes inserted near the start": inserted}
        for name, new in cases.items():
            with self.subTest(name):
                self.reset_local()
                self.ranges.clear()
                self.publish_delta(new)
                self.assertDeltaStaged(new)
                self.assertEqual(self.server.paths_requested(), [MANIFEST, CONTROL, BUILD_URL], "one range request")
                self.assertLess(self.fetched(), 3 * 4096, f"fetched {self.fetched()} bytes of {len(new)}")

    def test_seeds(self):
        new = changed_block(OLD, 10000)
        cases = {"Korvix.done when the installed file is gone": dict(installed=None, done=OLD),
                 "several changes, several ranges in one request": dict(new=changed_block(changed_block(new, 300000)))}
        for name, case in cases.items():
            with self.subTest(name):
                self.reset_local()
                self.ranges.clear()
                build = case.get("new", new)
                self.publish_delta(build, installed=case.get("installed", OLD), done=case.get("done"))
                self.assertDeltaStaged(build)
                self.assertEqual(self.server.paths_requested(), [MANIFEST, CONTROL, BUILD_URL])
                self.assertLess(self.fetched(), len(build) // 10)

    def test_a_fresh_client_downloads_in_full(self):
        new = os.urandom(300 * 1024)
        self.publish_delta(new, installed=None)
        self.assertDeltaStaged(new)
        self.assertEqual(self.server.paths_requested(), [MANIFEST, CONTROL, BUILD_URL])
        self.assertEqual(self.ranges, [], "no range request: nothing to reuse")

    def test_every_fallback_ends_in_a_staged_build(self):
        new = changed_block(OLD)
        control = zsync_control(new)
        other_length = control.replace(f"Length: {len(new)}".encode(), f"Length: {len(new) + 1}".encode())
        sha1_line = next(line for line in control.split(b"\n") if line.startswith(b"SHA-1: "))
        other_hash = control.replace(sha1_line, b"SHA-1: " + b"0" * 40)
        two_changes = changed_block(new, 350000)
        cases = {
            # name: (server mode, control file, build, requests after the manifest)
            "no control file (404)": ("ranges", b"", new, [CONTROL, BUILD_URL]),
            "a malformed control file": ("ranges", b"zsync: 0.6.2\nBlocksize: 3\n\n", new, [CONTROL, BUILD_URL]),
            "a Length that disagrees": ("ranges", other_length, new, [CONTROL, BUILD_URL]),
            "a whole-file hash that disagrees": ("ranges", other_hash, new, [CONTROL, BUILD_URL, BUILD_URL]),
            "a server that ignores ranges": ("ignore", None, new, [CONTROL, BUILD_URL]),
            "a range answer cut short": ("short", None, new, [CONTROL, BUILD_URL, BUILD_URL]),
            "wrong bytes for a range": ("wrong", None, new, [CONTROL, BUILD_URL, BUILD_URL]),
            "ranges merged into one": ("merged", None, two_changes, [CONTROL, BUILD_URL]),
            "several ranges cut short": ("short", None, two_changes, [CONTROL, BUILD_URL, BUILD_URL]),
        }
        for name, (mode, control_file, build, requests) in cases.items():
            with self.subTest(name):
                self.reset_local()
                self.ranges.clear()
                self.publish_delta(build, mode=mode, control=control_file)
                if control_file == b"":
                    del self.server.routes[CONTROL]
                self.assertDeltaStaged(build)
                self.assertEqual(self.server.paths_requested(), [MANIFEST] + requests)

    def test_a_mismatch_after_the_fallback_is_reported_as_today(self):
        new = changed_block(OLD)
        self.publish_delta(new)
        wrong = "ab" * 32
        self.server.routes[MANIFEST] = srv.text(f"4.8|{wrong}\n")
        result = self.run_updater()
        self.assertEqual(result.lines[-1], mismatch(wrong, sha256(new)), repr(result))
        self.assertEqual(len(result.lines), 4, repr(result))
        self.assertEqual(self.server.paths_requested(), [MANIFEST, CONTROL, BUILD_URL, BUILD_URL],
                         "the delta, then the full download once")
        self.assertFalse(self.exists("tmp"))
        self.assertFalse(self.exists("final"))
