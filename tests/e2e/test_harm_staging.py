"""Staging that fails without harm and without doing its work again, as a run that repeats every
six hours must: a build that is already installed is not downloaded again because its version
could not be recorded, a write that finds no room leaves as much free space as there was before
the run, and a range the server refuses (416, 501) drops the kept bytes for a whole download in
the same run, and so does a resumption whose length is not its range's.

One table of cases: each gives its setup, the lines of each of its runs, and what must not happen
in them. The server counts the requests; the stand-in pgrep and kill record the signals."""
import collections
import os
import signal
import subprocess
import time
import unittest

import lines
import server as srv
import status_record
from harness import UPDATER, UpdaterTest, sha256, as_nobody_preexec, can_drop_privileges, open_up, small_tmpfs
from test_resume import RESUME_UPDATER

BUILD = os.urandom(900 * 1024 + 77)
SIZE = len(BUILD)
THIRD = SIZE // 3
# A build larger than the small file system of the full-disk cases.
DISK = 1024 * 1024
LARGE = os.urandom(2 * DISK)
# A length that no range here has.
HUGE = 10 ** 12
BUILD_PATH = "/updates/Korvix.lin"
KEPT_FILE = "Korvix.lin.part"

# What must not happen in a case's runs.
SIGNAL = "a signal from a run that installs nothing"
SECOND_DOWNLOAD = "the build asked for by a second run"
LESS_ROOM = "less free space on the staging folder's disk after a run than before it"
KEPT_LEFT = "kept bytes left after the last run"

# One run: `before` prepares it, `expected` gives its lines (a line that ends in ": " is the start
# of its line: a failure's description follows), `as_nobody` runs it as an ordinary user.
# `failure` is the failure kind the status record must give after it (None: no failure), when set.
Run = collections.namedtuple("Run", "expected before as_nobody failure", defaults=(None, False, "unchecked"))
# needs: "root" for a case that runs the updater as user nobody or mounts a file system.
Case = collections.namedtuple("Case", "name updater needs setup runs must_not")


# Setups.
def read_only_version_file(t):
    t.set_local_version("4.7\n")
    t.publish("4.8", BUILD)
    open_up(t.root)
    os.chmod(t.path("version"), 0o444)
    # The application runs: the run that installs stops it, and only that run.
    t.fake_pgrep(["101"])


def installed_but_not_recorded(t):
    """The build the manifest names is installed and nothing is pending, but version.txt names
    the version before (a run that installed it could not record its version)."""
    t.set_local_version("4.7\n")
    t.publish("4.8", BUILD)
    t.write(t.path("app"), BUILD, mode=0o755)
    t.fake_pgrep(["101"])


def small_disk(t):
    """The staging folder on a file system of 1 MiB."""
    folder = t.path("updates")
    small_tmpfs(t, folder, DISK, mode=0o755)
    t.disk = folder


def full_disk_unsigned(t):
    small_disk(t)
    t.set_local_version("4.7\n")
    t.build = t.serve(LARGE)


def full_disk_with_bytes_kept(t):
    """A third of LARGE kept by an earlier run (when the disk had room), the disk of 1 MiB now."""
    small_disk(t)
    t.set_local_version("4.7\n")
    t.build = t.serve(LARGE)
    t.write(os.path.join(t.path("updates"), KEPT_FILE), LARGE[:THIRD])
    t.write(os.path.join(t.path("updates"), KEPT_FILE + ".info"),
            f"korvix-kept-download 1\nsha256 {sha256(LARGE)}\nsize {len(LARGE)}\nvalidator {t.build.etag}\n")
    t.kept_before = THIRD


def refused_range_after_a_kill(status):
    def setup(t):
        t.set_local_version("4.7\n")
        t.build = t.serve(BUILD)
        t.kept_before = t.kill_once_kept(THIRD)
        # The next answer, the resumption's, refuses the range.
        t.build.script = [None] * len(t.build.answers) + [("status", status)]
    return setup


def resumption_of_another_length(*script):
    """Bytes kept by a killed run; the next answers follow `script` (its first the resumption's)."""
    def setup(t):
        t.set_local_version("4.7\n")
        t.build = t.serve(BUILD)
        t.kept_before = t.kill_once_kept(THIRD)
        t.build.script = [None] * len(t.build.answers) + list(script)
    return setup


def refused_range_after_a_drop(t):
    t.set_local_version("4.7\n")
    t.build = t.serve(BUILD)
    t.build.script = [("cut", THIRD), ("status", 416)]


def writable_again(t):
    os.chmod(t.path("version"), 0o666)  # the ordinary user may write it


# Expected lines.
def staged_unrecorded(t):
    return [lines.NOTHING_PENDING, t.versions_line("4.7", "4.8"), t.download_line("4.8"),
            lines.VERSION_WRITE_FAILED + lines.cannot_open_for_writing(t.path("version"), "Permission denied"),
            lines.FINAL_LINE]


def installed_unrecorded(t):
    return [lines.NOTHING_PENDING, t.versions_line("4.7", "4.8"),
            lines.installed_unrecorded("4.8", lines.cannot_open_for_writing(t.path("version"), "Permission denied"))]


def installs_then_finds_it_installed(t):
    return ([lines.found(101), lines.STOPPED, *t.install_lines(), t.versions_line("4.7", "4.8")]
            + installed_unrecorded(t)[2:])


def installed_recorded(t):
    return [lines.NOTHING_PENDING, t.versions_line("4.7", "4.8"), lines.installed_recorded("4.8")]


def up_to_date(t):
    return [lines.NOTHING_PENDING, t.versions_line("4.8", "4.8"), lines.UP_TO_DATE]


def no_room(t):
    return [lines.DOWNLOAD_FAILED + lines.cannot_write(os.path.join(t.path("updates"), KEPT_FILE),
                                                       "No space left on device")]


def announced_larger_than_the_disk(t):
    return [lines.NOTHING_PENDING, t.versions_line("4.7", "4.8"), t.download_line("4.8"),
            lines.too_little_space_announced(t.disk, len(LARGE)).format(free=t.free_space())]


def no_room_with_bytes_kept(t):
    return ([lines.NOTHING_PENDING, t.versions_line("4.7", "4.8"), t.download_line("4.8"),
             lines.resuming(t.kept_before, len(LARGE))]
            + no_room(t) + [lines.kept_no_room(t.kept_before, len(LARGE))])


def staged(t):
    return t.staged_lines("4.8")


def range_length_twice(t):
    """A resumption of another length, the whole download cut, its resumption of another length."""
    return [lines.NOTHING_PENDING, t.versions_line("4.7", "4.8"), t.download_line("4.8"),
            lines.interrupted(THIRD, SIZE, 1), lines.range_length_differs(t.server.base_url, HUGE, SIZE - THIRD),
            lines.kept(THIRD, SIZE)]


def staged_after_a_drop(t):
    expected = t.staged_lines("4.8")
    return expected[:3] + [lines.interrupted(THIRD, SIZE, 1)] + expected[3:]


CASES = [
    Case("a version record that cannot be written: the build installed once, never downloaded again",
         UPDATER, "root", read_only_version_file,
         [Run(staged_unrecorded, as_nobody=True), Run(installs_then_finds_it_installed, as_nobody=True),
          Run(installed_unrecorded, as_nobody=True)],
         {SIGNAL, SECOND_DOWNLOAD}),
    Case("a version record writable again: recorded for the installed build, without a download",
         UPDATER, "root", read_only_version_file,
         [Run(staged_unrecorded, as_nobody=True), Run(installs_then_finds_it_installed, as_nobody=True),
          Run(installed_recorded, before=writable_again, as_nobody=True), Run(up_to_date, as_nobody=True)],
         {SIGNAL, SECOND_DOWNLOAD}),
    Case("the installed build announced while version.txt names another: recorded, no download",
         UPDATER, None, installed_but_not_recorded,
         [Run(installed_recorded), Run(up_to_date)],
         {SIGNAL, SECOND_DOWNLOAD}),
    Case("a build without a signed size announced larger than the free space: fails before a byte is written",
         RESUME_UPDATER, "root", full_disk_unsigned,
         [Run(announced_larger_than_the_disk, failure="disk")],
         {SIGNAL, LESS_ROOM, KEPT_LEFT}),
    Case("no room after resuming bytes kept from before: only those kept",
         RESUME_UPDATER, "root", full_disk_with_bytes_kept,
         [Run(no_room_with_bytes_kept)],
         {SIGNAL, LESS_ROOM}),
    Case("a resumption refused with 416: the kept bytes dropped, the build downloaded whole in the run",
         RESUME_UPDATER, None, refused_range_after_a_kill(416),
         [Run(staged)],
         {SIGNAL, KEPT_LEFT}),
    Case("a resumption refused with 501: the kept bytes dropped, the build downloaded whole in the run",
         RESUME_UPDATER, None, refused_range_after_a_kill(501),
         [Run(staged)],
         {SIGNAL, KEPT_LEFT}),
    Case("a resumption announcing another length than its range: the kept bytes dropped, the build downloaded whole",
         RESUME_UPDATER, None, resumption_of_another_length(("length", HUGE)),
         [Run(staged, failure=None)],
         {SIGNAL, KEPT_LEFT}),
    Case("such a resumption again in the run, after the whole download broke off: the server's fault, one whole download",
         RESUME_UPDATER, None, resumption_of_another_length(("length", HUGE), ("cut", THIRD), ("length", HUGE)),
         [Run(range_length_twice, failure="status")],
         {SIGNAL, SECOND_DOWNLOAD}),
    Case("a resumption after a drop refused with 416: the build downloaded whole in the run",
         RESUME_UPDATER, None, refused_range_after_a_drop,
         [Run(staged_after_a_drop)],
         {SIGNAL, KEPT_LEFT}),
]


class HarmlessStagingTest(UpdaterTest):
    def serve(self, data, version="4.8"):
        build = srv.Build(data)
        self.publish(version, data, build_reply=build)
        return build

    def kill_once_kept(self, at_least):
        """Runs the updater against the slow build and kills it once `at_least` bytes are kept;
        the bytes kept."""
        kept_file = os.path.join(self.path("updates"), KEPT_FILE)
        self.build.rate = 512 * 1024
        run = subprocess.Popen([self.updater], cwd=self.root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=self.environment())
        deadline = time.monotonic() + 30
        try:
            while time.monotonic() < deadline and run.poll() is None:
                if os.path.exists(kept_file) and os.path.getsize(kept_file) >= at_least:
                    break
                time.sleep(0.01)
        finally:
            run.send_signal(signal.SIGKILL)
            run.wait(timeout=30)
        self.assertTrue(self.build.idle(), "the server stopped sending to the killed run")
        self.build.rate = None
        kept = os.path.getsize(kept_file)
        self.assertGreaterEqual(kept, at_least)
        self.assertEqual(self.read(kept_file), self.build.data[:kept])
        return kept

    def free_space(self):
        status = os.statvfs(self.disk)
        return status.f_bavail * status.f_frsize

    def kept_bytes(self):
        return sorted(name for name in os.listdir(self.path("updates")) if name.startswith(KEPT_FILE))

    def run_case(self, case):
        self.use_updater(case.updater)
        self.disk = None
        case.setup(self)
        runs_asking_for_the_build = 0
        for number, run in enumerate(case.runs, 1):
            if run.before:
                run.before(self)
            requests, calls = len(self.server.requests), len(self.fake_calls())
            free = self.free_space() if self.disk else None
            result = self.run_updater(preexec=as_nobody_preexec() if run.as_nobody else None)
            with self.subTest(run=number):
                self.assertLinesStartWith(result, run.expected(self))
                if run.failure != "unchecked":
                    self.assertEqual(status_record.read(self.local).failure, run.failure, repr(result))
            if SIGNAL in case.must_not and not any(line.startswith(lines.COPIED) for line in result.lines):
                signals = [call for call in self.fake_calls()[calls:] if call.startswith("kill ")]
                self.assertEqual(signals, [], f"{SIGNAL}, run {number}: {result!r}")
            if BUILD_PATH in self.server.paths_requested()[requests:]:
                runs_asking_for_the_build += 1
            if SECOND_DOWNLOAD in case.must_not:
                self.assertLessEqual(runs_asking_for_the_build, 1, f"{SECOND_DOWNLOAD}, run {number}: {result!r}")
            if LESS_ROOM in case.must_not:
                self.assertGreaterEqual(self.free_space(), free, f"{LESS_ROOM}, run {number}: {self.kept_bytes()}")
        if KEPT_LEFT in case.must_not:
            self.assertEqual(self.kept_bytes(), [], KEPT_LEFT)

    def test_failures_that_do_no_harm(self):
        for case in CASES:
            with self.subTest(case.name):
                if not case.updater:
                    self.skipTest("the updater builds are named by ctest")
                if case.needs == "root" and not can_drop_privileges():
                    self.skipTest("needs root to run as an ordinary user or to mount a small file system")
                # Every case in a workspace of its own.
                UpdaterTest.setUp(self)
                self.run_case(case)


if __name__ == "__main__":
    unittest.main()
