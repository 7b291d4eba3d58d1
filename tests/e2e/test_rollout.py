"""Staged rollouts: a signed release offered to a share of installs that rises over a ramp, is held
by a cap or halted. Hundreds of sandboxes share one server: the share that stages lies within the
binomial bounds and is exactly the installs whose draw (the keyed digest of their seed, read back
from each sandbox) lies below it; the same installs stage on every run; a higher share takes a
superset, a halt none of the rest, the next release another subset; a ramp seen through a clock
moved by libfaketime; no request carries the seed or anything made of it; and the faults of the
seed file.

The fleets' seeds and builds come from fixed generators, so their counts are the same on every run
of the suite and it never fails by chance; each install's outcome is still checked against the
draw of its own seed, read back from its sandbox."""
import base64
import concurrent.futures
import glob
import hashlib
import hmac
import math
import os
import random
import re
import shutil
import stat
import subprocess
import tempfile
import threading
import time

import lines
import server as srv
import status_record
from harness import (SIGNED_UPDATER, WORKSPACES, Result, SignedUpdaterTest, as_nobody_preexec, can_drop_privileges,
                     open_up, sha256)
from lines import NOTHING_PENDING, UP_TO_DATE
from signing import comment, sign
from workspace import PATTERN, Workspace

FLEET = 200
# Runs at once: the machine's two cores are shared, and the server is one Python process.
PARALLEL = 4
MANIFEST = "/updates/linux-version.txt"
SIGNATURE = "/updates/linux-version.txt.minisig"
BUILD_PATH = "/updates/Korvix.lin"
SEED_NAME = "rollout-seed"
HOUR = 3600
DAY = 24 * HOUR
FAKETIME = next(iter(sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1") + glob.glob("/usr/lib/faketime/libfaketime.so.1"))), "")


def fixed_bytes(name, size):
    """`size` bytes of the generator seeded with `name`: the same on every run."""
    return random.Random(name).randbytes(size)


def draw(seed_text, digest):
    """An install's draw for a build, as the updater makes it: HMAC-SHA256 of the digest keyed by
    the seed, its first 64 bits."""
    mac = hmac.new(bytes.fromhex(seed_text.strip()), b"korvix rollout draw\n" + digest.encode(), hashlib.sha256)
    return int.from_bytes(mac.digest()[:8], "big")


def below(value_draw, share):
    """u = draw / 2^64 below the share, in exact arithmetic for a share given as a fraction."""
    numerator, denominator = share
    return value_draw * denominator < numerator * 2 ** 64


def three_sigma(count, trials, p):
    """Whether `count` successes of `trials` lies within three standard deviations of the mean."""
    return abs(count - trials * p) <= 3 * math.sqrt(trials * p * (1 - p))


def faked_clock(offset_seconds):
    """The environment of a run whose clock is `offset_seconds` ahead (libfaketime)."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return {"LD_PRELOAD": FAKETIME, "FAKETIME": f"{offset_seconds:+d}", "DONT_FAKE_MONOTONIC": "1",
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}


class Fleet:
    """Many installs, each a workspace of its own (home, local folder, stand-in process tools) with
    the updater hard-linked into its local folder, all talking to the one test server."""

    def __init__(self, binary, size):
        self.folder = tempfile.mkdtemp(prefix="rollout-fleet-", dir=WORKSPACES)
        if PATTERN in self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            raise RuntimeError(f"the temporary folder {self.folder} contains the process pattern {PATTERN}")
        shared = os.path.join(self.folder, "korvix_updater")
        shutil.copy2(binary, shared)
        placeholder = os.path.join(self.folder, "placeholder")
        open(placeholder, "wb").close()
        self.members = []
        self.lock = threading.Lock()
        self.retried = 0
        for number in range(size):
            member = Workspace(placeholder, f"install-{number:03d}-", parent=self.folder)
            os.unlink(member.updater)
            os.link(shared, member.updater)
            with open(member.path("version"), "w") as f:
                f.write("4.7\n")
            # A seed of its own, as the updater would draw one, but from a fixed generator.
            seed = os.open(os.path.join(member.local, SEED_NAME), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(seed, "w") as f:
                f.write(fixed_bytes(f"rollout seed {number}", 16).hex() + "\n")
            self.members.append(member)

    def run(self, extra_env=None):
        """Runs every install once, a few at a time; their results in order. A run whose manifest
        or signature did not come within the tests' short request time-out (a machine busy with
        other work) changed nothing and asked for no build: it runs again, as the timer's next run
        would, at most twice, and is counted in `retried`."""
        def one(member):
            for attempt in range(3):
                completed = subprocess.run([member.updater], cwd=member.root, capture_output=True, timeout=120,
                                           env=member.environment(extra=extra_env))
                result = Result(completed)
                if attempt == 2 or not any(lines.timed_out_version_info(line) for line in result.lines):
                    return result
                with self.lock:
                    self.retried += 1
        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            return list(pool.map(one, self.members))

    def seed(self, number):
        with open(os.path.join(self.members[number].local, SEED_NAME)) as f:
            return f.read()

    def version(self, number):
        with open(self.members[number].path("version")) as f:
            return f.read().strip()

    def on(self, version):
        """The installs whose version record names `version`."""
        return {n for n in range(len(self.members)) if self.version(n) == version}

    def outcomes(self):
        """The outcome each install's status record names."""
        return [status_record.read(member.local).outcome for member in self.members]

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


class RolloutTest(SignedUpdaterTest):
    def setUp(self):
        super().setUp()
        self.stamp = int(time.time())
        self.seed_path = os.path.join(self.local, SEED_NAME)

    def release(self, version, build, **fields):
        """Publishes `build` as `version`, signed with a fresh signing time and `fields` (the
        rollout's) in the trusted comment. Returns the signing time."""
        self.stamp += 1
        fields = {"timestamp": self.stamp, **fields}
        manifest = f"{version}|{sha256(build)}\n".encode()
        self.server.routes[MANIFEST] = srv.reply(200, manifest)
        self.server.routes[SIGNATURE] = srv.reply(200, sign(manifest, comment=comment(**fields)))
        self.server.routes[BUILD_PATH] = srv.reply(200, build, content_type="application/octet-stream")
        return fields["timestamp"]

    def fleet(self):
        fleet = Fleet(SIGNED_UPDATER, FLEET)
        self.addCleanup(fleet.remove)
        return fleet

    def builds_requested(self):
        return self.server.paths_requested().count(BUILD_PATH)

    def check_round(self, results, version, takes, waiting_line):
        """Every install in `takes` (a set of numbers) staged `version` from 4.7 on this run; every
        other printed `waiting_line` in place of the download line and downloaded nothing."""
        for number, result in enumerate(results):
            if number in takes:
                expected = lines.staged(version, "4.7", self.server.base_url)
            else:
                expected = [NOTHING_PENDING, lines.versions("4.7", version), waiting_line]
            self.assertEqual(result.lines, expected, f"install {number}: {result!r}")
            self.assertEqual(result.rc, 0, repr(result))
        self.assertEqual(self.builds_requested(), len(takes), "an install out of turn downloads nothing")

    def test_a_cap_raised_then_halted_and_the_next_release(self):
        fleet = self.fleet()
        first, second = fixed_bytes("build 4.8", 4096), fixed_bytes("build 4.9", 4096)
        # What a run asks and sends without a rollout: the same requests, header for header.
        self.release("4.8", first)
        self.assertLines(self.run_updater(), self.staged_lines("4.8"))
        plain = {r["path"]: r["headers"] for r in self.server.requests}
        self.assertFalse(os.path.exists(self.seed_path), "no rollout, no seed")
        requests = []

        def round_of(extra_env=None):
            requests.extend(self.server.requests)
            self.server.requests = []
            return fleet.run(extra_env)

        # 30 %: the installs whose draw lies below 0.3, and their count within the bounds.
        self.release("4.8", first, rollout_max=30)
        results = round_of()
        digest = sha256(first)
        draws = [draw(fleet.seed(n), digest) for n in range(FLEET)]
        at_30 = {n for n in range(FLEET) if below(draws[n], (30, 100))}
        self.check_round(results, "4.8", at_30, lines.rollout_at_cap("4.8", 300))
        self.assertEqual(fleet.outcomes(), ["staged" if n in at_30 else "waiting_rollout" for n in range(FLEET)])
        self.assertEqual(fleet.on("4.8"), at_30)
        self.assertTrue(three_sigma(len(at_30), FLEET, 0.3), f"{len(at_30)} of {FLEET} at 30 %")
        seeds = [fleet.seed(n) for n in range(FLEET)]
        for member in fleet.members:
            info = os.stat(os.path.join(member.local, SEED_NAME))
            self.assertEqual((stat.S_IMODE(info.st_mode), info.st_size), (0o600, 33))
        self.assertEqual(len(set(seeds)), FLEET, "every install has a seed of its own")

        # Again: the same installs have it (and install it now), the others wait as before.
        results = round_of()
        for number, result in enumerate(results):
            if number in at_30:
                installed = lines.installed(fleet.members[number].path("final"), fleet.members[number].path("app"),
                                            fleet.members[number].path("done"))
                self.assertEqual(result.lines, [lines.NOT_RUNNING, *installed, lines.versions("4.8", "4.8"), UP_TO_DATE],
                                 f"install {number}: {result!r}")
            else:
                self.assertEqual(result.lines, [NOTHING_PENDING, lines.versions("4.7", "4.8"), lines.rollout_at_cap("4.8", 300)])
        self.assertEqual(self.builds_requested(), 0)
        self.assertEqual(fleet.on("4.8"), at_30, "the same installs on every run")
        self.assertEqual([fleet.seed(n) for n in range(FLEET)], seeds, "the seeds are kept")

        # 60 %: a superset.
        self.release("4.8", first, rollout_max=60)
        results = round_of()
        at_60 = {n for n in range(FLEET) if below(draws[n], (60, 100))}
        self.assertTrue(at_30 <= at_60)
        newly = at_60 - at_30
        for number in at_30:
            self.assertEqual(results[number].lines, [NOTHING_PENDING, lines.versions("4.8", "4.8"), UP_TO_DATE])
        for number in newly:
            self.assertEqual(results[number].lines, lines.staged("4.8", "4.7", self.server.base_url))
        for number in set(range(FLEET)) - at_60:
            self.assertEqual(results[number].lines, [NOTHING_PENDING, lines.versions("4.7", "4.8"),
                                                     lines.rollout_at_cap("4.8", 600)])
        self.assertEqual(self.builds_requested(), len(newly))
        self.assertEqual(fleet.on("4.8"), at_60)
        self.assertTrue(three_sigma(len(at_60), FLEET, 0.6), f"{len(at_60)} of {FLEET} at 60 %")

        # Halted: none of the rest; what was staged before the halt is installed all the same.
        self.release("4.8", first, rollout_max=0)
        results = round_of()
        for number in newly:
            self.assertEqual(results[number].lines[0], lines.NOT_RUNNING, repr(results[number]))
            self.assertEqual(results[number].lines[-2:], [lines.versions("4.8", "4.8"), UP_TO_DATE])
        for number in set(range(FLEET)) - at_60:
            self.assertEqual(results[number].lines, [NOTHING_PENDING, lines.versions("4.7", "4.8"), lines.rollout_halted("4.8")])
        self.assertEqual(self.builds_requested(), 0)
        self.assertEqual(fleet.on("4.8"), at_60)
        self.assertEqual(fleet.outcomes(), ["up_to_date" if n in at_30 else "installed" if n in newly else "halted"
                                            for n in range(FLEET)])

        # The next release at 50 %: draws of their own, so the overlap with the installs that took
        # 4.8 at 30 % and at 60 % is near the product of the shares.
        self.release("4.9", second, rollout_max=50)
        results = round_of()
        digest = sha256(second)
        next_draws = [draw(fleet.seed(n), digest) for n in range(FLEET)]
        at_50 = {n for n in range(FLEET) if below(next_draws[n], (50, 100))}
        before = {n: ("4.8" if n in at_60 else "4.7") for n in range(FLEET)}
        for number, result in enumerate(results):
            if number in at_50:
                expected = lines.staged("4.9", before[number], self.server.base_url)
            else:
                expected = [NOTHING_PENDING, lines.versions(before[number], "4.9"), lines.rollout_at_cap("4.9", 500)]
            self.assertEqual(result.lines, expected, f"install {number}: {result!r}")
        self.assertEqual(self.builds_requested(), len(at_50))
        self.assertEqual(fleet.on("4.9"), at_50)
        self.assertTrue(three_sigma(len(at_50), FLEET, 0.5), f"{len(at_50)} of {FLEET} at 50 %")
        for earlier in (at_30, at_60):
            overlap = len(at_50 & earlier)
            self.assertTrue(three_sigma(overlap, len(earlier), 0.5),
                            f"{overlap} of the {len(earlier)} that took 4.8 took 4.9 at 50 %")
        print(f"\n  {FLEET} installs: {len(at_30)} at 30 %, {len(at_60)} at 60 %, {len(at_50)} of the next at 50 % "
              f"({len(at_50 & at_30)} of them among the 30 %, {len(at_50 & at_60)} among the 60 %); "
              f"{fleet.retried} runs again after a time-out", flush=True)

        requests.extend(self.server.requests)
        self.check_requests_carry_no_seed(requests, plain, seeds, [draws, next_draws])

    def check_requests_carry_no_seed(self, requests, plain, seeds, draws):
        """Every request of the fleet is one a run without a rollout sends, header for header (the
        User-Agent names the version installed, one of those the fleet has), and none holds a seed
        or a draw in any form."""
        self.assertGreater(len(requests), 5 * FLEET)

        def general(headers):
            return {name: re.sub(r" Korvix/(4\.7|4\.8|4\.9) ", " Korvix/{installed} ", value) if name == "user-agent"
                    else value for name, value in headers.items()}
        for request in requests:
            self.assertEqual(general(request["headers"]), general(plain[request["path"]]), request)
        secrets = []
        for seed in seeds:
            raw = bytes.fromhex(seed.strip())
            secrets += [seed.strip(), base64.b64encode(raw).decode().rstrip("="), raw.hex().upper()]
        for build_draws in draws:
            for value in build_draws:
                secrets += [str(value), f"{value:016x}", f"{value:x}"]
        text = "\n".join(r["target"] + "\n" + "\n".join(f"{k}: {v}" for k, v in r["headers"].items()) for r in requests).lower()
        leaked = [s for s in secrets if s.lower() in text]
        self.assertEqual(leaked, [], "a request carries a seed or a draw")

    def test_a_ramp_seen_with_the_clock_moved(self):
        if not FAKETIME:
            self.skipTest("libfaketime is not installed (Debian package faketime)")
        fleet = self.fleet()
        build = fixed_bytes("build 5.0", 4096)
        digest = sha256(build)
        start = int(time.time())
        self.release("5.0", build, rollout_start=start, rollout_duration=DAY)

        def ramp_round(offset, taken_before, staged_from):
            """One run of every install with the clock `offset` seconds ahead: the ones whose draw
            is below the share at the run's start stage it, the ones above it at the run's end
            wait with their turn's time; returns the installs on 5.0."""
            self.server.requests = []
            first = int(time.time()) + offset - start
            results = fleet.run(faked_clock(offset))
            last = int(time.time()) + offset - start + 1
            draws = [draw(fleet.seed(n), digest) for n in range(FLEET)]
            taken = fleet.on("5.0")
            for number, result in enumerate(results):
                if number in taken_before:
                    self.assertEqual(result.lines[-1], UP_TO_DATE, repr(result))
                    continue
                if below(draws[number], (first, DAY)):
                    self.assertIn(number, taken, f"install {number}: {result!r}")
                if not below(draws[number], (last, DAY)):
                    self.assertNotIn(number, taken)
                if number in taken:
                    self.assertEqual(result.lines, lines.staged("5.0", staged_from, self.server.base_url))
                else:
                    turn = start + draws[number] * DAY // 2 ** 64 + 1
                    possible = [lines.rollout_turn_later("5.0", tenths, turn)
                                for tenths in range(first * 1000 // DAY, last * 1000 // DAY + 1)]
                    self.assertIn(result.lines[-1], possible, f"install {number}: {result!r}")
            self.assertEqual(self.builds_requested(), len(taken - taken_before))
            return taken

        quarter = ramp_round(6 * HOUR, set(), "4.7")
        self.assertTrue(three_sigma(len(quarter), FLEET, 0.25), f"{len(quarter)} of {FLEET} 6 h into a 24 h ramp")
        three_quarters = ramp_round(18 * HOUR, quarter, "4.7")
        self.assertTrue(quarter <= three_quarters)
        self.assertTrue(three_sigma(len(three_quarters), FLEET, 0.75), f"{len(three_quarters)} of {FLEET} after 18 h")

        # A clock behind the signature: the ramp started 12 h before the signing time, which is
        # 12 h ahead of the clock here; the clock alone would offer nothing yet, the signature half.
        later = fixed_bytes("build 5.1", 4096)
        digest = sha256(later)
        self.stamp = int(time.time()) + 12 * HOUR
        now = int(time.time())
        self.release("5.1", later, rollout_start=now, rollout_duration=DAY)
        self.server.requests = []
        results = fleet.run()
        draws = [draw(fleet.seed(n), digest) for n in range(FLEET)]
        half = {n for n in range(FLEET) if below(draws[n], (self.stamp - now, DAY))}
        self.assertEqual(fleet.on("5.1"), half)
        for number, result in enumerate(results):
            if number in half:
                self.assertEqual(result.lines[-1], lines.FINAL_LINE, repr(result))
            else:
                self.assertEqual(result.lines[-1], lines.rollout_turn_later("5.1", 500, now + draws[number] * DAY // 2 ** 64 + 1))
        self.assertTrue(three_sigma(len(half), FLEET, 0.5), f"{len(half)} of {FLEET} by a signature 12 h into the ramp")
        print(f"\n  {FLEET} installs on a 24 h ramp: {len(quarter)} after 6 h, {len(three_quarters)} after 18 h (clock "
              f"moved); {len(half)} by a signature 12 h ahead of the clock; {fleet.retried} runs again after a time-out",
              flush=True)

    # One install: the seed's file.
    def test_the_seed_is_made_once_only_when_a_draw_is_needed(self):
        build = os.urandom(2048)
        self.release("4.8", build, rollout_max=100)
        self.assertLines(self.run_updater(), self.staged_lines("4.8"))
        self.assertFalse(os.path.exists(self.seed_path), "offered to all: no draw, no seed")
        self.reset_local()
        self.set_local_version("4.7\n")
        # A scratch file left by a run killed while it made the seed is never the seed.
        self.write(self.seed_path + ".new", b"0123456789abcdef0123456789abcdef\n")
        self.release("4.8", build, rollout_max=50)
        outcome = self.run_updater()
        info = os.stat(self.seed_path)
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_size), (0o600, 33))
        seed = self.read(self.seed_path).decode()
        self.assertNotEqual(seed, "0123456789abcdef0123456789abcdef\n")
        self.assertFalse(os.path.exists(self.seed_path + ".new"))
        takes = below(draw(seed, sha256(build)), (50, 100))
        self.assertLines(outcome, self.staged_lines("4.8") if takes else
                         [NOTHING_PENDING, self.versions_line("4.7", "4.8"), lines.rollout_at_cap("4.8", 500)])
        if not takes:
            self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE])
            self.assertEqual(os.listdir(self.path("updates")), [])
            self.assertEqual(self.read(self.path("version")), b"4.7\n")
            self.assertEqual(self.run_updater().lines[-1], lines.rollout_at_cap("4.8", 500))
        self.assertEqual(self.read(self.seed_path).decode(), seed, "made once")
        self.assertFalse(seed in "".join(outcome.lines) or seed.strip() in outcome.err, "never shown")

    def test_a_seed_that_cannot_be_used(self):
        build = os.urandom(2048)
        path = self.seed_path
        good = "00112233445566778899aabbccddeeff\n"
        # name: (how the seed is spoiled, its description, run as nobody)
        cases = {
            "malformed": (lambda: self.write(path, b"not a seed\n", 0o600), lines.rollout_seed_malformed(path), False),
            "empty": (lambda: self.write(path, b"", 0o600), lines.rollout_seed_malformed(path), False),
            "one digit short": (lambda: self.write(path, good[1:], 0o600), lines.rollout_seed_malformed(path), False),
            "a folder": (lambda: os.mkdir(path), lines.rollout_seed_unreadable(path, "Is a directory"), False),
            # Neither holds the run: a FIFO is opened without waiting, a device not at all.
            "a FIFO": (lambda: os.mkfifo(path, 0o600), lines.rollout_seed_unreadable(path, lines.NOT_REGULAR_FILE), False),
            "a device (a link to /dev/null)": (lambda: os.symlink("/dev/null", path),
                                               lines.rollout_seed_unreadable(path, lines.NOT_REGULAR_FILE), False),
            "unreadable": (lambda: self.write(path, good, 0o600), lines.rollout_seed_unopenable(path, "Permission denied"),
                           True),
        }
        for name, (spoil, description, as_nobody) in cases.items():
            with self.subTest(name):
                if as_nobody and not can_drop_privileges():
                    self.skipTest("an unreadable file needs a run as another user (root to switch)")
                self.reset_local()
                self.set_local_version("4.7\n")
                if os.path.isdir(path) and not os.path.islink(path):
                    os.rmdir(path)
                elif os.path.lexists(path):
                    os.unlink(path)
                spoil()
                preexec = None
                if as_nobody:
                    open_up(self.root)
                    os.chmod(path, 0o000)
                    preexec = as_nobody_preexec()
                before = os.lstat(path)
                contents = self.read(path) if os.path.isfile(path) else None  # a FIFO is never read here
                # Below every install (a cap under 100 %, a ramp in its first hour): the one line,
                # nothing fetched but the manifest and its signature.
                for fields in (dict(rollout_max=99), dict(rollout_start=int(time.time()) - HOUR, rollout_duration=DAY)):
                    self.server.requests = []
                    self.release("4.8", build, **fields)
                    self.assertLines(self.run_updater(preexec=preexec),
                                     [NOTHING_PENDING, self.versions_line("4.7", "4.8"),
                                      lines.rollout_seed_unusable("4.8", description)])
                    self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE])
                    self.assertEqual(self.read(self.path("version")), b"4.7\n")
                    self.assertEqual(os.listdir(self.path("updates")), [])
                    record = status_record.read(self.local)
                    self.assertEqual((record.outcome, record.failure), ("failed", "system"), "a fault of this machine")
                # Left as it stands: no fresh seed written over it, no scratch file beside it.
                after = os.lstat(path)
                self.assertEqual((after.st_ino, after.st_mode, after.st_size), (before.st_ino, before.st_mode, before.st_size))
                if contents is not None:
                    self.assertEqual(self.read(path), contents)
                elif os.path.isdir(path):
                    self.assertEqual(os.listdir(path), [])
                self.assertFalse(os.path.exists(path + ".new"))
                # Offered to every install (the cap at 100 %, or a ramp that is over): staged.
                for fields in (dict(rollout_max=100), dict(rollout_start=int(time.time()) - 2 * DAY, rollout_duration=DAY)):
                    self.server.requests = []
                    if os.path.exists(self.path("final")):
                        os.unlink(self.path("final"))
                    self.set_local_version("4.7\n")
                    if as_nobody:
                        os.chmod(self.path("version"), 0o666)
                    self.release("4.8", build, **fields)
                    self.assertLines(self.run_updater(preexec=preexec), self.staged_lines("4.8"))


if __name__ == "__main__":
    import unittest
    unittest.main()
