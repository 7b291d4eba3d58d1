"""The whole update cycle, run after run, against the test server."""
import fcntl
import os
import subprocess
import time
import unittest

import server as srv

from harness import TIMEOUT, UpdaterTest, as_nobody_preexec, can_drop_privileges, open_up
from lines import ANOTHER_RUN, NOTHING_PENDING, NOT_RUNNING, UP_TO_DATE, VERSION_INFO_FAILED

BUILD_A = b"build A " + os.urandom(200000)
BUILD_B = b"build B " + os.urandom(300000)


class CycleTest(UpdaterTest):
    def test_stage_then_install_then_up_to_date(self):
        # Build A is installed and recorded.
        self.write(self.path("app"), BUILD_A, 0o755)
        self.set_local_version("A\n")
        self.publish("B", BUILD_B)

        run_n = self.run_updater()
        self.assertLines(run_n, self.staged_lines("B", local="A"))
        self.assertEqual(self.read(self.path("app")), BUILD_A, "nothing is installed in the run that stages")

        run_n1 = self.run_updater()
        self.assertLines(run_n1, [NOT_RUNNING] + self.install_lines() + [self.versions_line("B", "B"), UP_TO_DATE])
        self.assertEqual(self.read(self.path("app")), BUILD_B)
        self.assertEqual(os.stat(self.path("app")).st_mode & 0o111, 0o111)
        self.assertEqual(self.read(self.path("done")), BUILD_B)

        run_n2 = self.run_updater()
        self.assertLines(run_n2, [NOTHING_PENDING, self.versions_line("B", "B"), UP_TO_DATE])

    def test_a_pending_update_is_installed_while_the_server_is_unreachable(self):
        self.write(self.path("final"), BUILD_B)
        self.set_local_version("B\n")
        self.server.stop()
        try:
            result = self.run_updater()
        finally:
            self.server.start()
        self.assertEqual(result.lines[:4], [NOT_RUNNING] + self.install_lines(), repr(result))
        self.assertEqual(len(result.lines), 5, repr(result))
        self.assertTrue(result.lines[4].startswith(VERSION_INFO_FAILED))
        self.assertEqual(result.rc, 0)
        self.assertEqual(self.read(self.path("app")), BUILD_B)

    def test_runs_started_together_are_serialised(self):
        self.set_local_version("A\n")
        build_path = os.path.join(self.root, "build-b")
        self.write(build_path, BUILD_B)
        self.publish("B", BUILD_B, build_reply=srv.serve_file(build_path, rate=1000000, block=16384))
        runs = [subprocess.Popen([self.updater], cwd=self.root, env=self.environment(),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(2)]
        outputs = sorted(run.communicate(timeout=60)[0].decode().splitlines() for run in runs)
        staged = self.staged_lines("B", local="A")
        installed = [NOT_RUNNING] + self.install_lines() + [self.versions_line("B", "B"), UP_TO_DATE]
        # Whichever run takes the staging folder first stages B; the other then installs it.
        self.assertEqual(outputs, sorted([staged, installed]))
        self.assertEqual([run.returncode for run in runs], [0, 0])
        self.assertEqual(self.read(self.path("app")), BUILD_B)
        self.assertEqual(self.server.paths_requested().count("/updates/Korvix.lin"), 1)

    def test_a_run_that_finds_the_lock_held_waits_then_leaves_it_to_the_other(self):
        self.set_local_version("A\n")
        self.publish("B", BUILD_B)
        os.makedirs(self.path("updates"))
        holder = os.open(self.path("updates"), os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX)
            started = time.monotonic()
            result = self.run_updater(timeout=60)
            seconds = time.monotonic() - started
        finally:
            os.close(holder)
        self.assertLines(result, [ANOTHER_RUN])
        # It waits two request time-outs for the other run, and no longer.
        self.assertGreaterEqual(seconds, 2 * TIMEOUT)
        self.assertLess(seconds, 2 * TIMEOUT + 10)
        self.assertEqual(self.server.paths_requested(), [])
        self.assertEqual(os.listdir(self.path("updates")), [])

    def test_a_run_without_the_lock_goes_on_unlocked(self):
        """On network home folders flock fails; the run is then exactly an unlocked run."""
        cases = {"flock fails with ENOLCK": dict(env=self.without_locks("ENOLCK")),
                 "flock fails with EBADF": dict(env=self.without_locks("EBADF")),
                 "updates folder of mode 0300, ordinary user": dict(mode=0o300, preexec=as_nobody_preexec())}
        for name, case in cases.items():
            with self.subTest(name):
                if "preexec" in case and not can_drop_privileges():
                    self.skipTest("needs root to run the case as an ordinary user")
                self.reset_local()
                self.write(self.path("app"), BUILD_A, 0o755)
                self.set_local_version("A\n")
                self.publish("B", BUILD_B)
                os.makedirs(self.path("updates"))
                if "mode" in case:
                    open_up(self.root)
                    os.chown(self.path("updates"), 65534, 65534)
                    os.chmod(self.path("updates"), case["mode"])
                run = lambda: self.run_updater(extra_env=case.get("env"), preexec=case.get("preexec"))
                self.assertLines(run(), self.staged_lines("B", local="A"))
                self.assertLines(run(), [NOT_RUNNING] + self.install_lines() + [self.versions_line("B", "B"), UP_TO_DATE])
                self.assertEqual(self.read(self.path("app")), BUILD_B)
                os.chmod(self.path("updates"), 0o755)


if __name__ == "__main__":
    unittest.main()
