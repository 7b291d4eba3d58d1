"""Runs that fail must fail without harm, for they repeat every six hours: one table of faults
(an installation that cannot be completed, a server whose answers lie about their length, a final
redirect without Location, a manifest whose digest is not one), each with its setup, the exact
lines of the run, and what must not happen: a process signalled, a second full download, bytes
left behind (or a fuller disk), a run longer than its bound, server text in a request line.

Every case runs in a workspace of its own, with the stand-in pgrep reporting a process (4242): a
run that signals it shows a "kill" in the stand-ins' calls."""
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from dataclasses import dataclass, field
from typing import Callable, Optional

import lines
import server as srv
import status_record
from harness import TIMEOUT, WORKSPACES, Result, UpdaterTest, as_nobody_preexec, open_up, sha256, small_tmpfs
from signing import KEYS, comment, sign
from test_delta import changed_block, zsync_control
from workspace import Workspace

BUILDS = {name: os.environ.get(variable, "") for name, variable in (
    ("plain", "KORVIX_UPDATER"), ("signed", "KORVIX_UPDATER_SIGNED"), ("delta", "KORVIX_UPDATER_DELTA"),
    ("signed delta", "KORVIX_UPDATER_SIGNED_DELTA"), ("resume", "KORVIX_UPDATER_RESUME"))}
MANIFEST = "/updates/linux-version.txt"
BUILD_PATH = "/updates/Korvix.lin"
CONTROL = "/updates/Korvix.lin.zsync"
KEPT_FILE, KEPT_RECORD = "Korvix.lin.part", "Korvix.lin.part.info"

BUILD = b"\x7fELF pretend build " + os.urandom(100000)
# The same length, staged by an updater that checks a build's platform only when it is ELF.
NOT_ELF = b"not an ELF file " + os.urandom(len(BUILD) - 16)
# Large enough that a delta pays off (see test_delta.py).
OLD = os.urandom(2 * 1024 * 1024)
NEW = changed_block(OLD)
# A length no answer here has: an hour of trickling at the floor rate would not reach it.
HUGE = 10 ** 12
# One byte every 1.5 s: each wait is within the client's time-out (2 s), so only the run's
# deadline can end such an answer.
TRICKLE_SECONDS = 1.5
# Bytes kept from an earlier run, and the rest the server trickles.
KEPT = len(BUILD) - 1000
# The queries the updater may add of its own: the cache key of a well-formed digest and the
# one-off query past every cache, or both.
OWN_QUERY = re.compile(r"^(sha256=[0-9a-f]{64}(&fresh=[0-9a-f]{24})?|fresh=[0-9a-f]{24})$")


def trickled(body, status=200, headers=(), announced=None):
    """An answer announcing `announced` bytes (the body's length when None) that sends `body` one
    byte at a time, until it is sent, the client goes away or two minutes have passed."""
    def handler(conn, request):
        length = len(body) if announced is None else announced
        conn.head(status, list(headers) + [("Content-Length", str(length)), ("Content-Type", "application/octet-stream")],
                  reason="Partial Content" if status == 206 else None)
        deadline = time.monotonic() + 120
        for i in range(len(body)):
            if time.monotonic() > deadline:
                return
            conn.send(body[i:i + 1])
            time.sleep(TRICKLE_SECONDS)
    return handler


def redirect_without_location(status, reason, body=b"", announced=None, headers=()):
    """A final 3xx that names no Location; with `announced`, a Content-Length the body falls short of."""
    def handler(conn, request):
        length = len(body) if announced is None else announced
        conn.head(status, list(headers) + [("Content-Length", str(length)), ("Content-Type", "application/octet-stream")],
                  reason=reason)
        conn.send(body)
    return handler


def ranges_or_whole(data, range_answer):
    """`range_answer` for a request with a Range header, else the whole of `data`."""
    whole = srv.reply(200, data, content_type="application/octet-stream")

    def handler(conn, request):
        return (range_answer if "range" in request["headers"] else whole)(conn, request)
    return handler


def first_range_answer(data, announced):
    """A 206 with the right Content-Range for the first range asked ("first-last" or "first-"),
    announcing `announced` bytes."""
    def handler(conn, request):
        first, _, last = request["headers"]["range"].split("=", 1)[1].split(",")[0].strip().partition("-")
        first, last = int(first), min(int(last or len(data) - 1), len(data) - 1)
        return trickled(data[first:last + 1], 206, [("Content-Range", f"bytes {first}-{last}/{len(data)}")],
                        announced)(conn, request)
    return handler


@dataclass
class Fault:
    build: str                                   # which updater (BUILDS)
    setup: Callable                              # (test) -> None: files and server
    lines: Callable                              # (test) -> the run's exact lines
    rc: int = 0
    stderr: Callable = lambda test: ""           # (test) -> standard error
    preexec: Optional[Callable] = None
    bound: float = 40                            # seconds the run must end within
    updates: Callable = lambda test: []          # (test) -> what the staging folder holds after
    app: Optional[bytes] = None                  # the installed executable after (None: none)
    full_downloads: int = 0                      # whole-build requests, at most one
    root_only: bool = False
    runs: int = 1                                # runs in a row, each with the same lines and checks
    extra: list = field(default_factory=list)    # further checks: (test, result) -> None


# Installation: the application is stopped only once its build can go in.
def stage_pending(test, old=b"old executable"):
    test.write(test.path("final"), BUILD, 0o644)
    test.set_local_version("4.8\n")
    test.publish("4.8", BUILD)
    if old is not None:
        test.write(test.path("app"), old, 0o755)


def small_files():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


def full_application_folder(test):
    stage_pending(test, old=None)
    folder = os.path.dirname(test.path("app"))
    small_tmpfs(test, folder, 64 * 1024, cleanup=test.after_case.append)
    test.write(test.path("app"), b"old executable", 0o755)
    test.free_before = free_bytes(folder)


def read_only_application_folder(test):
    """~/.korvix that the ordinary user running the updater may not write."""
    stage_pending(test)
    open_up(test.root)
    os.chmod(os.path.dirname(test.path("app")), 0o555)


def link_into_read_only_folder(test):
    """~/.korvix/Korvix a symbolic link to the executable in a folder the user may not write."""
    stage_pending(test, old=None)
    os.makedirs(os.path.dirname(test.path("app")))
    test.write(elsewhere(test), b"old executable", 0o755)
    os.symlink(elsewhere(test), test.path("app"))
    open_up(test.root)
    os.chmod(os.path.dirname(elsewhere(test)), 0o555)


def chattr(test, flag, path):
    """Sets the attribute `flag` ("i" immutable, "a" append-only) on `path` for the case, cleared
    after it; the case is skipped where the file system or the user cannot set it."""
    if not shutil.which("chattr"):
        test.skipTest("chattr (e2fsprogs) is not installed")
    done = subprocess.run(["chattr", "+" + flag, path], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        test.skipTest(f"cannot set the {flag} attribute here: {done.stderr.strip()}")
    test.after_case.append(lambda: subprocess.run(["chattr", "-" + flag, path], check=True, timeout=30))


def pending_with_attribute(flag, where):
    """A build pending and the attribute `flag` on the file or folder that `where` names."""
    def setup(test):
        stage_pending(test)
        if where == "done":
            test.write(test.path("done"), b"the build before", 0o644)
        chattr(test, flag, where(test) if callable(where) else test.path(where))
    return setup


def application_folder(test):
    return os.path.dirname(test.path("app"))


def bind_mounted_executable(test):
    """~/.korvix/Korvix the target of a bind mount of another file (a container's, say)."""
    stage_pending(test)
    test.write(elsewhere(test), b"old executable", 0o755)
    mounted = subprocess.run(["mount", "--bind", elsewhere(test), test.path("app")], capture_output=True, text=True,
                             timeout=30)
    if mounted.returncode != 0:
        test.skipTest(f"cannot bind-mount a file here: {mounted.stderr.strip()}")
    test.after_case.append(lambda: subprocess.run(["umount", test.path("app")], check=True, timeout=30))


def cannot_replace(why):
    return lambda test: [lines.install_failed(f"cannot replace {test.path('app')}: {why}")] + up_to_date(test)


def cannot_mark_installed(why):
    return lambda test: ([lines.install_failed(f"cannot rename {test.path('final')} to {test.path('done')}: {why}")]
                         + up_to_date(test))


def elsewhere(test):
    return os.path.join(test.root, "elsewhere", "Korvix")


def free_bytes(folder):
    info = os.statvfs(folder)
    return info.f_bavail * info.f_frsize


def no_fuller(test, result):
    folder = getattr(test, "disk", None) or os.path.dirname(test.path("app"))
    test.assertGreaterEqual(free_bytes(folder), test.free_before, "the disk is no fuller")


def build_larger_than_staging_disk(test):
    """The staging folder on a file system of 64 KiB, the unsigned build larger."""
    test.set_local_version("4.7\n")
    test.publish("4.8", BUILD)
    test.disk = test.path("updates")
    small_tmpfs(test, test.disk, 64 * 1024, cleanup=test.after_case.append)
    test.free_before = free_bytes(test.disk)


def announced_too_large(test):
    return failed_download(test, lines.too_little_space_announced(test.disk, len(BUILD)).format(free=test.free_before))


def fifo_at(folder, name):
    """A FIFO in place of the file `name` (removed first when there is one)."""
    path = os.path.join(folder, name)
    if os.path.lexists(path):
        os.unlink(path)
    os.mkfifo(path, 0o600)


def record_up_to_date(test, result):
    test.assertEqual(status_record.read(test.local).outcome, "up_to_date")


def up_to_date(test):
    return [test.versions_line("4.8", "4.8"), lines.UP_TO_DATE]


# Answers whose length escapes their bounds.
def signed_build(test, build_reply):
    test.set_local_version("4.7\n")
    manifest = f"4.8|{sha256(BUILD)}\n".encode()
    test.manifest(srv.reply(200, manifest))
    test.server.routes[MANIFEST + ".minisig"] = srv.reply(200, sign(manifest, comment=comment(
        timestamp=int(time.time()), size=len(BUILD))))
    test.server.routes[BUILD_PATH] = build_reply


def deadline_of_signed_build():
    """Seconds from a run's start to its deadline when it downloads BUILD by its signed size: the
    fixed allowance (eight time-outs), then a second and the size at the floor rate (256 KiB/s)."""
    return int(8 * TIMEOUT + 1 + len(BUILD) / (256 * 1024))


def signed_delta(test, build_reply, control=None):
    test.set_local_version("4.7\n")
    test.write(test.path("app"), OLD, 0o755)
    manifest = f"4.8|{sha256(NEW)}\n".encode()
    test.manifest(srv.reply(200, manifest))
    test.server.routes[MANIFEST + ".minisig"] = srv.reply(200, sign(manifest, comment=comment(
        timestamp=int(time.time()), size=len(NEW))))
    test.server.routes[BUILD_PATH] = build_reply
    test.server.routes[CONTROL] = control or srv.reply(200, zsync_control(NEW))


def delta(test, build_reply, control=None):
    test.set_local_version("4.7\n")
    test.write(test.path("app"), OLD, 0o755)
    test.publish("4.8", NEW, build_reply=build_reply)
    test.server.routes[CONTROL] = control or srv.reply(200, zsync_control(NEW))


def kept_bytes(test, answer, build=BUILD):
    """Bytes of `build` kept by an earlier run, all but its last 1000; `answer` serves the build."""
    test.set_local_version("4.7\n")
    test.write(os.path.join(test.path("updates"), KEPT_FILE), build[:KEPT])
    test.write(os.path.join(test.path("updates"), KEPT_RECORD),
               f"korvix-kept-download 1\nsha256 {sha256(build)}\nsize {len(build)}\nvalidator \"build-1\"\n")
    test.publish("4.8", build, build_reply=answer)


def failed_download(test, *after):
    return [lines.NOTHING_PENDING, test.versions_line("4.7", "4.8"), test.download_line("4.8"), *after]


# Digests that are none: the build is asked for without a query, and the mismatch follows.
def malformed_digest(digest, build="plain"):
    def setup(test):
        test.set_local_version("4.7\n")
        test.manifest(srv.reply(200, f"4.8|{digest}\n".encode()))
        test.server.routes[BUILD_PATH] = srv.ranged(NEW)
        if build == "delta":
            test.write(test.path("app"), OLD, 0o755)
            test.server.routes[CONTROL] = srv.reply(200, zsync_control(NEW))

    def expected(test):
        return failed_download(test, lines.mismatch(digest.strip().lower(), sha256(NEW)))

    def no_query(test, result):
        asked = [t for t in test.server.targets_requested() if t.split("?")[0] in (BUILD_PATH, CONTROL)]
        test.assertEqual(asked, [BUILD_PATH] if build == "plain" else [CONTROL, BUILD_PATH, BUILD_PATH])
    return Fault(build, setup, expected, full_downloads=1, extra=[no_query])


FAULTS = {
    # The copy cannot be written beside the executable, or the build cannot be marked installed,
    # or the folder cannot be made: nothing is signalled and the build stays pending.
    "install: a file-size limit stops the copy": Fault(
        "plain", stage_pending, preexec=small_files, app=b"old executable", updates=lambda test: ["Korvix.lin"],
        lines=lambda test: [lines.copy_failed(test.path("final"), test.path("app"), "File too large")] + up_to_date(test)),
    "install: ~/.korvix on a full file system": Fault(
        "plain", full_application_folder, app=b"old executable", updates=lambda test: ["Korvix.lin"], root_only=True,
        lines=lambda test: [lines.copy_failed(test.path("final"), test.path("app"), "No space left on device")]
        + up_to_date(test), extra=[no_fuller]),
    "install: a folder in place of Korvix.done": Fault(
        "plain", lambda test: (stage_pending(test), os.makedirs(test.path("done"))), app=b"old executable",
        updates=lambda test: ["Korvix.done", "Korvix.lin"],
        lines=lambda test: [lines.done_is_a_folder(test.path("final"), test.path("done"))] + up_to_date(test)),
    "install: a folder in place of the executable": Fault(
        "plain", lambda test: (stage_pending(test, old=None), os.makedirs(test.path("app"))),
        updates=lambda test: ["Korvix.lin"],
        lines=lambda test: [lines.executable_is_a_folder(test.path("app"))] + up_to_date(test)),
    "install: ~/.korvix not writable by the user": Fault(
        "plain", read_only_application_folder, preexec=as_nobody_preexec(), app=b"old executable", root_only=True,
        updates=lambda test: ["Korvix.lin"],
        lines=lambda test: [lines.copy_not_created(test.path("app"), "Permission denied")] + up_to_date(test)),
    "install: ~/.korvix/Korvix a link into a folder the user may not write": Fault(
        "plain", link_into_read_only_folder, preexec=as_nobody_preexec(), app=b"old executable", root_only=True,
        updates=lambda test: ["Korvix.lin"],
        lines=lambda test: [lines.copy_not_created(elsewhere(test), "Permission denied")] + up_to_date(test)),
    "install: a file named .korvix (unhandled)": Fault(
        "plain", lambda test: (stage_pending(test, old=None), test.write(os.path.join(test.home, ".korvix"), b"a file")),
        updates=lambda test: ["Korvix.lin"], rc=2, lines=lambda test: [],
        stderr=lambda test: lines.application_folder_unhandled(os.path.join(test.home, ".korvix"))),

    # Without a signed size, an announced length that cannot fit fails before a byte is written.
    "disk: an unsigned build announced larger than the staging folder's free space": Fault(
        "plain", build_larger_than_staging_disk, lines=announced_too_large, root_only=True, full_downloads=1,
        extra=[no_fuller]),
    "disk: the same with resumable downloads": Fault(
        "resume", build_larger_than_staging_disk, lines=announced_too_large, root_only=True, full_downloads=1,
        extra=[no_fuller]),

    # A FIFO in place of a file the run reads holds nothing: read without waiting, refused as no
    # regular file, each file as its failure says.
    "fifo: the kept bytes' record, with resumable downloads: the bytes go, the build downloaded whole": Fault(
        "resume", lambda test: (kept_bytes(test, srv.ranged(NOT_ELF), NOT_ELF), fifo_at(test.path("updates"), KEPT_RECORD)),
        lines=lambda test: test.staged_lines("4.8"), updates=lambda test: ["Korvix.lin"], full_downloads=1),
    "fifo: the newest signing time accepted": Fault(
        "signed", lambda test: (signed_build(test, srv.ranged(BUILD)), fifo_at(test.local, "signed-time.txt")),
        lines=lambda test: [lines.NOTHING_PENDING, lines.version_info_failure(
            f"cannot read {os.path.join(test.local, 'signed-time.txt')}: {lines.NOT_REGULAR_FILE}")]),
    "fifo: the status record of the run before: written anew": Fault(
        "plain", lambda test: (test.set_local_version("4.8\n"), test.publish("4.8", BUILD),
                               fifo_at(test.local, status_record.FILE_NAME)),
        lines=lambda test: [lines.NOTHING_PENDING] + up_to_date(test), extra=[record_up_to_date]),

    # Renames that the file system refuses whatever the permissions show before anything is
    # signalled or copied, and each run (twice here) fails the same way, without harm.
    "install: ~/.korvix/Korvix immutable": Fault(
        "plain", pending_with_attribute("i", "app"), lines=cannot_replace("Operation not permitted"), runs=2,
        app=b"old executable", updates=lambda test: ["Korvix.lin"]),
    "install: ~/.korvix/Korvix append-only": Fault(
        "plain", pending_with_attribute("a", "app"), lines=cannot_replace("Operation not permitted"), runs=2,
        app=b"old executable", updates=lambda test: ["Korvix.lin"]),
    "install: ~/.korvix append-only": Fault(
        "plain", pending_with_attribute("a", application_folder), lines=cannot_replace("Operation not permitted"),
        runs=2, app=b"old executable", updates=lambda test: ["Korvix.lin"]),
    "install: ~/.korvix immutable": Fault(
        "plain", pending_with_attribute("i", application_folder), lines=cannot_replace("Operation not permitted"),
        runs=2, app=b"old executable", updates=lambda test: ["Korvix.lin"]),
    "install: Korvix.done immutable": Fault(
        "plain", pending_with_attribute("i", "done"), lines=cannot_mark_installed("Operation not permitted"), runs=2,
        app=b"old executable", updates=lambda test: ["Korvix.done", "Korvix.lin"]),
    "install: the pending Korvix.lin immutable": Fault(
        "plain", pending_with_attribute("i", "final"), lines=cannot_mark_installed("Operation not permitted"), runs=2,
        app=b"old executable", updates=lambda test: ["Korvix.lin"]),
    "install: the staging folder append-only": Fault(
        "plain", pending_with_attribute("a", "updates"), lines=cannot_mark_installed("Operation not permitted"),
        runs=2, app=b"old executable", updates=lambda test: ["Korvix.lin"]),
    "install: ~/.korvix/Korvix a bind mount": Fault(
        "plain", bind_mounted_executable, lines=cannot_replace("Device or resource busy"), runs=2, root_only=True,
        app=b"old executable", updates=lambda test: ["Korvix.lin"]),

    # Announced lengths are compared with what was asked before they extend the run's deadline:
    # each of these answers would hold the run for hours (the old code: until it was killed).
    "length: a signed delta's 206 announcing 10^12 bytes, trickled": Fault(
        "signed delta", lambda test: signed_delta(test, ranges_or_whole(NEW, first_range_answer(NEW, HUGE))),
        lines=lambda test: test.staged_lines("4.8"), updates=lambda test: ["Korvix.lin"], full_downloads=1),
    "length: a delta's 200 to the range request announcing 10^12 bytes, trickled": Fault(
        "delta", lambda test: delta(test, ranges_or_whole(NEW, trickled(NEW, announced=HUGE))),
        lines=lambda test: test.staged_lines("4.8"), updates=lambda test: ["Korvix.lin"], full_downloads=1),
    "length: a control file announcing 10^12 bytes, trickled": Fault(
        "delta", lambda test: delta(test, srv.ranged(NEW), control=trickled(zsync_control(NEW), announced=HUGE)),
        lines=lambda test: test.staged_lines("4.8"), updates=lambda test: ["Korvix.lin"], full_downloads=1),
    # In a content coding the announced length is not the build's: the signed size bounds the run.
    "length: a signed build announced as 10^12 bytes in the identity coding, trickled": Fault(
        "signed", lambda test: signed_build(test, trickled(BUILD, headers=[("Content-Encoding", "identity")], announced=HUGE)),
        lines=lambda test: failed_download(test, lines.download_failed(
            lines.request_past_deadline(test.server.base_url, "Korvix.lin", deadline_of_signed_build()))), full_downloads=1),
    # A resumption of another length gives none of the rest: the kept bytes go for one whole
    # download in the run, and the run stages the build.
    "length: the rest of kept bytes announced as 10^12 bytes, trickled": Fault(
        "resume", lambda test: kept_bytes(test, ranges_or_whole(NOT_ELF, first_range_answer(NOT_ELF, HUGE)), NOT_ELF),
        lines=lambda test: test.staged_lines("4.8"), updates=lambda test: ["Korvix.lin"], full_downloads=1),

    # A final redirect without Location is a failing status, never the body.
    "status: 304 without Location for the build": Fault(
        "plain", lambda test: (test.set_local_version("4.7\n"),
                               test.publish("4.8", BUILD, build_reply=redirect_without_location(304, "Not Modified"))),
        lines=lambda test: failed_download(test, lines.download_failed(
            lines.request_status(test.server.base_url, "Korvix.lin", 304, "Not Modified"))), full_downloads=1),
    "status: 300 without Location for the manifest": Fault(
        "plain", lambda test: (test.set_local_version("4.7\n"), test.manifest(
            redirect_without_location(300, "Multiple Choices", f"4.8|{sha256(BUILD)}\n".encode()))),
        lines=lambda test: [lines.NOTHING_PENDING, lines.version_info_failure(
            lines.request_status(test.server.base_url, "linux-version.txt", 300, "Multiple Choices"))]),
    "status: 300 without Location for a resumable download, cut short": Fault(
        "resume", lambda test: (test.set_local_version("4.7\n"), test.publish("4.8", BUILD, build_reply=redirect_without_location(
            300, "Multiple Choices", BUILD[:5000], announced=len(BUILD), headers=[("ETag", '"build-1"')]))),
        lines=lambda test: failed_download(test, lines.download_failed(
            lines.request_status(test.server.base_url, "Korvix.lin", 300, "Multiple Choices"))), full_downloads=1),

    # Server text never reaches a request line.
    "digest: abc|def": malformed_digest("abc|def"),
    "digest: empty": malformed_digest(""),
    "digest: 63 digits": malformed_digest("a" * 63),
    "digest: 64 characters, one not a digit": malformed_digest("a" * 63 + "g"),
    "digest: a blank inside, with delta updates": malformed_digest("a" * 30 + " " + "a" * 33, build="delta"),
}


class HarmTest(UpdaterTest):
    def use(self, binary):
        """A workspace of its own for the case, with the updater `binary`, removed after the case
        (with what the case mounted in it unmounted first)."""
        self.workspace = Workspace(binary, "updater-e2e-", parent=WORKSPACES)
        self.disk = None
        self.after_case = [self.workspace.remove]
        self.root, self.local, self.home = self.workspace.root, self.workspace.local, self.workspace.home
        self.fake, self.fake_log, self.updater = self.workspace.fake, self.workspace.fake_log, self.workspace.updater

    def run_bounded(self, fault):
        """Runs the updater, killed if it goes on 30 s past the case's bound; its result and time."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            started = time.monotonic()
            run = subprocess.Popen([self.updater], cwd=self.root, env=self.environment(), stdout=out, stderr=err,
                                   preexec_fn=fault.preexec)
            try:
                run.wait(timeout=fault.bound + 30)
            except subprocess.TimeoutExpired:
                run.kill()
                run.wait(timeout=30)
            seconds = time.monotonic() - started
            out.seek(0)
            err.seek(0)
            return Result(subprocess.CompletedProcess(run.args, run.returncode, out.read(), err.read())), seconds

    def check(self, fault):
        self.server.reset()
        fault.setup(self)
        self.fake_pgrep(["4242"], alive=["4242"])
        for run in range(1, fault.runs + 1):
            with self.subTest(run=run):
                self.check_run(fault)

    def check_run(self, fault):
        result, seconds = self.run_bounded(fault)
        self.assertLess(seconds, fault.bound, f"the run took {seconds:.1f} s\n{result!r}")
        self.assertEqual(result.lines if result.out else [], fault.lines(self), repr(result))
        self.assertEqual(result.rc, fault.rc, repr(result))
        self.assertEqual(result.err, fault.stderr(self), repr(result))
        self.assertFalse([call for call in self.fake_calls() if call.startswith("kill")], "no process is signalled")
        whole = [r for r in self.server.requests if r["path"] == BUILD_PATH and "range" not in r["headers"]]
        self.assertLessEqual(len(whole), fault.full_downloads, "no second download of the whole build")
        self.assertEqual(sorted(os.listdir(self.path("updates"))), fault.updates(self), "nothing left behind")
        app_folder = os.path.dirname(self.path("app"))
        if os.path.isdir(app_folder):
            self.assertEqual([n for n in os.listdir(app_folder) if n not in ("Korvix", "lost+found")],
                             [], "no copy left beside the executable")
        if fault.app is not None:
            self.assertEqual(self.read(self.path("app")), fault.app, "the installed executable is untouched")
        for target in self.server.targets_requested():
            query = target.partition("?")[2]
            self.assertTrue(not query or OWN_QUERY.match(query), f"server text in the request line: {target}")
        for extra in fault.extra:
            extra(self, result)

    def test_faults(self):
        for name, fault in FAULTS.items():
            with self.subTest(name):
                if not BUILDS[fault.build] or (fault.build == "signed delta" and not KEYS):
                    self.skipTest(f"the {fault.build} updater is set by ctest")
                if fault.root_only and (os.geteuid() != 0 or not shutil.which("mount")):
                    self.skipTest("a small tmpfs takes root")
                self.use(BUILDS[fault.build])
                try:
                    self.check(fault)
                finally:
                    while self.after_case:
                        self.after_case.pop()()


if __name__ == "__main__":
    unittest.main()
