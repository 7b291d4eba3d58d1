"""Kills the updater at random moments and checks that an update still arrives whole or not at all.

Each round leaves a build pending, publishes a newer one, starts a run (which installs the pending
build, then stages the newer one), sends SIGKILL at a random moment of it, and checks:
  - the installed executable, the pending build and the last installed build are each, when
    present, byte for byte a build that was published and verified;
  - the staging folder holds nothing but Korvix.lin.tmp, Korvix.lin and Korvix.done, and the
    application's folder nothing but the executable and at most one temporary copy;
  - the status record (korvix_updater.prom), when there is one, is whole, with at most one
    temporary file beside it;
then runs the updater cleanly until it reports up to date and checks that it converged: the newest
build installed and executable, its version recorded, nothing pending, nothing left over, and the
status record saying so.

Usage: crash_harness.py [--kills N] [--build-mib M] [--seed S] [--report FILE] [--delta | --resume | --self-update]
                        [--signed]
With --delta it runs the updater built with delta updates (KORVIX_UPDATER_DELTA): each build
shares most blocks with the one before, and the server answers range requests. With --resume it
runs the updater built with resumable downloads (KORVIX_UPDATER_RESUME): builds differ in size,
the server gives each an ETag and answers "bytes=N-" with If-Range, and it is checked as well
that the kept bytes (Korvix.lin.part) are the start of the build their record names and never
longer than it, and that they are gone once the run converged.
With --signed it runs the updater built with the test keys (KORVIX_UPDATER_SIGNED): each manifest
is signed by minisign with a later signing time and the build's size, and the record of the
newest signing time accepted (signed-time.txt) must at every instant be absent before the first
acceptance or whole, never older than it was seen before, and the newest once converged.
With --self-update it kills the updater's update of itself instead: each round puts version 1 of
the updater (KORVIX_UPDATER_SIGNED) in place, announces version 2 (KORVIX_UPDATER_SELF_V2, a new
digest each round) in a signed manifest whose application build is the one installed, and kills a
run at a random moment of its download, checks, qualifying run or replacement. At every instant
the executable must be the whole of version 1 or of version 2 and executable, korvix_updater.prev
when present version 1, and the local folder hold nothing else than the updater's own files (a
scratch copy and temporary files included, which the next run removes); converged, the executable
is version 2 and nothing is left over.
The environment gives KORVIX_UPDATER, KORVIX_TEST_PORT and KORVIX_TEST_PKI, and tests/lib on
PYTHONPATH, as for the end-to-end tests. Exits non-zero when any invariant was violated.
"""
import argparse
import collections
import hashlib
import os
import random
import re
import signal
import subprocess
import sys
import time

import harness
import lines as expected
import server as srv
import status_record
from crash_rig import Rig, finish_report
from lines import FINAL_LINE, UP_TO_DATE
from signing import comment, sign
from workspace import Workspace


class SelfUpdateRig:
    """The rounds of --self-update: version 1 of the updater replaced by version 2 under kills."""

    def __init__(self, args):
        self.rng = random.Random(args.seed)
        self.v1_path = harness.SIGNED_UPDATER
        v2_path = os.environ.get("KORVIX_UPDATER_SELF_V2", "")
        with open(self.v1_path, "rb") as f:
            self.v1 = f.read()
        with open(v2_path, "rb") as f:
            self.v2_base = f.read()
        self.v2 = self.v2_base
        self.workspace = Workspace(self.v1_path, "updater-crash-")
        self.local, self.updater = self.workspace.local, self.workspace.updater
        self.previous = self.updater + ".prev"
        self.server = srv.TestServer(harness.PORT, harness.PKI)
        self.server.start()
        self.signing_time = int(time.time()) - 100000
        self.build = os.urandom(4096)
        self.round = 0
        self.whole = 0.0
        with open(os.path.join(self.local, "version.txt"), "w") as f:
            f.write("4.8\n")

    def close(self):
        self.server.stop()
        self.workspace.remove()

    def publish(self):
        """A new round: version 1 in place, version 2 with a new digest (bytes appended, which an
        ELF executable ignores) announced."""
        self.round += 1
        self.v2 = self.v2_base + self.round.to_bytes(4, "little")
        with open(self.updater + ".new", "wb") as f:
            f.write(self.v1)
        os.chmod(self.updater + ".new", 0o755)
        os.rename(self.updater + ".new", self.updater)
        for name in ("korvix_updater.prev", "updater-refused.txt"):
            if os.path.exists(os.path.join(self.local, name)):
                os.unlink(os.path.join(self.local, name))
        self.signing_time += 1
        manifest = f"4.8|{hashlib.sha256(self.build).hexdigest()}\n".encode()
        signature = sign(manifest, comment=comment(
            timestamp=self.signing_time, size=len(self.build), updater_version="2.0.0",
            updater_sha256=hashlib.sha256(self.v2).hexdigest(), updater_size=len(self.v2)))
        self.server.routes["/updates/linux-version.txt"] = srv.reply(200, manifest)
        self.server.routes["/updates/linux-version.txt.minisig"] = srv.reply(200, signature)
        self.server.routes["/updates/korvix_updater"] = srv.reply(200, self.v2, content_type="application/octet-stream")

    def begin(self):
        self.publish()
        _, _, self.whole = self.timed_run()  # how long a whole run takes, with the update

    def start_round(self):
        """The run of a round, started, and the moment to kill it."""
        self.publish()
        delay = self.rng.uniform(0, self.whole * 0.95)
        return self.start(), delay

    @staticmethod
    def kill(run):
        """SIGKILL to every process of the run's session, as the service manager's kill of the
        unit's processes reaches them all: the candidate leads a process group of its own. The
        run's own group first, so that it starts nothing once the others are listed."""
        os.killpg(run.pid, signal.SIGKILL)
        session = []
        for pid in (int(p) for p in os.listdir("/proc") if p.isdigit()):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    # The fields after the command's parenthesis: state, parent, group, session.
                    fields = f.read().rpartition(")")[2].split()
            except OSError:
                continue
            if int(fields[3]) == run.pid:
                session.append(pid)
        for pid in session:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def summarise(self, args, report):
        report["self_update"] = True
        print(f"kills: {report['kills']}  (seed {args.seed}, the updater's update of itself, {report['seconds']:.0f} s)")

    def start(self):
        # A session of its own, which a kill ends whole (the qualifying run's group with it), as
        # the service manager's kill of the unit's processes would.
        return subprocess.Popen([self.updater], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.workspace.environment(), start_new_session=True)

    def timed_run(self):
        started = time.monotonic()
        run = self.start()
        out, _ = run.communicate(timeout=120)
        return run.returncode, out.decode(errors="replace").splitlines(), time.monotonic() - started

    def allowed(self, name):
        return (name in {"korvix_updater", "korvix_updater.prev", "korvix_updater.prev.new", "version.txt",
                         "signed-time.txt", "updater-refused.txt", "updates", status_record.FILE_NAME}
                or re.fullmatch(r"\.(korvix_updater\.qualifying|signed-time\.txt\.new|updater-refused\.txt\.new)-.{6}",
                                name) is not None
                or status_record.TEMPORARY.match(name) is not None)

    def invariants(self):
        problems = []
        with open(self.updater, "rb") as f:
            current = f.read()
        if current not in (self.v1, self.v2):
            problems.append(f"the executable is neither build ({len(current)} bytes)")
        if os.stat(self.updater).st_mode & 0o777 != 0o755:
            problems.append(f"the executable has mode {oct(os.stat(self.updater).st_mode & 0o777)}")
        if os.path.exists(self.previous):
            with open(self.previous, "rb") as f:
                if f.read() != self.v1:
                    problems.append("korvix_updater.prev is not the build it replaced")
        extra = sorted(n for n in os.listdir(self.local) if not self.allowed(n))
        if extra:
            problems.append(f"unexpected files in the local folder: {extra}")
        return problems + status_record.problems(self.local)

    def converge(self):
        for _ in range(3):
            rc, out, _ = self.timed_run()
            if rc != 0:
                return [f"a clean run exited with {rc}: {out}"]
            if out[-1:] == [UP_TO_DATE]:
                break
            if out[-1:] != [expected.updater_updated("1.0.0", "2.0.0")]:
                return [f"a clean run did not update: {out}"]
        else:
            return ["no convergence within three clean runs"]
        problems = self.invariants()
        with open(self.updater, "rb") as f:
            if f.read() != self.v2:
                problems.append("converged without version 2 in place")
        left = sorted(n for n in os.listdir(self.local) if n.startswith(".korvix_updater.") or n.endswith(".new"))
        if left:
            problems.append(f"leftovers in the local folder: {left}")
        return problems

    def phase(self, lines):
        if lines[-1:] == [expected.updater_updated("1.0.0", "2.0.0")]:
            return "finished"
        if lines[-1:] != [UP_TO_DATE]:
            return "application's check"
        scratch = [n for n in os.listdir(self.local) if n.startswith(".korvix_updater.qualifying-")]
        candidate = os.path.join(self.local, scratch[0], "app", "korvix_updater") if scratch else ""
        if candidate and os.path.exists(candidate):
            if os.path.getsize(candidate) < len(self.v2):
                return "download"
            return "qualification" if os.path.exists(os.path.join(self.local, scratch[0], "app", "qualifying")) \
                else "checks"
        if os.path.exists(self.previous) or os.path.exists(self.previous + ".new"):
            return "replacement"
        return "before the download"


class RoundNotStarted(Exception):
    """A round whose run could not be set up: counted as a violation, and no kill."""


class ApplicationRig(Rig):
    """The rounds of the application's update: a build left pending, a newer one published, and
    the run that installs the one and stages the other killed."""

    def begin(self):
        self.publish()
        self.converge()

    def start_round(self):
        """The run of a round, started, and the moment to kill it."""
        self.publish()
        _, lines, staging_time = self.run()  # leaves this build pending
        if lines[-1:] != [FINAL_LINE]:
            raise RoundNotStarted(f"the staging run did not stage: {lines}")
        self.publish()
        with_process = self.rng.random() < 0.4
        self.set_processes(["4242"], alive=["4242"] if self.rng.random() < 0.5 else []) if with_process else self.set_processes([])
        run_time = staging_time + 0.15 + (3.0 if with_process else 0.0)
        delay = self.rng.uniform(0, run_time * 0.95)
        return subprocess.Popen([self.updater], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env()), delay

    @staticmethod
    def kill(run):
        run.send_signal(signal.SIGKILL)

    def summarise(self, args, report):
        report.update(build_mib=args.build_mib, signed=args.signed)
        if args.resume:
            report["resumed_runs"] = self.resumed
        print(f"kills: {report['kills']}  (seed {args.seed}, {args.build_mib:g} MiB builds{', signed' if args.signed else ''}, "
              f"{report['seconds']:.0f} s)")
        if args.resume:
            print(f"  clean runs that resumed a killed download: {self.resumed}")


def kill_rounds(rig, args):
    """`args.kills` rounds of the rig: each starts a run, kills it at the rig's random moment, and
    checks the invariants at that instant, then that clean runs converge. Prints and writes the
    report; the exit status."""
    phases = collections.Counter()
    violations = []
    started = time.monotonic()
    try:
        rig.begin()
        for kill in range(args.kills):
            try:
                run, delay = rig.start_round()
            except RoundNotStarted as problem:
                violations.append(f"round {kill}: {problem}")
                continue
            time.sleep(delay)
            rig.kill(run)
            out, _ = run.communicate(timeout=60)
            phase = rig.phase(out.decode(errors="replace").splitlines())
            phases[phase] += 1
            for problem in rig.invariants():
                violations.append(f"round {kill}, killed at {delay:.3f}s ({phase}): {problem}")
            for problem in rig.converge():
                violations.append(f"round {kill}, after the kill at {delay:.3f}s ({phase}): {problem}")
    finally:
        rig.close()
    report = {"kills": sum(phases.values()), "phases": dict(sorted(phases.items())), "violations": len(violations),
              "violation_details": violations[:20], "seed": args.seed, "seconds": round(time.monotonic() - started, 1)}
    rig.summarise(args, report)
    finish_report("phase", report["phases"], violations, report, args.report)
    return 1 if violations or report["kills"] < args.kills else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kills", type=int, default=int(os.environ.get("KORVIX_CRASH_KILLS", "200")))
    parser.add_argument("--build-mib", type=float, default=32)
    parser.add_argument("--rate-mib", type=float, default=64, help="server speed, MiB/s")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--report", default=None)
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--delta", action="store_true", help="the updater built with delta updates")
    group.add_argument("--resume", action="store_true", help="the updater built with resumable downloads")
    group.add_argument("--self-update", action="store_true", help="kills during the updater's update of itself")
    parser.add_argument("--signed", action="store_true", help="the updater built with the test keys")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(4), "little")
    return kill_rounds(SelfUpdateRig(args) if args.self_update else ApplicationRig(args), args)


if __name__ == "__main__":
    sys.exit(main())
