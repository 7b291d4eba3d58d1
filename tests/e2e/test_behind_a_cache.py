"""Behind a real cache: the updater talks TLS to an edge that forwards to Varnish, which caches the
origin (nginx with docs/origin-nginx.conf) with a CDN's TTLs: the manifest and its signature a few
seconds, everything else a day. Across several publications by the real publish-build, signed,
with and without delta control files, the plain, signed and delta updaters never report a failure
caused by the cache, and each stages the new build on its first run after the manifest's TTL. A
halted rollout, the manifest signed anew with the signature kept a day as the origin's headers say,
reaches every client within the manifest's TTL."""
import hashlib
import os
import re
import subprocess
import time
import unittest

import lines
from cache_rig import CacheRig, missing
from harness import PKI, PORT, SIGNED_UPDATER, UPDATER, Result, sha256
from signing import KEYS
from workspace import Workspace

DELTA_UPDATER = os.environ.get("KORVIX_UPDATER_DELTA", "")
MANIFEST_TTL = 4
SIGNATURE_TTL = 2
BUILD_SIZE = 2 * 1024 * 1024
# (version, publish-build options, what happens just before): before 3.0 the cache loses its
# builds (an edge that never held the previous one); 4.0 is then withdrawn by publishing 2.0 again,
# with the purge that docs/caching.md asks for.
PUBLICATIONS = [("1.0", dict(delta=True), None), ("2.0", dict(delta=False), None), ("3.0", dict(delta=True), "evict"),
                ("4.0", dict(delta=True), None), ("2.0", dict(delta=False), "withdraw")]


def next_build(data, round_number):
    """The build before it with 8 KiB changed at a place of its own."""
    offset = (round_number * 397 * 1024) % (len(data) - 8192)
    return data[:offset] + os.urandom(8192) + data[offset + 8192:]


class Client:
    """One machine: a workspace of its own with one build of the updater."""
    def __init__(self, name, binary):
        self.name = name
        self.workspace = Workspace(binary, f"cache-{name}-")

    def run(self):
        completed = subprocess.run([self.workspace.updater], cwd=self.workspace.root, capture_output=True, timeout=120,
                                   env=self.workspace.environment())
        return Result(completed)

    def version(self):
        try:
            with open(self.workspace.path("version"), "rb") as f:
                return f.read().decode().strip()
        except FileNotFoundError:
            return None

    def staged_or_installed(self):
        for name in ("final", "app"):
            path = self.workspace.path(name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    return f.read()
        return None


class BehindACacheTest(unittest.TestCase):
    def setUp(self):
        reason = missing()
        if reason:
            self.skipTest(reason)
        if not (UPDATER and SIGNED_UPDATER and DELTA_UPDATER and KEYS and PKI):
            self.skipTest("the updater builds, keys and certificates are set by ctest")
        self.rig = CacheRig(PORT, PKI, MANIFEST_TTL, SIGNATURE_TTL)
        self.addCleanup(self.rig.remove)
        self.rig.start()
        self.clients = []
        self.problems = []
        self.moment = ""

    def client(self, name, binary):
        client = Client(name, binary)
        self.addCleanup(client.workspace.remove)
        self.clients.append(client)
        return client

    def check(self, client, result, allowed, version_now=None, data=None):
        """Notes any failure line, a build staged that is not one of `allowed`, and, with
        `version_now`, a client that does not hold that version and its build afterwards."""
        failures = [line for line in result.lines if line.startswith(lines.FAILURES)]
        staged = [line[len(lines.UPDATED):] for line in result.lines if line.startswith(lines.UPDATED)]
        wrong = [v for v in staged if v not in allowed]
        late = version_now is not None and (client.version() != version_now or client.staged_or_installed() != data)
        if failures or wrong or result.rc != 0 or late:
            self.problems.append(f"{self.moment}, {client.name}: " + "; ".join(failures + [f"staged {v}" for v in wrong] +
                                 (["not on the new build after the TTL"] if late else []) + ([f"status {result.rc}"] if result.rc else [])))

    def test_publications_behind_a_cache(self):
        binaries = {"plain": UPDATER, "signed": SIGNED_UPDATER, "delta": DELTA_UPDATER}
        machines = [self.client(name, binary) for name, binary in binaries.items()]
        key = os.path.join(KEYS, "first.key")
        data = os.urandom(BUILD_SIZE)
        previous = None
        report = []
        builds = {}
        for number, (version, options, before) in enumerate(PUBLICATIONS):
            if before == "withdraw":
                data = builds[version]
                manifest = f"{version}|{sha256(data)}\n".encode()
                self.rig.purge([f"/updates/Korvix.lin?sha256={sha256(data)}", f"/updates/Korvix.lin.zsync?sha256={sha256(data)}",
                                f"/updates/linux-version.txt.minisig?sha256={sha256(manifest)}"])
            else:
                data = next_build(data, number) if number else data
                builds[version] = data
            if before == "evict":
                self.rig.evict_builds()
            origin_before = len(self.rig.log("origin"))
            edge_before = len(self.rig.log("edge"))
            published = self.rig.publish(version, data, secret_key=key, **options)
            allowed = {version} | ({previous} if previous else set())
            # Within the manifest's TTL the cache may still hand out the one before: each run
            # stages that one, the new one, or finds itself up to date, and never fails.
            self.moment = f"{version}, within the TTL"
            window_runs = 0
            while time.monotonic() < published + MANIFEST_TTL + 0.5:
                for machine in machines:
                    self.check(machine, machine.run(), allowed)
                    window_runs += 1
                for name, binary in binaries.items():
                    newcomer = Client(f"new-{name}", binary)
                    self.check(newcomer, newcomer.run(), allowed)
                    window_runs += 1
                    newcomer.workspace.remove()
                time.sleep(0.2)
            # The first run after the TTL stages the new build (unless a run in the window did).
            self.moment = f"{version}, first run after the TTL"
            for machine in machines + [self.client(f"after-{name}", binary) for name, binary in binaries.items()]:
                self.check(machine, machine.run(), {version}, version, data)
            self.moment = f"{version}, installing"
            for machine in machines:
                self.check(machine, machine.run(), {version})
            origin = self.rig.log("origin")[origin_before:]
            edge = self.rig.log("edge")[edge_before:]
            report.append(self.summary(version, options, before, window_runs, origin, edge, data))
            builds_from_origin = [e for e in origin if e[3].startswith("/updates/Korvix.lin?")]
            self.assertLessEqual(len(builds_from_origin), 4, f"{version}: {builds_from_origin}")
            previous = version
        print("\n" + "\n".join(report), flush=True)
        problems = sorted(set(self.problems), key=self.problems.index)
        self.assertFalse(problems, f"{len(self.problems)} runs with a problem:\n" + "\n".join(problems))

    @staticmethod
    def summary(version, options, before, window_runs, origin, edge, data):
        def count(entries, pattern):
            hits = [e for e in entries if re.match(pattern, e[3])]
            return len(hits), sum(e[1] for e in hits)
        parts = []
        for label, pattern in (("manifest", r"/updates/linux-version\.txt(\?|$)"),
                               ("signature", r"/updates/linux-version\.txt\.minisig"),
                               ("control", r"/updates/Korvix\.lin\.zsync"), ("build", r"/updates/Korvix\.lin(\?|$)")):
            o, ob = count(origin, pattern)
            e, eb = count(edge, pattern)
            parts.append(f"{label} {e}/{o} ({eb}/{ob} B)")
        heals = sum(1 for e in origin if "fresh=" in e[3])
        ranges = [e for e in edge if e[0] == 206]
        parts.append(f"range answers at the edge {len(ranges)} ({sum(e[1] for e in ranges)} B)")
        return (f"publication {version}{' +delta' if options.get('delta') else ''}{f' ({before})' if before else ''}: "
                f"{window_runs} runs in the TTL window; edge/origin requests: " + ", ".join(parts) +
                f"; requests past the cache: {heals}; build {len(data)} B")

    def test_the_origin_sends_the_documented_cache_headers(self):
        self.rig.publish("1.0", b"a build", secret_key=os.path.join(KEYS, "first.key"), delta=True)
        # Under the digests published, the store's files; under another, or a query that is no
        # digest, the files published last.
        digest, manifest = sha256(b"a build"), sha256(f"1.0|{sha256(b'a build')}\n".encode())
        other = "0" * 64
        cases = {
            "/updates/linux-version.txt": (200, "public, max-age=60"),
            f"/updates/linux-version.txt.minisig?sha256={manifest}": (200, "public, max-age=86400"),
            f"/updates/linux-version.txt.minisig?sha256={other}": (200, "public, max-age=60"),
            "/updates/linux-version.txt.minisig": (200, "public, max-age=60"),
            f"/updates/Korvix.lin?sha256={digest}": (200, "public, max-age=31536000, immutable"),
            f"/updates/Korvix.lin.zsync?sha256={digest}": (200, "public, max-age=31536000, immutable"),
            f"/updates/Korvix.lin?sha256={other}": (200, "public, max-age=60"),
            f"/updates/Korvix.lin.zsync?sha256={other}": (200, "public, max-age=60"),
            "/updates/Korvix.lin": (200, "public, max-age=60"),
            "/updates/Korvix.lin?sha256=not-a-digest": (200, "public, max-age=60"),
            "/updates/Korvix.lin?sha256=../../linux-version.txt": (200, "public, max-age=60"),
            f"/updates/builds/{digest}": (404, None),
            "/updates/.Korvix.lin.abcdef": (404, None),
            "/updates/.publish-history": (404, None),
        }
        for target, expected in cases.items():
            with self.subTest(target):
                self.assertEqual(self.rig.origin_headers(target), expected)


class HaltBehindACacheTest(unittest.TestCase):
    """A release offered to every install, then halted with publish-build --resign --rollout-max 0,
    which signs the same manifest anew and writes the manifest's file again. The cache keeps the
    signature as long as the origin says (a day under the manifest's digest) and the manifest
    MANIFEST_TTL seconds. Installs that have not taken the release run one after the other: from
    MANIFEST_TTL after the halt on (the documented bound, with one run for the timer's period),
    every run reports the halt and downloads nothing."""

    def setUp(self):
        reason = missing()
        if reason:
            self.skipTest(reason)
        if not (SIGNED_UPDATER and KEYS and PKI):
            self.skipTest("the updater builds, keys and certificates are set by ctest")
        self.rig = CacheRig(PORT, PKI, MANIFEST_TTL, signature_ttl=None)
        self.addCleanup(self.rig.remove)
        self.rig.start()

    def test_a_halt_reaches_every_client_within_the_manifests_ttl(self):
        key = os.path.join(KEYS, "first.key")
        self.rig.publish("2.0", os.urandom(256 * 1024), secret_key=key, options=["--rollout-max", "100"])
        # Clients that take the release fill the cache: the manifest, its signature under the
        # manifest's digest, the build.
        for number in range(3):
            client = Client(f"early-{number}", SIGNED_UPDATER)
            self.addCleanup(client.workspace.remove)
            self.assertIn(lines.FINAL_LINE, client.run().lines)
        halted = self.rig.resign(key, ["--rollout-max", "0"])
        runs = []
        # Each run is an install that has not taken the release yet.
        while time.monotonic() < halted + MANIFEST_TTL + 3:
            started = time.monotonic() - halted
            fresh = Client("fresh", SIGNED_UPDATER)
            result = fresh.run()
            fresh.workspace.remove()
            runs.append((started, result))
            time.sleep(0.2)
        late = [(round(at, 2), r.lines) for at, r in runs
                if at > MANIFEST_TTL + 0.5 and r.lines[-1] != lines.rollout_halted("2.0")]
        self.assertEqual(late, [], "runs after the manifest's TTL that did not see the halt")
        for at, result in runs:
            self.assertIn(result.lines[-1], (lines.rollout_halted("2.0"), lines.FINAL_LINE), repr(result))
            self.assertEqual(result.rc, 0)
        staged_after = [at for at, r in runs if r.lines[-1] == lines.FINAL_LINE]
        first_halt = min(at for at, r in runs if r.lines[-1] == lines.rollout_halted("2.0"))
        signatures = [e for e in self.rig.log("origin") if e[3].startswith("/updates/linux-version.txt.minisig")]
        print(f"\n  halt behind the cache (manifest TTL {MANIFEST_TTL} s, signature kept a day): first run seeing it "
              f"{first_halt:.1f} s after, last run staging the release {max(staged_after, default=0):.1f} s after; "
              f"{len(runs)} runs; signatures from the origin: {len(signatures)}", flush=True)


if __name__ == "__main__":
    unittest.main()
