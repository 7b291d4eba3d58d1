"""The benchmark over links with latency: the updater against what a script would run, through
the relay (relay.py) in front of nginx, on each profile, alternating run by run."""
import os
import statistics
import subprocess
import sys

from lines import FINAL_LINE, UP_TO_DATE

HERE = os.path.dirname(os.path.abspath(__file__))
# (name, round trip in ms, Mbit/s; 0 for no cap)
PROFILES = [("loopback through the relay", 0, 0), ("40 ms round trip, 100 Mbit/s", 40, 100),
            ("150 ms round trip, 20 Mbit/s", 150, 20)]


class Relay:
    def __init__(self, listen_port, target_port, rtt_ms, mbit):
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "relay.py"), str(listen_port),
                                         str(target_port), str(rtt_ms), str(mbit)], stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            self.stop()
            raise SystemExit("the relay did not start")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)


class AccessLog:
    """nginx's access log (format "connection reused status bytes request"), read from an offset."""

    def __init__(self, path):
        self.path = path
        self.offset = self.size()

    def size(self):
        return os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def new_entries(self):
        with open(self.path) as f:
            f.seek(self.offset)
            lines = f.read().splitlines()
        self.offset = self.size()
        return [line.split(" ", 4) for line in lines if line]


def measure(args, bench_class, timed, quick):
    """Each profile's medians, ratios, peak memory and the TLS connections of each updater run."""
    plain = bench_class(args, args.relay_updater, args.relay_port)
    signed = bench_class(args, args.relay_signed_updater, args.relay_port)
    log = AccessLog(os.path.join(args.work, "access.log"))
    base = f"https://localhost:{args.relay_port}/updates"
    curl = ["curl", "-s", "-S", "--fail", "--cacert", args.ca]
    out_file = os.path.join(args.work, "link-download.out")
    sizes = {}
    for size in (1, 64):
        path = os.path.join(args.work, "www", "sizes", f"{size}.bin")
        sizes[size] = plain.make_build(size) if not os.path.exists(path) else (path, file_digest(path))

    def run_counted(bench, expect):
        log.new_entries()
        seconds, rss = bench.run_updater(expect)
        entries = log.new_entries()
        return seconds, rss, len({entry[0] for entry in entries}), len(entries)

    results = []
    for name, rtt, mbit in PROFILES:
        print(f"== link: {name}", flush=True)
        relay = Relay(args.relay_port, args.port, rtt, mbit)
        try:
            runs = 3 if quick else (9 if rtt < 100 else 7)
            for label, bench in (("up-to-date run", plain), ("up-to-date run, signed manifest", signed)):
                bench.publish(1, sizes[1][1])
                bench.reset_local("v1")
                updater, other, rss, connections = [], [], [], set()
                for _ in range(runs):
                    seconds, peak, used, _ = run_counted(bench, UP_TO_DATE)
                    updater.append(seconds)
                    rss.append(peak)
                    connections.add(used)
                    other.append(timed(curl + [f"{base}/linux-version.txt"])[0])
                results.append(row(name, label, "curl -s of the manifest", updater, other, rss, None, connections))
            for size in (1, 64):
                size_runs = runs if size == 1 else (1 if quick else 3)
                plain.publish(size, sizes[size][1])
                updater, other, rss, curl_rss, connections = [], [], [], [], set()
                for _ in range(size_runs):
                    plain.reset_local()
                    seconds, peak, used, _ = run_counted(plain, FINAL_LINE)
                    updater.append(seconds)
                    rss.append(peak)
                    connections.add(used)
                    if os.path.exists(out_file):
                        os.unlink(out_file)
                    manifest, _ = timed(curl + [f"{base}/linux-version.txt"])
                    fetch, fetch_rss = timed(curl + ["-o", out_file, f"{base}/Korvix.lin"])
                    digest, _ = timed(["openssl", "dgst", "-sha256", out_file])
                    other.append(manifest + fetch + digest)
                    curl_rss.append(fetch_rss)
                results.append(row(name, f"staging {size} MiB", "curl -s manifest, curl -o build, openssl dgst",
                                   updater, other, rss, curl_rss, connections))
        finally:
            relay.stop()
    plain.reset_local()
    if os.path.exists(out_file):
        os.unlink(out_file)
    return results


def row(profile, case, against, updater, other, rss, curl_rss, connections):
    u, o = statistics.median(updater), statistics.median(other)
    return {"profile": profile, "case": case, "against": against, "runs": len(updater), "updater_s": u,
            "other_s": o, "ratio": u / o, "updater_peak_rss_kib": max(rss),
            "curl_peak_rss_kib": max(curl_rss) if curl_rss else None,
            "connections": "/".join(str(c) for c in sorted(connections))}


def file_digest(path):
    import hashlib
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


TARGETS = {  # case -> the ratio it must stay within on the latency profiles
    "staging 1 MiB": 0.8,
    "staging 64 MiB": 1.0,
    "up-to-date run": 1.05,
    "up-to-date run, signed manifest": 1.4,
}


def tables(results):
    """The profiles side by side, and the targets, as markdown."""
    lines = ["| link | case | runs | updater (median) | compared with | its median | ratio | updater peak RSS | "
             "curl peak RSS | TLS connections per updater run |", "|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        curl_rss = f"{r['curl_peak_rss_kib'] / 1024:.1f} MiB" if r["curl_peak_rss_kib"] else ""
        lines.append(f"| {r['profile']} | {r['case']} | {r['runs']} | {r['updater_s']:.3f} s | {r['against']} "
                     f"| {r['other_s']:.3f} s | {r['ratio']:.2f}× | {r['updater_peak_rss_kib'] / 1024:.1f} MiB "
                     f"| {curl_rss} | {r['connections']} |")
    targets = ["| target | measured | met |", "|---|---|---|"]
    for r in results:
        if r["profile"] != PROFILES[0][0] and r["case"] in TARGETS:
            limit = TARGETS[r["case"]]
            targets.append(f"| {r['profile']}: {r['case']} ≤ {limit}× | {r['ratio']:.2f}× | "
                           f"{'yes' if r['ratio'] <= limit else 'no'} |")
        if r["curl_peak_rss_kib"]:
            ok = r["updater_peak_rss_kib"] <= r["curl_peak_rss_kib"]
            targets.append(f"| {r['profile']}: {r['case']} peak RSS ≤ curl's | "
                           f"{(r['updater_peak_rss_kib'] - r['curl_peak_rss_kib']) / 1024:+.1f} MiB | "
                           f"{'yes' if ok else 'no'} |")
        if r["case"].startswith("staging"):
            targets.append(f"| {r['profile']}: {r['case']}, one TLS connection | {r['connections']} | "
                           f"{'yes' if r['connections'] == '1' else 'no'} |")
    return "\n".join(lines), "\n".join(targets)
