"""Installing a pending build: the application stopper and the replacement of the executable."""
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import time
import unittest

from harness import UPDATER, UpdaterTest, as_nobody_preexec, can_drop_privileges, open_up
import lines
from lines import INSTALL_FAILED, NOT_RUNNING, STOP_FAILED, STOPPED, UNHANDLED, UP_TO_DATE, found, installed, still_alive

BUILD = b"\x7fELF pretend build " + os.urandom(100000)
# The stopper's search: only the processes of the user who runs the updater.
PGREP = f"pgrep -u {os.getuid()} -f Korvix"


def namespaces_available():
    try:
        prefix = namespace_prefix()
        return subprocess.run(prefix + ["true"], capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def namespace_prefix():
    return [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "in-pid-namespace")]


class InstallTest(UpdaterTest):
    def stage(self, build=BUILD, mode=0o644, times=None):
        self.write(self.path("final"), build, mode)
        if times:
            os.utime(self.path("final"), ns=times)
        self.set_local_version("4.8\n")
        self.publish("4.8", build)

    def tail_lines(self):
        return [self.versions_line("4.8", "4.8"), UP_TO_DATE]

    def assertInstalled(self, build=BUILD):
        self.assertEqual(self.read(self.path("app")), build)
        self.assertFalse(self.exists("final"))
        self.assertEqual(self.read(self.path("done")), build)
        leftovers = [n for n in os.listdir(os.path.dirname(self.path("app"))) if n != "Korvix"]
        self.assertEqual(leftovers, [], "no temporary copy remains")

    def test_stopper_sequences(self):
        cases = {
            "no match": dict(pids=[], alive=[], lines=[NOT_RUNNING], calls=[PGREP]),
            "pgrep fails": dict(pids=[], status=2, alive=[], lines=[NOT_RUNNING], calls=[PGREP]),
            # Should pgrep ever report the updater itself, it is left out of the list.
            "only the updater itself": dict(pids=["parent"], status=0, alive=[], lines=[NOT_RUNNING],
                                            calls=[PGREP]),
            "one that ends": dict(
                pids=["101"], alive=[],
                lines=[found(101), STOPPED],
                calls=[PGREP, "kill -TERM 101", "ps -p 101"]),
            "two, one survives": dict(
                pids=["101", "202"], alive=["202"],
                lines=[found(101), found(202), still_alive(202), STOPPED],
                calls=[PGREP, "kill -TERM 101", "kill -TERM 202", "ps -p 101", "ps -p 202", "kill -KILL 202"]),
        }
        for name, case in cases.items():
            with self.subTest(name):
                self.reset_local()
                self.stage()
                self.fake_pgrep(case["pids"], status=case.get("status"), alive=case["alive"])
                started = time.monotonic()
                result = self.run_updater()
                elapsed = time.monotonic() - started
                self.assertLines(result, case["lines"] + self.install_lines() + self.tail_lines())
                self.assertEqual(self.fake_calls(), case["calls"])
                self.assertInstalled()
                if case["lines"] != [NOT_RUNNING]:
                    self.assertGreaterEqual(elapsed, 3.0, "2 seconds of grace and 1 more")

    def test_pgrep_missing_still_copies(self):
        self.stage()
        os.unlink(os.path.join(self.fake, "pgrep"))
        result = self.run_updater()
        self.assertLines(result, [STOP_FAILED + lines.cannot_start("pgrep", "No such file or directory")]
                         + self.install_lines() + self.tail_lines())
        self.assertInstalled()

    def test_modes_times_and_folder_creation(self):
        for mode, expected in ((0o644, 0o755), (0o600, 0o711), (0o4750, 0o4751), (0o1640, 0o1751)):
            with self.subTest(mode=oct(mode)):
                self.reset_local()
                times = (1_600_000_000_123_456_789, 1_700_000_000_987_654_321)
                self.stage(mode=mode, times=times)
                self.assertFalse(os.path.exists(os.path.dirname(self.path("app"))))
                self.assertLines(self.run_updater(), [NOT_RUNNING] + self.install_lines() + self.tail_lines())
                info = os.stat(self.path("app"))
                self.assertEqual(oct(info.st_mode & 0o7777), oct(expected))
                self.assertEqual(info.st_mtime_ns, times[1])
                self.assertEqual(info.st_atime_ns, times[0])
                self.assertInstalled()

    def test_existing_done_file_and_old_executable_are_replaced(self):
        self.stage()
        self.write(self.path("done"), b"build installed before")
        self.write(self.path("app"), b"old executable", 0o755)
        self.assertLines(self.run_updater(), [NOT_RUNNING] + self.install_lines() + self.tail_lines())
        self.assertInstalled()

    def test_a_symbolic_link_at_the_executable_is_followed(self):
        self.stage()
        real = os.path.join(self.root, "apps", "korvix-real")
        self.write(real, b"old", 0o755)
        os.makedirs(os.path.dirname(self.path("app")))
        os.symlink("../../apps/korvix-real", self.path("app"))
        self.assertLines(self.run_updater(), [NOT_RUNNING] + self.install_lines() + self.tail_lines())
        self.assertTrue(os.path.islink(self.path("app")))
        self.assertEqual(self.read(real), BUILD)
        self.assertEqual(os.stat(real).st_mode & 0o777, 0o755)

    def test_a_running_instance_keeps_its_file(self):
        self.stage()
        os.makedirs(os.path.dirname(self.path("app")))
        shutil.copy2("/bin/sleep", self.path("app"))
        running = subprocess.Popen([self.path("app"), "30"])
        self.addCleanup(running.wait)
        self.addCleanup(running.kill)
        self.fake_pgrep([])  # the stand-in pgrep leaves it alone
        self.assertLines(self.run_updater(), [NOT_RUNNING] + self.install_lines() + self.tail_lines())
        self.assertIsNone(running.poll())
        self.assertEqual(self.read(self.path("app")), BUILD)

    def test_a_copy_that_fails_keeps_the_update_pending(self):
        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        cases = {"file-size limit": (small_files, "File too large"),
                 "folder in the way": (None, "Is a directory")}
        for name, (preexec, reason) in cases.items():
            with self.subTest(name):
                self.reset_local()
                self.stage()
                self.write(self.path("app"), b"old executable", 0o755)
                if name == "folder in the way":
                    os.unlink(self.path("app"))
                    os.makedirs(self.path("app"))
                self.fake_pgrep(["101"])
                result = self.run_updater(preexec=preexec)
                # The copy fails before the application is stopped: nothing is signalled.
                self.assertTrue(result.lines[0].startswith(INSTALL_FAILED), repr(result))
                self.assertIn(reason, result.lines[0])
                self.assertEqual(self.fake_calls(), [], "the stopper is not called")
                self.assertTrue(self.exists("final"))
                self.assertFalse(self.exists("done"))
                self.assertEqual(os.listdir(os.path.dirname(self.path("app"))), ["Korvix"], "the partial copy is removed")
                if name == "file-size limit":
                    self.assertEqual(self.read(self.path("app")), b"old executable")
                    # The next run stops the application again and copies.
                    self.fake_pgrep(["303"])
                    again = self.run_updater()
                    self.assertEqual(again.lines[:2], [found(303), STOPPED])
                    self.assertInstalled()

    @unittest.skipUnless(can_drop_privileges(), "needs root to run the case as an ordinary user")
    def test_read_only_application_folder_as_an_ordinary_user(self):
        self.stage()
        self.write(self.path("app"), b"old executable", 0o755)
        open_up(self.root)
        os.chmod(os.path.dirname(self.path("app")), 0o555)
        result = self.run_updater(preexec=as_nobody_preexec())
        self.assertEqual(result.lines[0], INSTALL_FAILED + lines.cannot_create_beside(self.path("app"), "Permission denied"), repr(result))
        self.assertEqual(self.fake_calls(), [], "the stopper is not called")
        self.assertTrue(self.exists("final"))
        self.assertEqual(self.read(self.path("app")), b"old executable")

    @unittest.skipUnless(can_drop_privileges(), "needs root to run the case as an ordinary user")
    def test_an_application_folder_that_cannot_be_read_as_an_ordinary_user(self):
        """~/.korvix of mode 0300 (writable and searchable, not readable): its flush fails, the
        installation does not."""
        self.stage()
        self.write(self.path("app"), b"old executable", 0o755)
        open_up(self.root)
        os.chmod(self.path("app"), 0o755)
        os.chmod(self.path("final"), 0o644)
        os.chown(os.path.dirname(self.path("app")), 65534, 65534)
        os.chmod(os.path.dirname(self.path("app")), 0o300)
        result = self.run_updater(preexec=as_nobody_preexec())
        os.chmod(os.path.dirname(self.path("app")), 0o755)
        self.assertLines(result, [NOT_RUNNING] + self.install_lines() + [self.versions_line("4.8", "4.8"), UP_TO_DATE])
        self.assertInstalled()
        self.assertEqual(os.stat(self.path("app")).st_mode & 0o7777, 0o755)
        self.assertFalse(self.exists("final"), "nothing stays pending")

    def test_a_file_named_korvix_folder_is_an_unhandled_failure(self):
        self.stage()
        self.write(os.path.join(self.home, ".korvix"), b"not a folder")
        self.fake_pgrep(["101"])
        result = self.run_updater()
        # The folder is created before the application would be stopped: the run ends first.
        self.assertEqual(result.out, "", repr(result))
        self.assertEqual(self.fake_calls(), [], "the stopper is not called")
        self.assertNotEqual(result.rc, 0)
        self.assertEqual(result.err, UNHANDLED + lines.cannot_create_folder(f"{self.home}/.korvix", "Not a directory") + "\n")
        self.assertEqual(self.server.paths_requested(), [], "the run ends before the version check")
        self.assertTrue(self.exists("final"))

    def in_namespace(self, folder, runs, *kinds):
        """The report of stopper_in_namespace.py run with stand-ins of `kinds` and `runs` runs."""
        run = subprocess.run(namespace_prefix() + [sys.executable, os.path.join(os.path.dirname(__file__), "stopper_in_namespace.py"),
                                                   UPDATER, folder, str(runs), *kinds],
                             capture_output=True, timeout=150, env={k: v for k, v in os.environ.items() if k != "KORVIX_UPDATER"})
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        return json.loads(run.stdout)

    @unittest.skipUnless(namespaces_available(), "PID namespaces (unshare --pid) are not available here")
    def test_real_process_utilities_in_a_pid_namespace(self):
        folder = os.path.join(self.root, "ns")
        report = self.in_namespace(folder, 1, "polite", "stubborn")
        polite, stubborn = report["pids"]["polite"], report["pids"]["stubborn"]
        app = os.path.join(folder, "home", ".korvix", "Korvix")
        final = os.path.join(folder, "app", "updates", "Korvix.lin")
        self.assertEqual(report["stdout"].splitlines()[:7], [
            found(polite), found(stubborn), still_alive(stubborn), STOPPED,
            *installed(final, app, os.path.join(folder, "app", "updates", "Korvix.done")),
        ], report)
        self.assertEqual(report["ended"], {"polite": True, "stubborn": True})
        self.assertEqual(report["signals"], {"polite": -signal.SIGTERM, "stubborn": -signal.SIGKILL})
        self.assertEqual(report["installed"], "new build 1")

    @unittest.skipUnless(namespaces_available(), "PID namespaces (unshare --pid) are not available here")
    @unittest.skipUnless(os.geteuid() == 0, "a process of another user takes root to start")
    def test_another_users_process_is_never_signalled(self):
        # Two runs: the first stops the user's own process only; the second finds none of its own.
        folder = os.path.join(self.root, "ns")
        report = self.in_namespace(folder, 2, "other", "polite")
        app = os.path.join(folder, "home", ".korvix", "Korvix")
        updates = os.path.join(folder, "app", "updates")
        first, second = (output.splitlines() for output in report["outputs"])
        steps = installed(os.path.join(updates, "Korvix.lin"), app, os.path.join(updates, "Korvix.done"))
        self.assertEqual(first[:2 + len(steps)], [found(report["pids"]["polite"]), STOPPED, *steps], report)
        self.assertEqual(second[:1 + len(steps)], [NOT_RUNNING, *steps], report)
        self.assertEqual(report["ended"], {"other": False, "polite": True}, "the other user's process lives")
        self.assertEqual(report["installed"], "new build 2")


if __name__ == "__main__":
    unittest.main()
