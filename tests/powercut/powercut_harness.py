"""Cuts the power at random moments of the stage-and-install cycle and checks, with the durable
state only, that an update still arrives whole or not at all.

The updater's local folder and home lie on the durable test file system (durable_fs.py). Each
round leaves a build pending, publishes a newer one, and runs the updater (which installs the
pending build, then stages the newer one) with the power cut at a random one of the run's
changing operations (or just after the run): the updater is killed and the folder keeps only what
was flushed. Then, on the durable state:
  - the installed executable is a whole published build and executable;
  - a pending Korvix.lin and Korvix.done are whole verified builds;
  - nothing else stands in the staging folder or beside the executable;
  - the status record, when there is one, is whole;
and clean runs (on the plain folder) converge: the newest build installed and executable, its
version recorded, nothing pending. Each cut is classified by the operation it stopped.

With --signed the updater built with the test keys runs against signed manifests, and the record
of the newest signing time must survive every cut whole and never older (see crash_harness.py).
With --resume it runs the updater built with resumable downloads (KORVIX_UPDATER_RESUME), and the
kept bytes are checked as the crash harness checks them.

Usage: powercut_harness.py [--cuts N] [--build-kib K] [--seed S] [--report FILE] [--signed | --resume]
The environment gives KORVIX_UPDATER, KORVIX_TEST_PORT and KORVIX_TEST_PKI, and tests/lib on
PYTHONPATH, as for the end-to-end tests. Needs root and FUSE; exits 77 (skipped) with the reason
when they are missing.
"""
import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from crash_rig import Rig, finish_report
from lines import FINAL_LINE
from mount import DurableMount, unavailable

SKIPPED = 77


def label(cut_point):
    """"cut-point 17 write .Korvix.new-AbC123" -> "write .Korvix.new-*" (and .signed-time.txt.new-*)."""
    if cut_point is None:
        return "after the run"
    _, _, op, name = (cut_point.split(" ", 3) + [""])[:4]
    name = re.sub(r"^(\.(Korvix|signed-time\.txt|Korvix\.lin\.part\.info|korvix_updater\.prom)\.new-).{6}$", r"\1*", name)
    return f"{op} {name}".strip()


class PowerRig(Rig):
    def __init__(self, args):
        super().__init__(args)
        self.mountpoint = tempfile.mkdtemp(prefix="updater-powercut-mnt-")
        # The published builds stay off the durable file system, which copies what it holds.
        os.rmdir(self.builds)
        self.builds = tempfile.mkdtemp(prefix="updater-powercut-builds-")

    def close(self):
        super().close()
        shutil.rmtree(self.mountpoint, ignore_errors=True)
        shutil.rmtree(self.builds, ignore_errors=True)

    def mounted_env(self):
        env = self.env()
        env["HOME"] = os.path.join(self.mountpoint, os.path.relpath(self.home, self.root))
        return env

    def executable_problems(self):
        if not os.path.exists(self.app):
            return ["the installed executable is gone"]
        if os.stat(self.app).st_mode & 0o111 != 0o111:
            return [f"the installed executable has mode {os.stat(self.app).st_mode & 0o7777:o}"]
        return []

    def cut_run(self, cut_at):
        """One run on the durable file system with the power cut at operation `cut_at`; returns the
        cut point (None when the run ended first) and the number of operations the run made."""
        mount = DurableMount(self.root, self.mountpoint, cut_at=cut_at)
        cut_point = None
        try:
            updater = os.path.join(self.mountpoint, os.path.relpath(self.updater, self.root))
            run = subprocess.Popen([updater], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=self.mounted_env())
            deadline = time.monotonic() + 120
            while run.poll() is None and time.monotonic() < deadline:
                cut_point = mount.next_line("cut-point", 0.05)
                if cut_point:
                    break
            run.kill()
            if cut_point:
                mount.command("release", "done")
            run.wait(timeout=60)
            operations = mount.count()
        finally:
            mount.finish(cut=True)
        return cut_point, operations


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cuts", type=int, default=200)
    parser.add_argument("--build-kib", type=int, default=256)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--report", default=None)
    parser.add_argument("--signed", action="store_true", help="the updater built with the test keys")
    parser.add_argument("--resume", action="store_true", help="the updater built with resumable downloads")
    args = parser.parse_args()
    reason = unavailable()
    if reason:
        print(f"power-cut harness skipped: {reason}")
        return SKIPPED
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(4), "little")
    args.build_mib = args.build_kib / 1024
    args.rate_mib = 0  # the server sends as fast as it can
    rig = PowerRig(args)
    places = collections.Counter()
    violations = []
    started = time.monotonic()
    operations = None
    try:
        rig.publish()
        rig.converge()
        for cut in range(args.cuts):
            rig.publish()
            _, lines, _ = rig.run()  # leaves this build pending
            if lines[-1:] != [FINAL_LINE]:
                violations.append(f"round {cut}: the staging run did not stage: {lines}")
                continue
            rig.publish()
            rig.set_processes([])
            # The first round runs to its end (then loses what it did not flush) and tells how many
            # changing operations a cycle makes; later rounds cut at any of them, or after the run.
            cut_at = None if operations is None else rig.rng.randint(1, operations + 1)
            cut_point, made = rig.cut_run(cut_at)
            operations = max(operations or 0, made)
            place = label(cut_point)
            places[place] += 1
            for problem in rig.invariants() + rig.executable_problems():
                violations.append(f"round {cut}, cut at {place}: {problem}")
            for problem in rig.converge():
                violations.append(f"round {cut}, after the cut at {place}: {problem}")
    finally:
        rig.close()
    elapsed = time.monotonic() - started
    report = {"cuts": sum(places.values()), "places": dict(places.most_common()), "violations": len(violations),
              "violation_details": violations[:20], "seed": args.seed, "build_kib": args.build_kib,
              "operations_per_cycle": operations, "seconds": round(elapsed, 1), "signed": args.signed}
    if args.resume:
        report["resumed_runs"] = rig.resumed
    print(f"power cuts: {report['cuts']}  (seed {args.seed}, {args.build_kib} KiB builds{', signed' if args.signed else ''}, "
          f"{operations} changing operations per cycle, {elapsed:.0f} s)")
    finish_report("cut at", report["places"], violations, report, args.report)
    return 1 if violations or report["cuts"] < args.cuts else 0


if __name__ == "__main__":
    sys.exit(main())
