"""Kills the updater at random moments and checks that an update still arrives whole or not at all.

Each round leaves a build pending, publishes a newer one, starts a run (which installs the pending
build, then stages the newer one), sends SIGKILL at a random moment of it, and checks:
  - the installed executable, the pending build and the last installed build are each, when
    present, byte for byte a build that was published and verified;
  - the staging folder holds nothing but Korvix.lin.tmp, Korvix.lin and Korvix.done, and the
    application's folder nothing but the executable and at most one temporary copy;
then runs the updater cleanly until it reports up to date and checks that it converged: the newest
build installed and executable, its version recorded, nothing pending, nothing left over.

Usage: crash_harness.py [--kills N] [--build-mib M] [--seed S] [--report FILE] [--delta | --resume] [--signed]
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
The environment gives KORVIX_UPDATER, KORVIX_TEST_PORT and KORVIX_TEST_PKI, and tests/lib on
PYTHONPATH, as for the end-to-end tests. Exits non-zero when any invariant was violated.
"""
import argparse
import collections
import os
import signal
import subprocess
import sys
import time

from crash_rig import Rig, finish_report
from lines import FINAL_LINE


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
    parser.add_argument("--signed", action="store_true", help="the updater built with the test keys")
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
            run_time = staging_time + 0.15 + (3.0 if with_process else 0.0)
            delay = rig.rng.uniform(0, run_time * 0.95)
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
              "seconds": round(elapsed, 1), "signed": args.signed}
    if args.resume:
        report["resumed_runs"] = rig.resumed
    print(f"kills: {report['kills']}  (seed {args.seed}, {args.build_mib:g} MiB builds{', signed' if args.signed else ''}, "
          f"{elapsed:.0f} s)")
    if args.resume:
        print(f"  clean runs that resumed a killed download: {rig.resumed}")
    finish_report("phase", report["phases"], violations, report, args.report)
    return 1 if violations or report["kills"] < args.kills else 0


if __name__ == "__main__":
    sys.exit(main())
