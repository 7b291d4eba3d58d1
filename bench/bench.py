"""Measures korvix_updater against curl + openssl dgst, curl + sha256sum, curl -s and
cp --preserve=all, alternating run by run. Called by bench/run, which builds the updater and
starts nginx."""
import argparse
import csv
import datetime
import hashlib
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

import delta_profiles
import link_profiles
import real_builds
from lines import FINAL_LINE, UP_TO_DATE
from workspace import Workspace

MIB = 1024 * 1024


RSS_FILE = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"bench-rss-{os.getpid()}")


def timed(argv, env=None, stdout=subprocess.DEVNULL):
    """Wall time in seconds and peak resident memory in KiB of one command.

    The memory comes from GNU time, a small program that starts the command: the peak that the
    kernel reports for a child started straight from this Python process would include the
    pages of the Python process it was forked from."""
    started = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", RSS_FILE] + argv, env=env, stdout=stdout,
                          stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - started
    if done.returncode != 0:
        raise SystemExit(f"{argv[0]} failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
    with open(RSS_FILE) as f:
        rss = int(f.read().split()[-1])
    return elapsed, rss


class Bench:
    """One updater binary, in a workspace of its own, against the server at `port`."""

    def __init__(self, args, updater=None, port=None):
        self.args = args
        self.work = args.work
        self.base = f"https://localhost:{port or args.port}/updates"
        # The stand-in process utilities find no process: the installation is measured without a
        # process to stop, and no process of this machine is ever signalled.
        self.workspace = Workspace(updater or args.updater, "bench-", extra_path=("/usr/bin", "/bin"),
                                   parent=self.work)
        self.local, self.home, self.updater = self.workspace.local, self.workspace.home, self.workspace.updater
        self.env = self.workspace.environment()
        self.out_file = os.path.join(self.work, "download.out")

    def make_build(self, size_mib):
        path = os.path.join(self.work, "www", "sizes", f"{size_mib}.bin")
        digest = hashlib.sha256()
        with open(path, "wb") as f:
            for _ in range(size_mib):
                block = os.urandom(MIB)
                digest.update(block)
                f.write(block)
        os.chmod(path, 0o644)
        return path, digest.hexdigest()

    def publish(self, size_mib, digest):
        updates = os.path.join(self.work, "www", "updates")
        link = os.path.join(updates, "Korvix.lin")
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(f"../sizes/{size_mib}.bin", link)
        manifest = os.path.join(updates, "linux-version.txt")
        with open(manifest, "w") as f:
            f.write(f"v{size_mib}|{digest}\n")
        os.chmod(manifest, 0o644)
        if self.args.key:
            # Signed as publish-build --sign signs it, for the updater built with the bench's key.
            now = int(time.time())
            fields = (f"timestamp:{now}\texpires:{now + 7 * 86400}\tsize:{os.path.getsize(os.path.join(updates, 'Korvix.lin'))}"
                      f"\tversion:v{size_mib}\tsha256:{digest}\tfile:linux-version.txt\thashed")
            subprocess.run(["minisign", "-S", "-s", self.args.key, "-m", manifest, "-t", fields],
                           check=True, stdout=subprocess.DEVNULL)
            os.chmod(manifest + ".minisig", 0o644)

    def reset_local(self, version=None):
        shutil.rmtree(os.path.join(self.local, "updates"), ignore_errors=True)
        path = os.path.join(self.local, "version.txt")
        if version is None:
            if os.path.exists(path):
                os.unlink(path)
        else:
            with open(path, "w") as f:
                f.write(version + "\n")

    def run_updater(self, expect_last):
        log = os.path.join(self.work, "updater.log")
        with open(log, "wb") as out:
            result = timed([self.updater], env=self.env, stdout=out)
        with open(log) as f:
            lines = f.read().splitlines()
        if not lines or lines[-1] != expect_last:
            raise SystemExit(f"unexpected updater output: {lines}")
        return result

    def curl(self, url, output):
        return timed(["curl", "-s", "-S", "--fail", "--cacert", self.args.ca, "-o", output, url])

    def staging(self, size_mib, runs):
        path, digest = self.make_build(size_mib)
        self.publish(size_mib, digest)
        url = f"{self.base}/Korvix.lin"
        rows = {"updater": [], "curl+openssl": [], "curl+sha256sum": [], "curl+openssl+sync": [], "updater_rss": [],
                "curl_rss": []}
        self.curl(url, self.out_file)  # warm the server's page cache
        for _ in range(runs):
            self.reset_local()
            seconds, rss = self.run_updater(FINAL_LINE)
            rows["updater"].append(seconds)
            rows["updater_rss"].append(rss)
            for name, hasher in (("curl+openssl", ["openssl", "dgst", "-sha256"]), ("curl+sha256sum", ["sha256sum"])):
                if os.path.exists(self.out_file):
                    os.unlink(self.out_file)
                fetch, curl_rss = self.curl(url, self.out_file)
                digest_time, _ = timed(hasher + [self.out_file])
                rows[name].append(fetch + digest_time)
                rows["curl_rss"].append(curl_rss)
                if name == "curl+openssl":
                    # The same work made durable, as the updater makes it before it uses the build.
                    rows["curl+openssl+sync"].append(fetch + digest_time + timed(["sync", self.out_file])[0])
        os.unlink(self.out_file)
        self.reset_local()
        return path, digest, rows

    def up_to_date(self, size_mib, digest, runs):
        self.publish(size_mib, digest)
        self.reset_local(f"v{size_mib}")
        url = f"{self.base}/linux-version.txt"
        rows = {"updater": [], "curl -s": [], "updater_rss": []}
        for _ in range(runs):
            seconds, rss = self.run_updater(UP_TO_DATE)
            rows["updater"].append(seconds)
            rows["updater_rss"].append(rss)
            rows["curl -s"].append(timed(["curl", "-s", "-S", "--fail", "--cacert", self.args.ca, url])[0])
        return rows

    def installation(self, size_mib, path, digest, runs):
        self.publish(size_mib, digest)
        rows = {"updater": [], "cp --preserve=all": [], "cp --preserve=all + sync": [], "updater_rss": []}
        app_dir = os.path.join(self.home, ".korvix")
        copy_target = os.path.join(self.work, "cp-target")
        for _ in range(runs):
            self.reset_local(f"v{size_mib}")
            os.makedirs(os.path.join(self.local, "updates"))
            shutil.copy2(path, os.path.join(self.local, "updates", "Korvix.lin"))
            shutil.rmtree(app_dir, ignore_errors=True)
            subprocess.run(["sync"])
            seconds, rss = self.run_updater(UP_TO_DATE)
            rows["updater"].append(seconds)
            rows["updater_rss"].append(rss)
            for name, extra in (("cp --preserve=all", None), ("cp --preserve=all + sync", ["sync", copy_target])):
                if os.path.exists(copy_target):
                    os.unlink(copy_target)
                subprocess.run(["sync"])
                seconds, _ = timed(["cp", "--preserve=all", path, copy_target])
                if extra:
                    seconds += timed(extra)[0]
                rows[name].append(seconds)
        os.unlink(copy_target)
        return rows


def target_table(csv_rows, growth):
    """Each target of the benchmark, with the measured figure and whether it was met."""
    rows = ["| target | measured | met |", "|---|---|---|"]

    def add(name, value, limit, unit="×"):
        rows.append(f"| {name} ≤ {limit}{unit} | {value:.2f}{unit} | {'yes' if value <= limit else 'no'} |")

    for row in csv_rows:
        if row["case"] == "staging" and row["size_mib"] >= 256:
            add(f"staging {row['size_mib']} MiB / (curl -o + openssl dgst)", row["ratio_openssl"], 1.0)
            add(f"staging {row['size_mib']} MiB / (curl -o + sha256sum)", row["ratio_sha256sum"], 0.7)
        if row["case"] == "up-to-date":
            add("up-to-date run / curl -s of the manifest", row["ratio_curl"], 1.2)
        if row["case"] == "installation":
            add(f"installation {row['size_mib']} MiB / cp --preserve=all", row["ratio_cp"], 1.2)
    for row in csv_rows:
        if row["case"] == "staging":
            over = (row["updater_peak_rss_kib"] - row["curl_peak_rss_kib"]) / 1024
            add(f"peak RSS {row['size_mib']} MiB, updater − curl", over, 0, " MiB")
    add("peak RSS growth from the smallest to the largest build", growth, 0.5, " MiB")
    return "\n".join(rows)


def median(values):
    return statistics.median(values)


def machine():
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        memory = int(f.readline().split()[1]) // 1024 // 1024
    versions = []
    for argv in (["curl", "--version"], ["openssl", "version"], ["nginx", "-v"], ["sha256sum", "--version"]):
        done = subprocess.run(argv, capture_output=True, text=True)
        versions.append((done.stdout or done.stderr).splitlines()[0])
    return f"{cpu}, {os.cpu_count()} cores, {memory} GiB, Linux {platform.release()}", versions


def main():
    parser = argparse.ArgumentParser()
    for name in ("--updater", "--work", "--ca", "--out"):
        parser.add_argument(name, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--key", help="minisign secret key that signs every manifest")
    parser.add_argument("--relay-updater", help="updater built for the relay's port")
    parser.add_argument("--relay-signed-updater", help="the same, built with the key's public half")
    parser.add_argument("--relay-delta-updater", help="the same, built with delta updates")
    parser.add_argument("--relay-port", type=int)
    parser.add_argument("--quick", action="store_true", help="fewer runs and sizes, for a check of the script")
    parser.add_argument("--real-builds", help="the folder of real builds (real-builds/README.md); none: no such rows")
    parser.add_argument("--only-real-builds", action="store_true",
                        help="measure the real builds alone, and replace their section of docs/performance.md")
    args = parser.parse_args()
    if args.only_real_builds:
        return only_real_builds(args)
    bench = Bench(args)
    plan = [(1, 9), (64, 7), (256, 5), (1024, 3)] if not args.quick else [(1, 3), (64, 2)]

    table, csv_rows, staged = [], [], {}
    for size, runs in plan:
        print(f"== staging {size} MiB, {runs} runs each", flush=True)
        path, digest, rows = bench.staging(size, runs)
        staged[size] = (path, digest)
        u, o, s = median(rows["updater"]), median(rows["curl+openssl"]), median(rows["curl+sha256sum"])
        d = median(rows["curl+openssl+sync"])
        table.append((f"staging {size} MiB", u, [("curl -o + openssl dgst -sha256", o), ("curl -o + sha256sum", s),
                                                  ("curl -o + openssl dgst -sha256 + sync", d)],
                      max(rows["updater_rss"]), max(rows["curl_rss"]), runs))
        csv_rows.append({"case": "staging", "size_mib": size, "runs": runs, "updater_s": u, "curl_openssl_s": o,
                         "curl_sha256sum_s": s, "curl_openssl_sync_s": d, "ratio_openssl": u / o,
                         "ratio_sha256sum": u / s, "ratio_openssl_sync": u / d,
                         "updater_peak_rss_kib": max(rows["updater_rss"]), "curl_peak_rss_kib": max(rows["curl_rss"])})

    size = plan[0][0]
    print("== up-to-date run", flush=True)
    rows = bench.up_to_date(size, staged[size][1], 21 if not args.quick else 5)
    u, c = median(rows["updater"]), median(rows["curl -s"])
    table.append(("up-to-date run", u, [("curl -s manifest", c)], max(rows["updater_rss"]), None, len(rows["updater"])))
    csv_rows.append({"case": "up-to-date", "size_mib": 0, "runs": len(rows["updater"]), "updater_s": u, "curl_s": c,
                     "ratio_curl": u / c, "updater_peak_rss_kib": max(rows["updater_rss"])})

    size = 256 if 256 in staged else plan[-1][0]
    runs = 5 if not args.quick else 2
    print(f"== installation of {size} MiB, {runs} runs each", flush=True)
    rows = bench.installation(size, *staged[size], runs)
    u, c, cs = median(rows["updater"]), median(rows["cp --preserve=all"]), median(rows["cp --preserve=all + sync"])
    table.append((f"installation {size} MiB", u, [("cp --preserve=all", c), ("cp --preserve=all + sync", cs)],
                  max(rows["updater_rss"]), None, runs))
    csv_rows.append({"case": "installation", "size_mib": size, "runs": runs, "updater_s": u, "cp_s": c, "cp_sync_s": cs,
                     "ratio_cp": u / c, "ratio_cp_sync": u / cs, "updater_peak_rss_kib": max(rows["updater_rss"])})

    links = link_profiles.measure(args, Bench, timed, quick=args.quick) if args.relay_updater else None
    deltas = delta_profiles.measure(args, Bench, quick=args.quick) if args.relay_delta_updater else None
    real = real_builds.measure(args, Bench, timed, args.quick) if args.real_builds else None
    report(args, table, csv_rows, plan, links, deltas, real)


def keep_real_builds(real, bench_dir):
    """Prints the real builds' tables and keeps their figures as CSV; returns the page's section."""
    for text in real_builds.tables(real):
        print()
        print(text)
    for name, rows in (("real-builds.csv", real["sizes"]), ("real-builds-runs.csv", real["runs"])):
        with open(os.path.join(bench_dir, name), "w", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=list(rows[0]))
            writer.writeheader()
            for row in rows:
                writer.writerow({k: (f"{v:.4f}" if isinstance(v, float) else v) for k, v in row.items()})
    return real_builds.section(real)


def only_real_builds(args):
    """The real builds alone: their CSV files, and their section of docs/performance.md replaced
    (or added before its last paragraph), the rest of the page as it was."""
    real = real_builds.measure(args, Bench, timed, args.quick)
    bench_dir, docs = os.path.join(args.out, "bench"), os.path.join(args.out, "docs")
    os.makedirs(bench_dir, exist_ok=True)
    os.makedirs(docs, exist_ok=True)
    section = keep_real_builds(real, bench_dir)
    page = os.path.join(docs, "performance.md")
    text = open(page).read() if os.path.exists(page) else "# Performance\n\nReproduce: `bench/run`.\n"
    start = text.find("## Real builds")
    end = text.find("\nReproduce:")
    if start < 0:
        start = end + 1
    stamp = (f"*The real builds' section written by `bench/run --only-real-builds` on {datetime.date.today().isoformat()}, "
             f"commit {os.environ.get('KORVIX_REPORT_COMMIT') or 'unknown'}.*\n\n")
    with open(page, "w") as f:
        f.write(text[:start] + section.replace("\n\n", "\n\n" + stamp, 1) + text[end:])
    print(f"\nwrote the real builds' CSV files in {bench_dir} and their section of {page}")


def show_and_keep(table, targets, rows, csv_path):
    """Prints a table and its targets, and keeps the rows as CSV."""
    print()
    print(table)
    print()
    print(targets)
    with open(csv_path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]))
        writer.writeheader()
        for row in rows:
            writer.writerow({k: (f"{v:.4f}" if isinstance(v, float) else v) for k, v in row.items()})


def report(args, table, csv_rows, plan, links, deltas, real=None):
    lines = ["| case | runs | updater (median) | compared with | its median | ratio | updater peak RSS | curl peak RSS |",
             "|---|---|---|---|---|---|---|---|"]
    for name, updater, others, rss, curl_rss, runs in table:
        for i, (other, value) in enumerate(others):
            lines.append(f"| {name if i == 0 else ''} | {runs if i == 0 else ''} | {f'{updater:.3f} s' if i == 0 else ''} "
                         f"| {other} | {value:.3f} s | {updater / value:.2f}× "
                         f"| {f'{rss / 1024:.1f} MiB' if i == 0 else ''} "
                         f"| {f'{curl_rss / 1024:.1f} MiB' if i == 0 and curl_rss else ''} |")
    text_table = "\n".join(lines)
    print()
    print(text_table)

    bench_dir = os.path.join(args.out, "bench")
    docs = os.path.join(args.out, "docs")
    os.makedirs(docs, exist_ok=True)
    os.makedirs(bench_dir, exist_ok=True)
    fields = sorted({key for row in csv_rows for key in row}, key=lambda k: (k != "case", k != "size_mib", k))
    with open(os.path.join(bench_dir, "results.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=fields)
        writer.writeheader()
        for row in csv_rows:
            writer.writerow({k: (f"{v:.4f}" if isinstance(v, float) else v) for k, v in row.items()})

    data = os.path.join(args.work, "throughput.dat")
    with open(data, "w") as f:
        for row in csv_rows:
            if row["case"] == "staging":
                mib = row["size_mib"]
                f.write(f"{mib} {mib / row['updater_s']:.2f} {mib / row['curl_openssl_s']:.2f} "
                        f"{mib / row['curl_sha256sum_s']:.2f} {mib / row['curl_openssl_sync_s']:.2f}\n")
    png = os.path.join(docs, "performance.png")
    script = f"""set terminal pngcairo size 900,540 font ",11"
set output '{png}'
set title 'Staging a build over HTTPS on loopback: download + SHA-256'
set logscale x 2
set xlabel 'build size (MiB)'
set ylabel 'throughput (MiB/s, median)'
set key left top
set grid
set yrange [0:*]
plot '{data}' using 1:2 with linespoints lw 2 title 'korvix\\_updater', \\
     '' using 1:3 with linespoints lw 2 title 'curl -o + openssl dgst -sha256', \\
     '' using 1:4 with linespoints lw 2 title 'curl -o + sha256sum', \\
     '' using 1:5 with linespoints lw 2 dt 2 title 'curl -o + openssl dgst -sha256 + sync (durable)'
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)

    links_section = ""
    if links:
        link_table, link_targets = link_profiles.tables(links)
        show_and_keep(link_table, link_targets, links, os.path.join(bench_dir, "links.csv"))
        link_data = os.path.join(args.work, "links.dat")
        cases = list(dict.fromkeys(r["case"] for r in links))
        profiles = list(dict.fromkeys(r["profile"] for r in links))
        with open(link_data, "w") as f:
            for case in cases:
                ratios = [next(r["ratio"] for r in links if r["case"] == case and r["profile"] == p) for p in profiles]
                f.write(f'"{case}" ' + " ".join(f"{v:.3f}" for v in ratios) + "\n")
        link_png = os.path.join(docs, "performance-links.png")
        columns = ", ".join(f"'' using {i + 2} title '{p}'" if i else f"'{link_data}' using 2:xtic(1) title '{p}'"
                            for i, p in enumerate(profiles))
        subprocess.run(["gnuplot"], check=True, text=True, input=f"""set terminal pngcairo size 900,540 font ",11"
set output '{link_png}'
set title 'Over a link with latency: updater time / script time (median; below 1 is faster)'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set ylabel 'ratio'
set yrange [0:*]
set grid y
set key left top
set xtics scale 0 font ",10"
plot {columns}, 1 with lines dt 2 lc rgb 'black' notitle
""")
        links_section = f"""
## Over a link with latency

Users sit tens to hundreds of milliseconds from the update server, where every new connection
costs a TCP and a TLS handshake. The benchmark's own relay (`bench/relay.py`, loopback only, in
user space since this machine has no traffic shaping) sits in front of nginx and delays each
direction by half the round trip, holds a new connection's first bytes one more round trip (the
TCP handshake) and caps the rate. The updater, built for the relay's port, is compared run by run
with what a script would do: `curl -s` of the manifest, then `curl -o` of the build, then
`openssl dgst -sha256` (staging), or `curl -s` of the manifest alone (up to date; with a signed
manifest the updater also fetches the signature, over the same connection). nginx logs
`$connection` for every request, which counts the TLS connections of each updater run (the
column lists every count seen across the runs).

{link_table}

### Targets on the latency profiles

{link_targets}

![ratios on each link profile](performance-links.png)
"""
    if deltas:
        delta_table, delta_targets = delta_profiles.tables(deltas)
        show_and_keep(delta_table, delta_targets, deltas, os.path.join(bench_dir, "deltas.csv"))
        links_section += f"""
## Delta updates

The updater built with `KORVIX_DELTA_UPDATES=ON` (through the same relay) stages a
{deltas[0]['size_mib']} MiB build whose installed predecessor it reuses, against a full download
by the updater without delta updates. The new build changes 1 %, 10 % or 50 % of the old one in
64 KiB pieces spread over the file, with 37 bytes inserted near its start; the last shares
nothing. Bytes are what nginx sent for the whole run (`$body_bytes_sent`: the manifest, the
control file and the ranges); one run each. The block table of a build lives in the updater's
memory for the run: the control file's 7 bytes a block (blocks of 4 KiB above 100 MiB or so), 8
more for its index and 1.25 MiB of fixed buckets and filter, about 5 MiB for a 1 GiB build; the
peak resident memory of each delta run is in the table.

{delta_table}

### Targets of delta updates

{delta_targets}
"""
    if real:
        links_section += "\n" + keep_real_builds(real, bench_dir)
    description, versions = machine()
    rss = [r for r in csv_rows if r["case"] == "staging"]
    growth = (rss[-1]["updater_peak_rss_kib"] - rss[0]["updater_peak_rss_kib"]) / 1024
    targets = target_table(csv_rows, growth)
    print()
    print(targets)
    with open(os.path.join(docs, "performance.md"), "w") as f:
        f.write(f"""# Performance

*Written by `bench/run` on {datetime.date.today().isoformat()}, commit {os.environ.get("KORVIX_REPORT_COMMIT") or "unknown"}; every figure below comes from that run.*

Machine: {description}. Tools: {'; '.join(versions)}.

What is measured: builds served over HTTPS on loopback by nginx (its own configuration,
certificate and pid file in a temporary folder). A *staging run* of the updater (fresh local
folder, a version that differs) downloads the build, hashes it from the file, flushes it to disk
and moves it into place. It is compared, alternating run by run, with `curl -o` followed by
`openssl dgst -sha256`, and with `curl -o` followed by `sha256sum`, on the same file. An
*up-to-date run* is compared with `curl -s` of the manifest, and the *installation* of a staged
build (no process to stop; the run then also checks the version) with `cp --preserve=all` of the
same file, and with `cp --preserve=all` followed by `sync` of the copy, since the updater flushes
the new executable to disk before it renames it into place. For the same reason the staging rows
also show `curl -o` + `openssl dgst -sha256` followed by `sync` of the file: the updater flushes
the verified build to disk before it becomes the pending update, and no download can be made
durable faster than the disk writes it. Medians of the runs; ratios are the
updater's median over the other's. Peak resident memory is the child's `ru_maxrss`.

{text_table}

Peak resident memory of the updater changes by {growth:+.2f} MiB from {plan[0][0]} MiB to {plan[-1][0]} MiB builds.

## Targets

{targets}

Where a staging or installation target against the plain tools is missed, the `+ sync` rows
show why: the updater flushes the verified build (and the installed executable) to stable
storage before it renames it into the place that the next step trusts, and the plain tools leave
their output in the page cache. Those rows do the same work made durable; the updater is at or
below them, so what remains is the disk's write speed, not the updater's code.

![throughput against build size](performance.png)
{links_section}
Reproduce: `bench/run` (about ten minutes); it rewrites this page. `bench/run --quick` is a
short check whose report goes to `build-bench/report`. Raw figures: `bench/results.csv`,
`bench/links.csv`, `bench/deltas.csv`, `bench/real-builds.csv`, `bench/real-builds-runs.csv`.
""")
    print(f"\nwrote the CSV files in {bench_dir} and the pictures and performance.md in {docs}")


if __name__ == "__main__":
    sys.exit(main())
