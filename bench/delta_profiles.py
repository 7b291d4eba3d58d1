"""Delta updates measured over the link profiles: a 256 MiB build whose new version changes 1 %,
10 % and 50 % of it (spread over the file, with bytes inserted near the start), and one that
shares nothing, staged by the updater built with delta updates against a full download by the
same updater without them. Bytes are what nginx sent ($body_bytes_sent, summed over the run)."""
import os
import random
import subprocess

from lines import FINAL_LINE
from link_profiles import PROFILES, AccessLog, Relay

MIB = 1024 * 1024
SIZE_MIB = 256
CHANGES = [("1 % changed", 0.01), ("10 % changed", 0.10), ("50 % changed", 0.50), ("nothing reusable", None)]


def new_version(old, fraction, rng):
    """`old` with `fraction` of it rewritten in 64 KiB pieces spread over the file, and 37 bytes
    inserted near the start; entirely new bytes when `fraction` is None."""
    if fraction is None:
        return os.urandom(len(old))
    data = bytearray(old)
    piece = 64 * 1024
    pieces = len(data) // piece
    for index in rng.sample(range(pieces), int(pieces * fraction)):
        data[index * piece:(index + 1) * piece] = os.urandom(piece)
    return bytes(data[:1000]) + os.urandom(37) + bytes(data[1000:])


def publish(work, data, version):
    updates = os.path.join(work, "www", "updates")
    build = os.path.join(updates, "Korvix.lin")
    if os.path.lexists(build):
        os.unlink(build)
    with open(build, "wb") as f:
        f.write(data)
    subprocess.run(["zsyncmake", "-u", "Korvix.lin", "-o", build + ".zsync", build], check=True, capture_output=True)
    import hashlib
    with open(os.path.join(updates, "linux-version.txt"), "w") as f:
        f.write(f"{version}|{hashlib.sha256(data).hexdigest()}\n")
    for name in ("Korvix.lin", "Korvix.lin.zsync", "linux-version.txt"):
        os.chmod(os.path.join(updates, name), 0o644)


def measure(args, bench_class, quick):
    rng = random.Random(7)
    full = bench_class(args, args.relay_updater, args.relay_port)
    delta = bench_class(args, args.relay_delta_updater, args.relay_port)
    log = AccessLog(os.path.join(args.work, "access.log"))
    size_mib = 16 if quick else SIZE_MIB
    old = os.urandom(size_mib * MIB)
    versions = [(name, new_version(old, fraction, rng)) for name, fraction in CHANGES]
    profiles = [p for p in PROFILES if p[1] > 0]
    results = []
    for profile, rtt, mbit in profiles:
        print(f"== delta updates: {profile}", flush=True)
        relay = Relay(args.relay_port, args.port, rtt, mbit)
        try:
            for name, data in versions:
                publish(args.work, data, f"d-{len(results)}")
                row = {"profile": profile, "case": name, "size_mib": size_mib}
                for label, bench in (("full", full), ("delta", delta)):
                    bench.reset_local("old")
                    app = os.path.join(bench.home, ".korvix")
                    os.makedirs(app, exist_ok=True)
                    with open(os.path.join(app, "Korvix"), "wb") as f:
                        f.write(old)
                    log.new_entries()
                    seconds, rss = bench.run_updater(FINAL_LINE)
                    sent = sum(int(entry[3]) for entry in log.new_entries())
                    row[f"{label}_s"] = seconds
                    row[f"{label}_bytes"] = sent
                    row[f"{label}_peak_rss_kib"] = rss
                row["control_bytes"] = os.path.getsize(os.path.join(args.work, "www", "updates", "Korvix.lin.zsync"))
                results.append(row)
        finally:
            relay.stop()
    return results


def tables(results):
    lines = ["| link | new build | full: bytes | full: time | delta: bytes | delta: time | time ratio | "
             "delta peak RSS |", "|---|---|---|---|---|---|---|---|"]
    targets = ["| target | measured | met |", "|---|---|---|"]
    fractions = dict(CHANGES)
    for r in results:
        ratio = r["delta_s"] / r["full_s"]
        lines.append(f"| {r['profile']} | {r['case']} | {r['full_bytes'] / MIB:.1f} MiB | {r['full_s']:.1f} s "
                     f"| {r['delta_bytes'] / MIB:.2f} MiB | {r['delta_s']:.1f} s | {ratio:.2f}× "
                     f"| {r['delta_peak_rss_kib'] / 1024:.1f} MiB |")
        fraction = fractions[r["case"]]
        size = r["size_mib"] * MIB
        if fraction is not None:
            limit = fraction * size + r["control_bytes"] + 0.02 * size
            targets.append(f"| {r['profile']}, {r['case']}: bytes ≤ changed + control file + 2 % "
                           f"({limit / MIB:.2f} MiB) | {r['delta_bytes'] / MIB:.2f} MiB | "
                           f"{'yes' if r['delta_bytes'] <= limit else 'no'} |")
        if fraction == 0.01 and "20 Mbit" in r["profile"]:
            targets.append(f"| {r['profile']}, 1 % changed: delta time ≤ 0.2× full | {ratio:.2f}× | "
                           f"{'yes' if ratio <= 0.2 else 'no'} |")
        if fraction is None:
            targets.append(f"| {r['profile']}, nothing reusable: time ≤ 1.05× full | {ratio:.2f}× | "
                           f"{'yes' if ratio <= 1.05 else 'no'} |")
    return "\n".join(lines), "\n".join(targets)
