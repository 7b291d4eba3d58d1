"""Delta updates (an updater built with KORVIX_DELTA_UPDATES): the blocks of the files the client
has are reused and only the rest is fetched in ranges, guided by a control file made by the real
zsyncmake; anything amiss falls back to the full download in the same run, with the same lines."""
import itertools
import os
import subprocess
import tempfile
import threading
import time
import unittest

import server as srv
from harness import Result, UpdaterTest, sha256
from lines import mismatch
from signing import comment, sign

DELTA_UPDATER = os.environ.get("KORVIX_UPDATER_DELTA", "")
MANIFEST = "/updates/linux-version.txt"
BUILD_URL = "/updates/Korvix.lin"
CONTROL = "/updates/Korvix.lin.zsync"
# Large enough that a range request (counted as 1 MiB of a full download) pays off.
OLD = os.urandom(2 * 1024 * 1024)


def zsync_control(data, block_size=None):
    """The control file that zsyncmake writes for `data` published as Korvix.lin."""
    with tempfile.TemporaryDirectory(prefix="zsync-") as folder:
        path = os.path.join(folder, "Korvix.lin")
        with open(path, "wb") as f:
            f.write(data)
        size = ["-b", str(block_size)] if block_size else []
        subprocess.run(["zsyncmake", *size, "-u", "Korvix.lin", "-o", path + ".zsync", path], check=True,
                       capture_output=True, timeout=60)
        with open(path + ".zsync", "rb") as f:
            return f.read()


def changed_block(data, offset=150000):
    return data[:offset] + bytes(b ^ 0x5A for b in data[offset:offset + 100]) + data[offset + 100:]


class DeltaCase(UpdaterTest):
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



class DeltaTest(DeltaCase):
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
                self.assertTrue(self.ranges, "a range request")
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
        self.assertEqual(self.server.paths_requested(), [MANIFEST, CONTROL, BUILD_URL, BUILD_URL, MANIFEST],
                         "the delta, the full download once, then the server's own manifest")
        self.assertFalse(self.exists("tmp"))
        self.assertFalse(self.exists("final"))


class SignedDeltaTest(DeltaTest):
    """Delta updates with a key built in: the control file, which nobody signs, is used only when
    its Length is the build's signed size."""
    updater_binary = os.environ.get("KORVIX_UPDATER_SIGNED_DELTA", "")

    def setUp(self):
        if not self.updater_binary:
            self.skipTest("KORVIX_UPDATER_SIGNED_DELTA is set by ctest")
        super().setUp()

    def test_the_control_file_must_announce_the_signed_size(self):
        new = changed_block(OLD)
        # The second control file is that of a build one byte longer (its Length is not the signed size).
        for name, control, ranged in (("the signed size", None, True),
                                      ("a size other than the signed one", zsync_control(new + b"x"), False)):
            with self.subTest(name):
                self.reset_local()
                self.ranges.clear()
                self.publish_delta(new, control=control)
                manifest = f"4.8|{sha256(new)}\n".encode()
                self.server.routes["/updates/linux-version.txt.minisig"] = srv.reply(200, sign(manifest, comment=comment(
                    timestamp=int(time.time()), size=len(new))))
                self.assertDeltaStaged(new)
                self.assertEqual(bool(self.ranges), ranged, "range requests only with a control file of the signed size")


# The tests of the plain delta updater are not run again with the signed one.
for _name in [n for n in vars(DeltaTest) if n.startswith("test_")]:
    setattr(SignedDeltaTest, _name, None)


def control_file(length, block_size, hash_lengths, table, sha1="0" * 40):
    """A control file of zsync's format with the header given and `table` as its block table."""
    header = (f"zsync: 0.6.2\nFilename: Korvix.lin\nBlocksize: {block_size}\nLength: {length}\n"
              f"Hash-Lengths: {hash_lengths}\nURL: Korvix.lin\nSHA-1: {sha1}\n\n")
    return header.encode() + table


def repeated_block_control(seed, block_size, length):
    """The control file of a build made of the seed's first block over and over (every entry the
    checksums of that one block), by zsyncmake itself."""
    return zsync_control((seed[:block_size] * (length // block_size + 1))[:length], block_size)


def run_measured(test, timeout):
    """Runs the updater once; its result, wall time and peak resident memory (KiB), sampled from
    /proc while it runs (the peak the kernel reports for a child would include the pages of the
    test process it was forked from)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        started = time.monotonic()
        process = subprocess.Popen([test.updater], cwd=test.root, env=test.environment(), stdout=out, stderr=err)
        peak = 0
        try:
            while process.poll() is None:
                if time.monotonic() - started > timeout:
                    process.kill()
                    process.wait(timeout=10)
                    break
                try:
                    with open(f"/proc/{process.pid}/status") as status:
                        for line in status:
                            if line.startswith("VmHWM:"):
                                peak = max(peak, int(line.split()[1]))
                except OSError:
                    pass
                time.sleep(0.01)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=10)
        seconds = time.monotonic() - started
        out.seek(0)
        err.seek(0)
        completed = subprocess.CompletedProcess(process.args, process.returncode, out.read(), err.read())
    return Result(completed), seconds, peak


class SmallFileSystem:
    """A tmpfs of `size` bytes mounted on the staging folder (root only), with its peak use
    sampled while it is mounted."""

    def __init__(self, folder, size):
        self.folder, self.size, self.peak = folder, size, 0
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", folder], check=True, timeout=30)
        self.sampling = True
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        while self.sampling:
            info = os.statvfs(self.folder)
            self.peak = max(self.peak, (info.f_blocks - info.f_bfree) * info.f_frsize)
            time.sleep(0.005)

    def unmount(self):
        self.sampling = False
        self.thread.join(timeout=10)
        subprocess.run(["umount", self.folder], check=True, timeout=30)


class EveryRunEndsTest(DeltaCase):
    """Seeds, control files and answers made to hold a delta for ever, fill the disk or the memory:
    each run ends within its bound with the build staged, in the memory a delta takes, leaving
    nothing behind."""

    # Peak resident memory of a run: 15 MiB measured for a 256 MiB build; the sanitizers' shadow
    # memory comes on top.
    MAX_RSS_KIB = (1024 if os.environ.get("ASAN_OPTIONS") else 64) * 1024

    def cases(self):
        new = changed_block(OLD)
        zeros = bytes(len(OLD))
        # Rolling checksums of 2 bytes, no pairs, 1 MiB blocks: nearly every offset a candidate,
        # each an MD4 of 1 MiB.
        flood = control_file(1 << 40, 1 << 20, "1,2,3", os.urandom((1 << 20) * 5))
        # A 32 MiB table of 256-byte blocks with 1-byte rolling checksums: 32 K candidates an offset.
        walk = control_file((32 << 20) // 4 * 256, 256, "1,1,3", os.urandom(32 << 20))
        # Pairs of 2-byte checksums, every one that of a block of zeros (0): a seed of zeros
        # matches every block at every offset.
        zero_blocks = (1 << 20)
        everywhere = control_file(zero_blocks * 256, 256, "2,2,5", (b"\0\0" + os.urandom(5)) * zero_blocks)
        many_ranges = bytearray(OLD)
        for block in range(0, len(OLD) // 256, 3):
            many_ranges[block * 256] ^= 0xFF
        many_ranges = bytes(many_ranges)
        # Range requests only: the full download gets the build as it is.
        endless_parts = "ranges only", srv.byteranges(new, lambda request: itertools.repeat((srv.asked_ranges(request, len(new))[0][0],) * 2))
        with_junk = "ranges only", srv.byteranges(new, lambda request: srv.asked_ranges(request, len(new)), after=b"junk" * 4096)
        # name: (build, seeds, control file or None for zsyncmake's, build reply or None,
        #        range requests expected, seconds)
        return {
            "the installed executable a FIFO, Korvix.done good": (new, dict(installed="fifo", done=OLD), None, None, True, 20),
            "Korvix.done a FIFO, no installed executable": (new, dict(installed=None, done="fifo"), None, None, False, 20),
            "the installed executable a link to /dev/zero": (new, dict(installed="/dev/zero", done=OLD), None, None, True, 20),
            "the installed executable a link to /dev/urandom": (new, dict(installed="/dev/urandom"), None, None, False, 20),
            "the installed executable a folder, Korvix.done good": (new, dict(installed="folder", done=OLD), None, None, True, 20),
            "a candidate at nearly every offset (1 MiB blocks)": (new, {}, flood, None, False, 30),
            "32 K candidates an offset (1-byte checksums)": (new, {}, walk, None, False, 30),
            "every block at every offset of a seed of zeros": (new, dict(installed=zeros), everywhere, None, False, 30),
            "every third 256-byte block changed": (many_ranges, {}, zsync_control(many_ranges, 256), None, False, 20),
            "an endless multipart answer of one-byte parts": (new, {}, None, endless_parts, True, 20),
            "junk after the closing boundary, for ever": (new, {}, None, with_junk, True, 20),
            "a gzip-coded 200 to the range request": (new, {}, None, srv.gzipped(new), True, 20),
            "a range answer trickling a byte a second": (new, {}, None, "trickle", True, 40),
        }

    def place_seed(self, name, what):
        path = self.path(name)
        if what is None:
            return
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if what == "fifo":
            os.mkfifo(path)
        elif what == "folder":
            os.makedirs(path)
        elif isinstance(what, str):
            os.symlink(what, path)
        else:
            self.write(path, what, 0o755)

    def check_run(self, build, bound, ranges_expected):
        result, seconds, rss = run_measured(self, bound + 30)
        self.assertLines(result, self.staged_lines("4.8"))
        self.assertStaged(build, "4.8")
        self.assertLess(seconds, bound, f"the run took {seconds:.1f} s")
        self.assertLess(rss, self.MAX_RSS_KIB, f"peak RSS {rss} KiB")
        self.assertEqual(bool(self.ranges), ranges_expected, f"range requests: {len(self.ranges)}")
        left = [name for name in os.listdir(self.path("updates")) if name != "Korvix.done"]
        self.assertEqual(left, ["Korvix.lin"], "nothing left behind")
        return seconds

    def test_every_run_ends_with_the_build_staged(self):
        for name, (build, seeds, control, answer, ranges_expected, bound) in self.cases().items():
            with self.subTest(name):
                self.reset_local()
                self.ranges.clear()
                self.publish_delta(build, control=control, installed=None)
                self.place_seed("app", seeds.get("installed", OLD))
                self.place_seed("done", seeds.get("done"))
                if answer == "trickle":
                    ranged = srv.ranged(build, "ranges", self.ranges)

                    def trickled(conn, request, ranged=ranged):
                        if "range" not in request["headers"]:
                            return ranged(conn, request)
                        self.ranges.append(srv.asked_ranges(request, len(build)))
                        first, last = self.ranges[-1][0]
                        srv.trickle(build[first:last + 1], 1.0, status=206,
                                    headers=[("Content-Range", f"bytes {first}-{last}/{len(build)}")])(conn, request)
                    answer = trickled
                elif answer is not None:
                    ranges_only, answer = answer if isinstance(answer, tuple) else (False, answer)
                    whole = srv.reply(200, build, content_type="application/octet-stream")

                    def logged(conn, request, answer=answer, ranges_only=ranges_only, whole=whole):
                        if "range" not in request["headers"]:
                            return (whole if ranges_only else answer)(conn, request)
                        self.ranges.append(srv.asked_ranges(request, len(build)))
                        return answer(conn, request)
                    answer = logged
                if answer is not None:
                    self.server.routes[BUILD_URL] = answer
                seconds = self.check_run(build, bound, ranges_expected)
                print(f"\n{name}: {seconds:.1f} s", end="")

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small tmpfs takes root")
    def test_a_table_that_would_fill_the_disk_writes_no_more_than_the_seed_holds(self):
        # Every block of a 48 MiB build that of the seed's first block (a pair of it, as zsyncmake
        # matches blocks in pairs): before any request, the delta would write that block 24 K
        # times. The staging folder is a 64 MiB file system.
        new = changed_block(OLD)
        seed = OLD[:2048] * 2 + OLD[4096:]
        self.publish_delta(new, control=repeated_block_control(OLD, 2048, 48 << 20), installed=seed)
        disk = SmallFileSystem(self.path("updates"), 64 << 20)
        try:
            self.check_run(new, 20, False)
        finally:
            disk.unmount()
        self.assertLess(disk.peak, len(OLD) + len(new) + (1 << 20), f"peak use {disk.peak} bytes")
