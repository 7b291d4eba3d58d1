"""Staging a new build: download, digest check, move into place, and what each outcome leaves."""
import fcntl
import os
import pty
import resource
import signal
import subprocess
import time
import unittest

import lines
import server as srv
from harness import TIMEOUT, UpdaterTest, as_nobody_preexec, can_drop_privileges, open_up, sha256
from lines import (DOWNLOAD_FAILED, FINAL_LINE, MISMATCH, MOVE_FAILED, NOT_RUNNING, NOTHING_PENDING,
                   PROGRESS, UNHANDLED, UP_TO_DATE, UPDATED, VERSION_WRITE_FAILED, mismatch, progress_total, updated)

BUILD = os.urandom(300 * 1024 + 123)
OLD_BUILD = b"an older build that was never installed"


class StagingTest(UpdaterTest):
    def assertNothingStaged(self, result, failure_prefix, final=None, first=NOTHING_PENDING):
        """A run that failed to stage: its one line, no temporary file, Korvix.lin and version.txt untouched."""
        self.assertEqual(result.lines[0], first, repr(result))
        self.assertEqual(result.lines[1:3], [self.versions_line("4.7", "4.8"), self.download_line("4.8")], repr(result))
        self.assertEqual(len(result.lines), 4, repr(result))
        self.assertTrue(result.lines[3].startswith(failure_prefix), repr(result))
        self.assertEqual(result.rc, 0)
        self.assertFalse(self.exists("tmp"), "the partial download is removed")
        self.assertEqual(self.read(self.path("version")), b"4.7\n")
        if final is None:
            self.assertFalse(self.exists("final"))
        else:
            self.assertEqual(self.read(self.path("final")), final)

    def test_a_build_is_staged_and_the_next_run_finds_it_up_to_date(self):
        self.set_local_version("4.7\n")
        self.publish("4.8", BUILD)
        self.assertLines(self.run_updater(), self.staged_lines("4.8"))
        self.assertStaged(BUILD, "4.8")
        self.assertEqual(os.stat(self.path("final")).st_mode & 0o777, 0o666 & ~self.umask())

        self.server.requests.clear()
        result = self.run_updater()
        self.assertEqual(result.lines[-2:], [self.versions_line("4.8", "4.8"), UP_TO_DATE])
        self.assertEqual(self.server.paths_requested(), ["/updates/linux-version.txt"])

    @staticmethod
    def umask():
        mask = os.umask(0)
        os.umask(mask)
        return mask

    def test_variants_that_stage(self):
        cases = {
            "digest in capitals": dict(digest=sha256(BUILD).upper()),
            "stale temporary file": dict(stale=b"x" * 1000000),
            "older pending build replaced": dict(final=OLD_BUILD),
            "chunked body": dict(build_reply=srv.chunked([BUILD[:1000], BUILD[1000:200000], BUILD[200000:]])),
            "gzip coding removed": dict(build_reply=srv.gzipped(BUILD)),
            "redirected download": dict(redirect=True),
            "empty build with the empty digest": dict(build=b""),
        }
        for name, case in cases.items():
            with self.subTest(name):
                self.reset_local()
                self.set_local_version("4.7\n")
                build = case.get("build", BUILD)
                self.publish("4.8", build, digest=case.get("digest"), build_reply=case.get("build_reply"))
                if case.get("redirect"):
                    self.server.routes["/updates/Korvix.lin"] = srv.redirect("/mirror/Korvix.lin")
                    self.server.routes["/mirror/Korvix.lin"] = srv.reply(200, build)
                os.makedirs(self.path("updates"), exist_ok=True)
                if "stale" in case:
                    self.write(self.path("tmp"), case["stale"])
                if "final" in case:
                    self.write(self.path("final"), case["final"])
                    self.fake_pgrep([])
                result = self.run_updater()
                expected = self.staged_lines("4.8")
                if "final" in case:  # the older pending build is installed first
                    expected = [NOT_RUNNING] + self.install_lines() + expected[1:]
                self.assertLines(result, expected)
                self.assertStaged(build, "4.8")

    def test_download_failures_leave_nothing_behind(self):
        body = BUILD
        url = f"{self.server.base_url}/Korvix.lin"
        failed = DOWNLOAD_FAILED + lines.request_failed(url)
        cases = {
            "404": (srv.reply(404, b"gone"), failed),
            "500": (srv.reply(500, b"broken"), failed),
            "cut short": (srv.cut_short(body[:100000], len(body)), failed),
            "chunked unfinished": (srv.chunked([body[:5000], body[5000:90000]], finish=False), failed),
            "stall in the body": (srv.stall_in_body(body, 50000, TIMEOUT + 3), failed),
            "corrupt gzip": (srv.gzipped(body, corrupt=True), failed),
            "empty body": (srv.reply(200, b""), MISMATCH),
        }
        for name, (handler, prefix) in cases.items():
            for pending in (None, OLD_BUILD):
                with self.subTest(name, pending=bool(pending)):
                    self.reset_local()
                    self.set_local_version("4.7\n")
                    self.publish("4.8", body, build_reply=handler)
                    if pending:
                        # A pending build that cannot be installed (a folder stands where the
                        # executable goes) stays pending and is not touched by a failed download.
                        os.makedirs(self.path("app"))
                        self.write(self.path("final"), pending)
                    result = self.run_updater(timeout=60)
                    if pending:
                        # Refused before the application is stopped: no stopper line.
                        self.assertNothingStaged(result, prefix, final=pending,
                                                 first=lines.executable_is_a_folder(self.path("app")))
                    else:
                        self.assertNothingStaged(result, prefix)
                    exact = {"404": failed + lines.http_status(404, "Not Found"),
                             "500": failed + lines.http_status(500, "Status"),
                             "empty body": mismatch(sha256(body), sha256(b""))}
                    if name in exact:
                        self.assertEqual(result.lines[3], exact[name], repr(result))

    def test_digest_mismatch_line(self):
        self.set_local_version("4.7\n")
        wrong = "AB" * 32
        self.publish("4.8", BUILD, digest=wrong)
        result = self.run_updater()
        self.assertNothingStaged(result, MISMATCH)
        self.assertEqual(result.lines[3], mismatch(wrong.lower(), sha256(BUILD)))

    def test_a_file_size_limit_while_writing(self):
        self.set_local_version("4.7\n")
        self.publish("4.8", BUILD)

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))
        result = self.run_updater(preexec=limit)
        self.assertNothingStaged(result, DOWNLOAD_FAILED + lines.cannot_write(self.path("tmp")))
        self.assertIn("File too large", result.lines[3])

    def test_a_move_into_place_that_fails(self):
        self.set_local_version("4.7\n")
        self.publish("4.8", BUILD)
        # A folder with contents stands where the pending build goes: its removal fails.
        os.makedirs(os.path.join(self.path("final"), "inside"))
        self.fake_pgrep([])
        result = self.run_updater()
        moved = [l for l in result.lines if l.startswith(MOVE_FAILED)]
        self.assertEqual(len(moved), 1, repr(result))
        self.assertEqual(result.lines[-1], moved[0])
        self.assertFalse(self.exists("tmp"))
        self.assertTrue(os.path.isdir(self.path("final")))
        self.assertEqual(self.read(self.path("version")), b"4.7\n")

    def test_progress_on_a_terminal_leaves_only_the_lines(self):
        self.set_local_version("4.7\n")
        build_path = os.path.join(self.root, "build")
        self.write(build_path, BUILD * 4)
        self.publish("4.8", BUILD * 4, build_reply=srv.serve_file(build_path, rate=1_000_000, block=16384))
        master, slave = pty.openpty()
        run = subprocess.Popen([self.updater], stdout=slave, stderr=subprocess.PIPE, env=self.environment(), cwd=self.root)
        os.close(slave)
        raw = b""
        while True:
            try:
                piece = os.read(master, 65536)
            except OSError:  # EIO once the child has closed the terminal
                break
            if not piece:
                break
            raw += piece
        os.close(master)
        self.assertEqual(run.wait(timeout=60), 0)
        text = raw.decode()
        self.assertIn(PROGRESS, text, "a progress line was shown")
        self.assertIn(progress_total(1.2), text)
        self.assertEqual(screen_lines(text), self.staged_lines("4.8"))
        self.assertStaged(BUILD * 4, "4.8")

    @unittest.skipUnless(can_drop_privileges(), "needs root to run the case as an ordinary user")
    def test_read_only_version_file_as_an_ordinary_user(self):
        self.set_local_version("4.7\n")
        self.publish("4.8", BUILD)
        open_up(self.root)
        os.chmod(self.path("version"), 0o444)
        result = self.run_updater(preexec=as_nobody_preexec())
        self.assertEqual(result.lines[:3], [NOTHING_PENDING, self.versions_line("4.7", "4.8"), self.download_line("4.8")], repr(result))
        self.assertEqual(result.lines[3], VERSION_WRITE_FAILED + lines.cannot_open_for_writing(self.path("version"),
                                                                                         "Permission denied"), repr(result))
        self.assertEqual(result.lines[4:], [FINAL_LINE])
        self.assertEqual(self.read(self.path("final")), BUILD)
        self.assertEqual(self.read(self.path("version")), b"4.7\n")

    def test_a_version_with_control_characters_is_shown_on_single_lines(self):
        version = "4.8\x1b]0;owned\x07\nForged line"
        shown = "4.8\ufffd]0;owned\ufffd\ufffdForged line"
        self.set_local_version("4.7\n")
        self.publish(version, BUILD)
        result = self.run_updater()
        self.assertLines(result, [NOTHING_PENDING, self.versions_line("4.7", shown), self.download_line(shown),
                                  updated(shown), FINAL_LINE])
        self.assertNotIn("\x1b", result.out)
        self.assertNotIn("\x07", result.out)
        self.assertStaged(BUILD, version)  # the file keeps the version as published

    def test_standard_output_that_fills_up_ends_the_run_unhandled(self):
        """Standard output a file under a size limit that holds only the first lines: the failed
        line passes every handler, status 2, the files as they stood."""
        self.set_local_version("4.7\n")
        small = b"a small build"
        self.publish("4.8", small)
        first = "\n".join([NOTHING_PENDING, self.versions_line("4.7", "4.8"), self.download_line("4.8")]) + "\n"
        limit = len(first.encode()) + 5  # a few bytes of the line after it fit

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        out_path = os.path.join(self.root, "out.txt")
        with open(out_path, "wb") as out:
            completed = subprocess.run([self.updater], stdout=out, stderr=subprocess.PIPE, env=self.environment(),
                                       cwd=self.root, preexec_fn=limited, timeout=60)
        self.assertEqual(completed.returncode, 2)
        self.assertEqual(completed.stderr, (UNHANDLED + lines.cannot_write_output("File too large") + "\n").encode())
        self.assertEqual(self.read(out_path), (first + UPDATED[:5]).encode())
        self.assertStaged(small, "4.8")

    def test_a_full_non_blocking_pipe_is_waited_for(self):
        """EAGAIN from a non-blocking standard output is a wait, not a failure."""
        self.set_local_version("4.7\n")
        self.publish("4.8", BUILD)
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETFL, fcntl.fcntl(write_end, fcntl.F_GETFL) | os.O_NONBLOCK)
        filled = 0
        try:
            while True:
                filled += os.write(write_end, b"f" * 4096)
        except BlockingIOError:
            pass
        run = subprocess.Popen([self.updater], stdout=write_end, stderr=subprocess.PIPE, env=self.environment(),
                               cwd=self.root)
        os.close(write_end)
        time.sleep(0.5)  # the updater meets the full pipe meanwhile
        data = b""
        while True:
            piece = os.read(read_end, 65536)
            if not piece:
                break
            data += piece
        os.close(read_end)
        self.assertEqual(run.wait(timeout=60), 0, run.stderr.read())
        self.assertEqual(data[:filled], b"f" * filled)
        self.assertEqual(data[filled:].decode().splitlines(), self.staged_lines("4.8"))
        self.assertStaged(BUILD, "4.8")


def screen_lines(text):
    """The lines a terminal shows for `text`: carriage returns, erase-to-end-of-line, line feeds."""
    lines, line, column, i = [], "", 0, 0
    while i < len(text):
        if text.startswith("\x1b[K", i):
            line = line[:column]
            i += 3
            continue
        ch = text[i]
        if ch == "\r":
            column = 0
        elif ch == "\n":
            lines.append(line)
            line, column = "", 0
        else:
            line = line[:column] + ch + line[column + 1:]
            column += 1
        i += 1
    return lines + ([line] if line else [])


if __name__ == "__main__":
    unittest.main()
