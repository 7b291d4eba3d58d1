"""Staged rollouts at internet scale, on paper: from the timer's schedule, the ramp and the cache
TTLs, the peak download rate and the bytes per hour at the edge (every client's download) and at
the origin (behind a CDN whose nodes keep the build under its digest-named URL), for 10^3 to 10^7
installs, a release offered to all at once against a 24 h and a 72 h ramp. docs/rollout.md holds
the table and the formulas.

The model. Every install runs at the start of each timer window (every PERIOD, 6 h) plus a delay
drawn anew each time, uniform within WINDOW (1 h); all installs in one time zone, the worst case.
The release is published as a window starts (the worst case again: the whole window sees it; the
manifest's TTL, a minute, is neglected against the hour). The share offered at t after publishing
is s(t) = min(1, t / D) (1 at once for D = 0). An install whose draw is u takes the build at its
first run at or after the moment s reaches u. So a run at t = k*PERIOD + x of window k downloads
with probability

    p_k(x) = s(t) - E_U[ s((k - 1)*PERIOD + U) ]     (U uniform in [0, WINDOW); s = 0 before 0)

the share now less the share its own run one period before saw. Downloads per second at t:
N / WINDOW * p_k(x); bytes in window k's hour: N * B * mean_x p_k(x). For a ramp past its first
window, p_k(x) = (PERIOD + x - WINDOW/2) / D: the peak rate is N (PERIOD + WINDOW/2) / (D WINDOW),
the peak hour N B PERIOD / D. Each cache node fetches the build from the origin once per release
(its URL never changes under its digest), at its first client download: with M downloads
expected so far, spread evenly over K nodes, K (1 - exp(-M / K)) nodes have it.

Usage: rollout_scale.py [--mib B] [--nodes K]            the table
       rollout_scale.py --rig BUILD_FOLDER [--clients N]  the model against the cache rig's own
                                                         counts, with the schedule compressed
The rig mode needs a release build with the tests (the signed updater, its keys and certificate
authority, read from the folder's CMakeCache.txt), nginx and Varnish.
"""
import argparse
import math
import os
import random
import sys
import threading
import time

HOUR = 3600.0
PERIOD = 6 * HOUR
WINDOW = HOUR
STEPS = 720  # points per window for the averages


def share(t, duration):
    if t < 0:
        return 0.0
    return 1.0 if duration == 0 else min(1.0, t / duration)


def window_probabilities(k, duration, period, window):
    """p_k(x) at STEPS points of window k."""
    earlier = 0.0
    if k > 0:
        earlier = sum(share((k - 1) * period + (i + 0.5) * window / STEPS, duration) for i in range(STEPS)) / STEPS
    return [max(0.0, share(k * period + (i + 0.5) * window / STEPS, duration) - earlier) for i in range(STEPS)]


def windows(duration, period=PERIOD, window=WINDOW):
    """(p_k(x) points) for every window until the ramp is over."""
    count = 1 if duration == 0 else int(math.ceil(duration / period)) + 1
    return [window_probabilities(k, duration, period, window) for k in range(count)]


def model(installs, duration, build_bytes, nodes=1, period=PERIOD, window=WINDOW):
    per_window = windows(duration, period, window)
    downloads = [installs * sum(p) / len(p) for p in per_window]
    peak_rate = installs / window * max(max(p) for p in per_window)  # downloads a second
    cumulative, origin = 0.0, []
    for count in downloads:
        before = nodes * (1 - math.exp(-cumulative / nodes))
        cumulative += count
        origin.append(nodes * (1 - math.exp(-cumulative / nodes)) - before)
    return {
        "downloads per window": downloads,
        "peak downloads/s": peak_rate,
        "peak edge bit/s": peak_rate * build_bytes * 8,
        "edge bytes in the peak hour": max(downloads) * build_bytes * (HOUR / window),
        "edge bytes per release": installs * build_bytes,
        "origin builds per window": origin,
        "origin bytes in the peak hour": max(origin) * build_bytes,
        "origin bytes per release": sum(origin) * build_bytes,
        "hours to all": (len(per_window) - 1) * period / HOUR + window / HOUR,
    }


def size_text(count):
    for unit, size in (("PiB", 2 ** 50), ("TiB", 2 ** 40), ("GiB", 2 ** 30), ("MiB", 2 ** 20)):
        if count >= size:
            return f"{count / size:.3g} {unit}"
    return f"{count:.0f} B"


def rate_text(bits):
    for unit, size in (("Tbit/s", 1e12), ("Gbit/s", 1e9), ("Mbit/s", 1e6)):
        if bits >= size:
            return f"{bits / size:.3g} {unit}"
    return f"{bits / 1e3:.3g} kbit/s"


def table(build_bytes, nodes):
    print(f"Build {size_text(build_bytes)}; timer every {PERIOD / HOUR:.0f} h, delay within {WINDOW / HOUR:.0f} h; "
          f"{nodes} cache node(s)")
    print("| Installs | Release | peak downloads/s | peak at the edge | edge bytes in the peak hour | "
          "origin bytes in the peak hour | origin bytes per release | all installs have it after |")
    print("|---|---|---|---|---|---|---|---|")
    for exponent in range(3, 8):
        installs = 10 ** exponent
        for label, duration in (("all at once", 0), ("24 h ramp", 24 * HOUR), ("72 h ramp", 72 * HOUR)):
            m = model(installs, duration, build_bytes, nodes)
            rate = m["peak downloads/s"]
            print(f"| 10^{exponent} | {label} | {rate:.0f} | " if rate >= 1000 else f"| 10^{exponent} | {label} | {rate:.3g} | ",
                  end="")
            print(f"{rate_text(m['peak edge bit/s'])} | "
                  f"{size_text(m['edge bytes in the peak hour'])} | {size_text(m['origin bytes in the peak hour'])} | "
                  f"{size_text(m['origin bytes per release'])} | {m['hours to all']:.0f} h |")


# The check against the rig: the same schedule compressed (seconds for hours), real clients behind
# the real cache, the real publish-build --rollout.
def rig_check(build_folder, clients):
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path[:0] = [os.path.join(here, "..", "tests", "lib"), os.path.join(here, "..", "tests", "e2e")]
    from resume_saving import test_settings
    from cache_rig import CacheRig, missing
    from workspace import Workspace
    import subprocess

    reason = missing()
    if reason:
        raise SystemExit(f"rollout_scale.py: {reason}")
    port, pki = test_settings(build_folder)
    updater = os.path.join(build_folder, "tests", "korvix_updater_e2e_signed")
    key = os.path.join(build_folder, "test-keys", "first.key")
    period, window, build_bytes = 12.0, 4.0, 64 * 1024
    print(f"Compressed schedule: a window of {window:.0f} s every {period:.0f} s, {clients} installs, "
          f"build {build_bytes // 1024} KiB, manifest TTL 1 s, the signature as the origin says")
    print("| Release | window | downloads at the edge, model | measured | builds from the origin, model | measured |")
    print("|---|---|---|---|---|---|")
    for label, ramp in (("all at once", 0), ("ramp of 3 periods", 3 * period), ("ramp of 6 periods", 6 * period)):
        rig = CacheRig(port, pki, manifest_ttl=1, signature_ttl=None)
        members = [Workspace(updater, "rollout-scale-") for _ in range(clients)]
        try:
            rig.start()
            for member in members:
                with open(member.path("version"), "w") as f:
                    f.write("1.0\n")
            options = ["--rollout", f"{int(ramp)}s"] if ramp else []
            start = rig.publish("2.0", os.urandom(build_bytes), secret_key=key, options=options)
            predicted = model(clients, ramp, build_bytes, 1, period, window)
            measured = []
            for k in range(len(predicted["downloads per window"])):
                edge_before, origin_before = len(rig.log("edge")), len(rig.log("origin"))
                begin = start + k * period
                moments = sorted((begin + random.uniform(0, window), member) for member in members)
                threads = []
                for moment, member in moments:
                    time.sleep(max(0.0, moment - time.monotonic()))
                    thread = threading.Thread(target=subprocess.run, args=([member.updater],),
                                              kwargs=dict(capture_output=True, timeout=120, env=member.environment()))
                    thread.start()
                    threads.append(thread)
                for thread in threads:
                    thread.join()
                edge = [e for e in rig.log("edge")[edge_before:] if e[3].startswith("/updates/Korvix.lin?")]
                origin = [e for e in rig.log("origin")[origin_before:] if e[3].startswith("/updates/Korvix.lin?")]
                measured.append((len(edge), len(origin)))
                time.sleep(max(0.0, start + (k + 1) * period - time.monotonic()))
            for k, (edge, origin) in enumerate(measured):
                expected = predicted["downloads per window"][k]
                sigma = math.sqrt(max(expected * (1 - expected / clients), 0))
                print(f"| {label} | {k} | {expected:.1f} ± {sigma:.1f} | {edge} | "
                      f"{predicted['origin builds per window'][k]:.2f} | {origin} |")
        finally:
            rig.remove()
            for member in members:
                member.remove()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mib", type=float, default=100, help="the build's size in MiB (default 100)")
    parser.add_argument("--nodes", type=int, default=1, help="cache nodes in front of the origin (default 1)")
    parser.add_argument("--rig", metavar="BUILD_FOLDER", help="check the model against the cache rig")
    parser.add_argument("--clients", type=int, default=30, help="installs in the rig check (default 30)")
    args = parser.parse_args()
    if args.rig:
        rig_check(args.rig, args.clients)
    else:
        table(args.mib * 2 ** 20, args.nodes)


if __name__ == "__main__":
    main()
