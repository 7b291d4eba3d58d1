"""Kills the updater at random moments and checks that an update still arrives whole or not at all.

Each round leaves a build pending, publishes a newer one, starts a run (which installs the pending
build, then stages the newer one), sends SIGKILL at a random moment of it, and checks:
  - the installed executable, the pending build and the last installed build are each, when
    present, byte for byte a build that was published and verified;
  - the staging folder holds nothing but Korvix.lin.tmp, Korvix.lin and Korvix.done, and the
    application's folder nothing but the executable and at most one temporary copy;
then runs the updater cleanly until it reports up to date and checks that it converged: the newest
build installed and executable, its version recorded, nothing pending, nothing left over.

Usage: crash_harness.py [--kills N] [--build-mib M] [--seed S] [--report FILE] [--delta]
With --delta it runs the updater built with delta updates (KORVIX_UPDATER_DELTA): each build
shares most blocks with the one before, and the server answers range requests.
The environment gives KORVIX_UPDATER, KORVIX_TEST_PORT and KORVIX_TEST_PKI, as for the
end-to-end tests. Exits non-zero when any invariant was violated.
"""
import argparse
import collections
import hashlib
import json
import os
import random
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
import server as srv  # noqa: E402
import lines as expected  # noqa: E402
from lines import FINAL_LINE, UP_TO_DATE  # noqa: E402
from workspace import Workspace  # noqa: E402



class Rig:
    def __init__(self, args):
        self.rng = random.Random(args.seed)
        self.build_size = int(args.build_mib * 1024 * 1024)
        self.rate = args.rate_mib * 1024 * 1024
        self.delta = getattr(args, "delta", False)
        updater = os.environ.get("KORVIX_UPDATER_DELTA") if self.delta else harness.UPDATER
        self.workspace = Workspace(updater, "updater-crash-")
        self.data = None
        self.root, self.local, self.home = self.workspace.root, self.workspace.local, self.workspace.home
        self.updater = self.workspace.updater
        self.builds = os.path.join(self.root, "builds")
        os.makedirs(self.builds)
        self.server = srv.TestServer(harness.PORT, harness.PKI)
        self.server.start()
        self.verified = {}  # digest -> version
        self.version = 0
        self.latest = None
        self.updates = os.path.join(self.local, "updates")
        self.app = os.path.join(self.home, ".korvix", "Korvix")

    def close(self):
        self.server.stop()
        self.workspace.remove()

    def set_processes(self, pids, alive=()):
        self.workspace.set_processes(pids, alive=alive)

    def publish(self):
        self.version += 1
        version = f"9.{self.version}"
        path = os.path.join(self.builds, version)
        if self.delta and self.data is not None:
            # The next build shares most blocks with the last one: a few bytes inserted near the
            # start and one region rewritten, so that a run fetches only some ranges.
            at = self.rng.randrange(len(self.data) // 2, len(self.data) - 8192)
            data = self.data[:100] + os.urandom(7) + self.data[100:at] + os.urandom(4096) + self.data[at + 4096:]
        else:
            data = os.urandom(self.build_size)
        self.data = data
        with open(path, "wb") as f:
            f.write(data)
        digest = hashlib.sha256(data).hexdigest()
        self.verified[digest] = version
        self.latest = (version, digest)
        self.server.routes["/updates/linux-version.txt"] = srv.text(f"{version}|{digest}\n")
        if self.delta:
            subprocess.run(["zsyncmake", "-u", "Korvix.lin", "-o", path + ".zsync", path], check=True,
                           capture_output=True, timeout=120)
            with open(path + ".zsync", "rb") as f:
                self.server.routes["/updates/Korvix.lin.zsync"] = srv.reply(200, f.read())
            self.server.routes["/updates/Korvix.lin"] = srv.ranged(data)
        else:
            self.server.routes["/updates/Korvix.lin"] = srv.serve_file(path, rate=self.rate, block=65536)

    def env(self):
        return self.workspace.environment()

    def run(self):
        started = time.monotonic()
        done = subprocess.run([self.updater], capture_output=True, timeout=120, env=self.env())
        return done.returncode, done.stdout.decode(errors="replace").splitlines(), time.monotonic() - started

    @staticmethod
    def digest_of(path):
        h = hashlib.sha256()
        with open(path, "rb") as f:
            while True:
                block = f.read(1 << 20)
                if not block:
                    return h.hexdigest()
                h.update(block)

    def invariants(self):
        """Violations of what must hold at any instant."""
        problems = []
        for label, path in (("installed executable", self.app),
                            ("pending build", os.path.join(self.updates, "Korvix.lin")),
                            ("installed build record", os.path.join(self.updates, "Korvix.done"))):
            if os.path.exists(path) and self.digest_of(path) not in self.verified:
                problems.append(f"{label} is not a verified build ({os.path.getsize(path)} bytes)")
        extra = set(os.listdir(self.updates)) - {"Korvix.lin.tmp", "Korvix.lin", "Korvix.done"}
        if extra:
            problems.append(f"unexpected files in the staging folder: {sorted(extra)}")
        app_dir = os.path.dirname(self.app)
        if os.path.isdir(app_dir):
            others = [n for n in os.listdir(app_dir) if n != "Korvix"]
            if len(others) > 1 or any(not n.startswith(".Korvix.new-") for n in others):
                problems.append(f"unexpected files beside the executable: {others}")
        return problems

    def converge(self):
        """Clean runs until up to date; the violations of the converged state."""
        self.set_processes([])
        for _ in range(4):
            rc, lines, _ = self.run()
            if rc != 0:
                return [f"a clean run exited with {rc}: {lines}"]
            failures = [l for l in lines if l.startswith(expected.FAILURES)]
            if failures:
                return [f"a clean run reported {failures}"]
            if lines and lines[-1] == UP_TO_DATE:
                break
        else:
            return ["no convergence within four clean runs"]
        problems = []
        version, digest = self.latest
        if not os.path.exists(self.app) or self.digest_of(self.app) != digest:
            problems.append("the newest build is not installed")
        elif os.stat(self.app).st_mode & 0o111 != 0o111:
            problems.append("the installed build is not executable")
        with open(os.path.join(self.local, "version.txt"), "rb") as f:
            if f.read() != f"{version}\n".encode():
                problems.append("the newest version is not recorded")
        if set(os.listdir(self.updates)) != {"Korvix.done"}:
            problems.append(f"staging folder not idle: {sorted(os.listdir(self.updates))}")
        if os.listdir(os.path.dirname(self.app)) != ["Korvix"]:
            problems.append(f"leftovers beside the executable: {os.listdir(os.path.dirname(self.app))}")
        return problems

    def phase(self, lines):
        """Where the run was when it was killed, from what it printed and the files it left."""
        last = lines[-1] if lines else ""
        tmp = os.path.join(self.updates, "Korvix.lin.tmp")
        if not lines:
            return "start"
        if last.startswith((expected.FOUND, expected.STILL_ALIVE)):
            return "stopper waits"
        if last.startswith((expected.STOPPED, expected.NOT_RUNNING, expected.STOP_FAILED)):
            return "copy"
        if last.startswith(expected.COPIED):
            return "execute permission"
        if last.startswith(expected.EXECUTABLE):
            return "rename to done"
        if last.startswith((expected.RENAMED, expected.NOTHING_PENDING, expected.VERSIONS)):
            return "version check"
        if last.startswith(expected.DOWNLOADING):
            if os.path.exists(tmp):
                return "download" if os.path.getsize(tmp) < self.build_size else "hashing / move into place"
            return "move into place / record version"
        if last.startswith(expected.UPDATED):
            return "final line"
        return "finished"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kills", type=int, default=int(os.environ.get("KORVIX_CRASH_KILLS", "200")))
    parser.add_argument("--build-mib", type=float, default=32)
    parser.add_argument("--rate-mib", type=float, default=64, help="server speed, MiB/s")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--report", default=None)
    parser.add_argument("--delta", action="store_true", help="the updater built with delta updates")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(4), "little")
    rig = Rig(args)
    phases = collections.Counter()
    violations = []
    started = time.monotonic()
    try:
        rig.publish()
        rig.converge()
        for kill in range(args.kills):
            rig.publish()
            rc, lines, staging_time = rig.run()  # leaves this build pending
            if lines[-1:] != [FINAL_LINE]:
                violations.append(f"round {kill}: the staging run did not stage: {lines}")
                continue
            rig.publish()
            with_process = rig.rng.random() < 0.4
            rig.set_processes(["4242"], alive=["4242"] if rig.rng.random() < 0.5 else []) if with_process else rig.set_processes([])
            expected = staging_time + 0.15 + (3.0 if with_process else 0.0)
            delay = rig.rng.uniform(0, expected * 0.95)
            run = subprocess.Popen([rig.updater], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=rig.env())
            time.sleep(delay)
            run.send_signal(signal.SIGKILL)
            out, _ = run.communicate(timeout=60)
            lines = out.decode(errors="replace").splitlines()
            phase = rig.phase(lines)
            phases[phase] += 1
            for problem in rig.invariants():
                violations.append(f"round {kill}, killed at {delay:.3f}s ({phase}): {problem}")
            for problem in rig.converge():
                violations.append(f"round {kill}, after the kill at {delay:.3f}s ({phase}): {problem}")
    finally:
        rig.close()
    elapsed = time.monotonic() - started
    report = {"kills": sum(phases.values()), "phases": dict(sorted(phases.items())), "violations": len(violations),
              "violation_details": violations[:20], "seed": args.seed, "build_mib": args.build_mib,
              "seconds": round(elapsed, 1)}
    print(f"kills: {report['kills']}  (seed {args.seed}, {args.build_mib:g} MiB builds, {elapsed:.0f} s)")
    finish_report("phase", report["phases"], violations, report, args.report)
    return 1 if violations or report["kills"] < args.kills else 0


def finish_report(label, places, violations, report, path):
    """Prints where each interruption landed and the violations, and writes the report as JSON."""
    for name, count in places.items():
        print(f"  {label} {name}: {count}")
    print(f"violations: {len(violations)}")
    for line in violations[:20]:
        print("  " + line)
    if path:
        with open(path, "w") as f:
            json.dump(report, f, indent=2)


if __name__ == "__main__":
    sys.exit(main())
