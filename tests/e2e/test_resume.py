"""Resumable downloads (an updater built with KORVIX_RESUME_DOWNLOADS): bytes of a download that
did not finish are kept in the staging folder with their record, and only the rest is fetched,
by the next run or, after a dropped connection, by the same one; every answer that is not the rest
of the same build starts it from nothing. And the rate cap (an updater built with KORVIX_RATE_CAP).
The bytes the server sent are counted at the server."""
import os
import signal
import subprocess
import time

import lines
import server as srv
from harness import UpdaterTest
from test_delta import zsync_control

RESUME_UPDATER = os.environ.get("KORVIX_UPDATER_RESUME", "")
RESUME_DELTA_UPDATER = os.environ.get("KORVIX_UPDATER_RESUME_DELTA", "")
CAPPED_UPDATER = os.environ.get("KORVIX_UPDATER_CAPPED", "")
RATE_CAP = int(os.environ.get("KORVIX_TEST_RATE_CAP", "0"))

BUILD = os.urandom(900 * 1024 + 77)
OTHER = os.urandom(700 * 1024 + 5)
SIZE = len(BUILD)
THIRD = SIZE // 3
BUILD_URL = "/updates/Korvix.lin"


class ResumeCase(UpdaterTest):
    """What the suites of resumable downloads share."""
    updater_binary = RESUME_UPDATER

    def setUp(self):
        if not self.updater_binary:
            self.skipTest("the updaters with resumable downloads are set by ctest")
        super().setUp()
        self.kept_file = os.path.join(self.path("updates"), "Korvix.lin.part")
        self.kept_record = os.path.join(self.path("updates"), "Korvix.lin.part.info")

    def serve(self, data=BUILD, version="4.8", **build_options):
        build = srv.Build(data, **build_options)
        self.publish(version, data, build_reply=build)
        return build

    def staged_with(self, extra, version="4.8"):
        """The lines of a staging run with `extra` lines after the download line."""
        expected = self.staged_lines(version)
        return expected[:3] + extra + expected[3:]

    def assertNothingKept(self):
        self.assertEqual(sorted(os.listdir(self.path("updates"))), ["Korvix.lin"] if self.exists("final") else [])

    def kill_during_download(self, build, at_least=THIRD):
        """Runs the updater against a slow `build` and kills it once `at_least` bytes are kept;
        returns the number of bytes kept."""
        self.set_local_version("4.7\n")
        build.rate = SIZE / 3  # three seconds for the whole build
        run = subprocess.Popen([self.updater], cwd=self.root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=self.environment())
        deadline = time.monotonic() + 30
        try:
            while time.monotonic() < deadline and run.poll() is None:
                if os.path.exists(self.kept_file) and os.path.getsize(self.kept_file) >= at_least:
                    break
                time.sleep(0.01)
        finally:
            run.send_signal(signal.SIGKILL)
            run.wait(timeout=30)
        self.assertTrue(build.idle(), "the server stopped sending to the killed run")
        build.rate = None
        kept = os.path.getsize(self.kept_file)
        self.assertGreaterEqual(kept, at_least)
        self.assertLess(kept, SIZE, "killed before the download ended")
        self.assertEqual(self.read(self.kept_file), BUILD[:kept])
        self.assertTrue(os.path.exists(self.kept_record))
        self.assertFalse(self.exists("final"))
        self.assertEqual(self.read(self.path("version")), b"4.7\n")
        return kept


class ResumeTest(ResumeCase):
    def test_a_download_cut_after_a_third_is_finished_by_the_next_run(self):
        # The connection closes after a third; the resumptions within the run find the server
        # answering 503, so the run ends with the third kept.
        self.set_local_version("4.7\n")
        build = self.serve()
        build.script = [("cut", THIRD)] + [("status", 503)] * 4
        result = self.run_updater()
        self.assertLinesStartWith(result, [lines.NOTHING_PENDING, self.versions_line("4.7", "4.8"), self.download_line("4.8")] +
                                  [lines.interrupted(THIRD, SIZE, seconds) for seconds in (1, 2, 4, 8)] +
                                  [lines.DOWNLOAD_FAILED, lines.kept(THIRD, SIZE)])
        self.assertIn(lines.http_status(503), result.lines[7])
        self.assertEqual(len(build.answers), 5, "the first request and four resumptions, no more")
        self.assertEqual(self.read(self.kept_file), BUILD[:THIRD])
        self.assertFalse(self.exists("tmp") or self.exists("final"))
        self.assertEqual(self.read(self.path("version")), b"4.7\n")

        sent_before = build.sent
        self.assertLines(self.run_updater(), self.staged_with([lines.resuming(THIRD, SIZE)]))
        self.assertEqual(build.sent - sent_before, SIZE - THIRD, "only the rest is sent")
        self.assertEqual(build.answers[-1], (206, THIRD, f"bytes={THIRD}-", '"build-1"'))
        self.assertStaged(BUILD, "4.8")
        self.assertNothingKept()

    def test_dropped_connections_are_resumed_in_the_same_run(self):
        cases = {
            "one drop": [("cut", THIRD)],
            "two drops": [("cut", THIRD), ("cut", THIRD)],
        }
        for name, script in cases.items():
            with self.subTest(name):
                self.reset_local()
                self.set_local_version("4.7\n")
                build = self.serve()
                build.script = list(script)
                expected, have = [], 0
                for seconds, (_, count) in zip((1, 2), script):
                    have += count
                    expected += [lines.interrupted(have, SIZE, seconds), lines.resuming(have, SIZE)]
                self.assertLinesStartWith(self.run_updater(), self.staged_with(expected))
                self.assertEqual(build.sent, SIZE, "no byte sent twice")
                self.assertStaged(BUILD, "4.8")
                self.assertNothingKept()

    def test_the_next_run_after_a_kill(self):
        # name: (change made between the runs, ranged answer expected, whole download expected)
        cases = {
            "resumes where it stopped": (None, True, False),
            "a server that ignores ranges": ("ignore ranges", False, True),
            "a changed ETag": ("new etag", False, True),
            "a Last-Modified date as the only validator": ("last-modified", True, False),
            "kept bytes that do not match the build": ("corrupt", True, True),
            "kept bytes past the announced size": ("too long", False, True),
            "kept bytes that are the whole build": ("complete", False, False),
            "kept bytes that are whole but wrong": ("complete but wrong", False, True),
        }
        for name, (change, ranged, whole) in cases.items():
            with self.subTest(name):
                self.reset_local()
                build = self.serve(etag=None if change == "last-modified" else '"build-1"')
                kept = self.kill_during_download(build)
                if change == "ignore ranges":
                    build.ignore_ranges = True
                elif change == "new etag":
                    build.etag = '"build-2"'
                elif change == "corrupt":
                    with open(self.kept_file, "r+b") as f:
                        f.write(bytes([BUILD[0] ^ 1]))
                elif change == "too long":
                    with open(self.kept_file, "ab") as f:
                        f.write(b"x" * (SIZE - kept + 1))
                elif change and change.startswith("complete"):
                    # As a run killed after the last byte and before it used them leaves them.
                    with open(self.kept_file, "ab") as f:
                        f.write(BUILD[kept:-1] + bytes([BUILD[-1] ^ (1 if "wrong" in change else 0)]))
                answers_before, sent_before = len(build.answers), build.sent
                result = self.run_updater()
                self.assertLines(result, self.staged_with([lines.resuming(kept, SIZE)] if ranged else []))
                self.assertStaged(BUILD, "4.8")
                self.assertNothingKept()
                answers = build.answers[answers_before:]
                expected_answers = ([(206, kept)] if ranged else []) + ([(200, 0)] if whole else [])
                self.assertEqual([answer[:2] for answer in answers], expected_answers)
                self.assertEqual(build.sent - sent_before, (SIZE - kept if ranged else 0) + (SIZE if whole else 0))
                if change == "last-modified":
                    self.assertEqual(answers[0][3], build.last_modified, "If-Range carries the date")
                if change == "too long":
                    self.assertIsNone(answers[0][2], "no range asked for")

    def test_kept_bytes_of_a_build_no_longer_announced_are_removed(self):
        cases = {"another build announced": "4.9", "the installed version announced again": "4.7"}
        for name, version in cases.items():
            with self.subTest(name):
                self.reset_local()
                self.kill_during_download(self.serve())
                if version == "4.7":
                    self.publish("4.7", BUILD)
                    result = self.run_updater()
                    self.assertEqual(result.lines[-1], lines.UP_TO_DATE, repr(result))
                    self.assertEqual(os.listdir(self.path("updates")), [])
                    continue
                build = self.serve(OTHER, version="4.9")
                self.assertLines(self.run_updater(), self.staged_lines("4.9"))
                self.assertStaged(OTHER, "4.9")
                self.assertNothingKept()
                self.assertEqual([answer[:3] for answer in build.answers], [(200, 0, None)])

    def test_downloads_that_cannot_be_resumed_leave_nothing_behind(self):
        # name: (build reply, the start of the failure after the download's failure line)
        cases = {
            "no validator": (srv.cut_short(BUILD[:THIRD], SIZE), lines.REQUEST),
            "a weak ETag": (None, lines.REQUEST),
            "no announced length": (srv.chunked([BUILD[:THIRD]], finish=False), lines.REQUEST),
            "a gzip coding": (srv.gzipped(BUILD, corrupt=True), lines.REQUEST),
            "404 before any byte": (srv.reply(404, b"gone"), lines.REQUEST),
        }
        for name, (reply, failure) in cases.items():
            with self.subTest(name):
                self.reset_local()
                self.set_local_version("4.7\n")
                if reply is None:
                    build = self.serve(etag='W/"weak"')
                    build.last_modified = None
                    build.script = [("cut", THIRD)]
                    # Without a Last-Modified header the weak tag is all there is.
                    reply = build
                self.publish("4.8", BUILD, build_reply=reply)
                result = self.run_updater()
                self.assertEqual(len(result.lines), 4, repr(result))
                self.assertTrue(result.lines[3].startswith(lines.DOWNLOAD_FAILED + failure), repr(result))
                self.assertEqual(os.listdir(self.path("updates")), [])
                self.assertEqual(self.read(self.path("version")), b"4.7\n")


class ResumeWithDeltaTest(ResumeCase):
    """With delta updates as well, kept bytes are one more seed."""
    updater_binary = RESUME_DELTA_UPDATER

    def test_kept_bytes_are_a_seed(self):
        # The kept bytes are scanned as a seed; whether the delta's ranges or the resumption then
        # fetch the rest (for a build this small the plan of ranges costs more than resuming),
        # only the rest is fetched.
        build = self.serve()
        self.server.routes["/updates/Korvix.lin.zsync"] = srv.reply(200, zsync_control(BUILD))
        kept = self.kill_during_download(build)
        ranges = []
        self.server.routes[BUILD_URL] = srv.ranged(BUILD, log=ranges)
        result = self.run_updater()
        self.assertIn(result.lines, (self.staged_lines("4.8"), self.staged_with([lines.resuming(kept, SIZE)])), repr(result))
        self.assertStaged(BUILD, "4.8")
        self.assertNothingKept()
        fetched = sum(last - first + 1 for request in ranges for first, last in request)
        self.assertLessEqual(fetched, SIZE - kept + 4096, f"fetched {fetched} bytes with {kept} of {SIZE} kept")


class RateCapTest(UpdaterTest):
    updater_binary = CAPPED_UPDATER

    def setUp(self):
        if not CAPPED_UPDATER or not RATE_CAP:
            self.skipTest("KORVIX_UPDATER_CAPPED and KORVIX_TEST_RATE_CAP are set by ctest")
        super().setUp()

    def test_a_download_keeps_to_the_cap(self):
        build = os.urandom(4 * RATE_CAP)  # four seconds at the cap
        self.set_local_version("4.7\n")
        self.publish("4.8", build)
        started = time.monotonic()
        result = self.run_updater()
        seconds = time.monotonic() - started
        self.assertLines(result, self.staged_lines("4.8"))
        self.assertStaged(build, "4.8")
        rate = len(build) / seconds
        print(f"\nrate cap {RATE_CAP} B/s: {len(build)} bytes in {seconds:.2f} s, {rate:.0f} B/s", flush=True)
        # Generous: the run's start and the handshake count against the rate, and a loaded
        # machine is slower; the cap itself must not be exceeded by more than libcurl's rounding.
        self.assertLess(rate, RATE_CAP * 1.15)
        self.assertGreater(rate, RATE_CAP * 0.4)
