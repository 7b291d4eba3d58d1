"""Real executables: consecutive Debian patch releases (the folder the README of real-builds/
describes), where a small fix moves addresses all through the file. For each pair, the new build is
published after the old one with the real publish-build --delta (signed with the bench's key), and
the bytes a client fetches for the new build (the manifest and signature aside) are measured by
each way: the patch, the compressed full download, the zsync delta and the raw download. Beside
them, what the tools a publisher could reach for make of the same pair, run here: bsdiff with its
three streams recompressed by xz -9e, zstd --patch-from, xdelta3, and xz -9e of the whole build.

Each way is an updater run through the relay on each link profile (wall time, peak resident
memory, bytes nginx sent for the run, the staged build checked to be the new one byte for byte):
the raw download by the updater without delta updates and with nothing installed, the zsync delta
by the updater built with delta updates and the old build installed, and, with an updater that
takes patches and compressed builds (--relay-signed-updater, when it fetches Korvix.lin.xz or a
patch at all), the patch (old build installed) and the compressed download (nothing installed).
Where no such updater is given, those two rows show the files' lengths instead, marked so."""
import bz2
import hashlib
import lzma
import os
import shutil
import struct
import subprocess
import sys

from lines import FINAL_LINE
from link_profiles import PROFILES, AccessLog, Relay

HERE = os.path.dirname(os.path.abspath(__file__))
PUBLISH = os.path.join(HERE, "..", "publisher", "publish-build")
PAIRS = [("ssh u9 -> u10", "ssh-9.2p1-2+deb12u9", "ssh-9.2p1-2+deb12u10"),
         ("ssh u7 -> u10", "ssh-9.2p1-2+deb12u7", "ssh-9.2p1-2+deb12u10"),
         ("python3.11 u8 -> u9", "python3.11-3.11.2-6+deb12u8", "python3.11-3.11.2-6+deb12u9"),
         ("named u1 -> u3", "named-9.18.49-1~deb12u1", "named-9.18.49-1~deb12u3")]
WAYS = ("patch", "compressed", "zsync delta", "raw")
PATCH_LIMIT, COMPRESSED_LIMIT = 1.02, 1.05


def unpack(source_folder, name, work):
    path = os.path.join(work, name)
    if not os.path.exists(path):
        with lzma.open(os.path.join(source_folder, name + ".xz")) as f, open(path, "wb") as out:
            shutil.copyfileobj(f, out)
    return path


def run(argv, input=None):
    return subprocess.run(argv, check=True, input=input, stdin=None if input is not None else subprocess.DEVNULL,
                          capture_output=True)


def xz_9e(data):
    return run(["xz", "-9e", "-c"], input=data).stdout if data else b""


def bsdiff_xz(old, new, work):
    """The length of bsdiff's patch with its three bzip2 streams recompressed by xz -9e (the
    header's 32 bytes, then the three streams)."""
    out = os.path.join(work, "bench.bsdiff")
    run(["bsdiff", old, new, out])
    with open(out, "rb") as f:
        data = f.read()
    control, diff = struct.unpack("<QQ", data[8:24])
    streams = (data[32:32 + control], data[32 + control:32 + control + diff], data[32 + control + diff:])
    return 32 + sum(len(xz_9e(bz2.decompress(stream))) for stream in streams)


def zstd_patch(old, new, work):
    out = os.path.join(work, "bench.zst")
    run(["zstd", "-q", "-f", "-19", f"--patch-from={old}", new, "-o", out])
    return os.path.getsize(out)


def xdelta3(old, new, work):
    out = os.path.join(work, "bench.xd3")
    run(["xdelta3", "-e", "-9", "-f", "-s", old, new, out])
    return os.path.getsize(out)


def digest_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def publish(args, timed, old, new, label):
    """The old build then the new one published with publish-build --delta, signed: (the updates
    folder, the publisher's wall time and peak memory for the new one)."""
    updates = os.path.join(args.work, "www", "updates")
    shutil.rmtree(updates)
    os.makedirs(updates)
    os.chmod(updates, 0o755)
    public_key = os.path.splitext(args.key)[0] + ".pub"
    signing = ["--sign", args.key, "--public-key", public_key, "--delta", "--keep-builds", "1"]
    run([PUBLISH, *signing, f"{label}-old", old, updates])
    seconds, rss = timed([PUBLISH, *signing, f"{label}-new", new, updates])
    return updates, seconds, rss


def fetched(entries):
    """Bytes nginx sent for a run's requests, the manifest and its signature aside; and which
    files they were for."""
    total, files = 0, set()
    for entry in entries:
        target = entry[4].split(" ")[1] if len(entry) > 4 and " " in entry[4] else ""
        if "linux-version.txt" in target:
            continue
        total += int(entry[3])
        files.add(target.split("?")[0].rsplit("/", 1)[-1])
    return total, files


def measure(args, bench_class, timed, quick):
    folder = args.real_builds
    work = os.path.join(args.work, "real-builds")
    os.makedirs(work, exist_ok=True)
    runners = {"raw": bench_class(args, args.relay_updater, args.relay_port),
               "zsync delta": bench_class(args, args.relay_delta_updater, args.relay_port)}
    if args.relay_signed_updater:
        signed = bench_class(args, args.relay_signed_updater, args.relay_port)
        runners["patch"] = runners["compressed"] = signed
    log = AccessLog(os.path.join(args.work, "access.log"))
    profiles = PROFILES[:1] if quick else PROFILES
    sizes, runs = [], []
    for label, old_name, new_name in PAIRS:
        print(f"== real builds: {label}", flush=True)
        old, new = unpack(folder, old_name, work), unpack(folder, new_name, work)
        new_digest = digest_of(new)
        with open(new, "rb") as f:
            new_data = f.read()
        row = {"pair": label, "raw_bytes": len(new_data), "xz_9e_bytes": len(xz_9e(new_data)),
               "bsdiff_xz_bytes": bsdiff_xz(old, new, work), "zstd_patch_from_bytes": zstd_patch(old, new, work),
               "xdelta3_bytes": xdelta3(old, new, work)}
        updates, row["publish_s"], row["publish_peak_rss_kib"] = publish(args, timed, old, new, label.split()[0])
        row["kxpatch_bytes"] = sum(os.path.getsize(os.path.join(updates, "patches", name))
                                   for name in os.listdir(os.path.join(updates, "patches")))
        row["xz_file_bytes"] = os.path.getsize(os.path.join(updates, "Korvix.lin.xz"))
        row["zsync_control_bytes"] = os.path.getsize(os.path.join(updates, "Korvix.lin.zsync"))
        for profile, rtt, mbit in profiles:
            relay = Relay(args.relay_port, args.port, rtt, mbit)
            try:
                for way in WAYS:
                    runner = runners.get(way)
                    if runner is None:
                        continue
                    runner.reset_local(f"{label.split()[0]}-old")
                    app = os.path.join(runner.home, ".korvix")
                    shutil.rmtree(app, ignore_errors=True)
                    if way in ("patch", "zsync delta"):
                        os.makedirs(app)
                        shutil.copy2(old, os.path.join(app, "Korvix"))
                    log.new_entries()
                    seconds, rss = runner.run_updater(FINAL_LINE)
                    sent, files = fetched(log.new_entries())
                    staged = os.path.join(runner.local, "updates", "Korvix.lin")
                    exact = os.path.exists(staged) and digest_of(staged) == new_digest
                    if not exact:
                        raise SystemExit(f"{label}, {way}: the updater did not stage the new build")
                    runs.append({"pair": label, "way": way, "profile": profile, "bytes": sent, "seconds": seconds,
                                 "peak_rss_kib": rss, "files": " ".join(sorted(files)), "exact": exact})
            finally:
                relay.stop()
        took = {r["way"]: r for r in runs if r["pair"] == label and r["profile"] == profiles[0][0]}
        # The ways the signed updater took by the files it fetched: a patch run that fetched no
        # patch is not the patch way (an updater without it), and shows the file's length instead.
        for way, marker, fallback in (("patch", ".kxpatch", "kxpatch_bytes"), ("compressed", ".xz", "xz_file_bytes")):
            measured = took.get(way)
            if measured and any(name.endswith(marker) for name in measured["files"].split()):
                row[f"{way}_bytes"], row[f"{way}_measured"] = measured["bytes"], "updater"
            else:
                row[f"{way}_bytes"], row[f"{way}_measured"] = row[fallback], "file"
                runs[:] = [r for r in runs if not (r["pair"] == label and r["way"] == way)]
        row["zsync_delta_bytes"] = took["zsync delta"]["bytes"]
        row["raw_download_bytes"] = took["raw"]["bytes"]
        sizes.append(row)
        print(f"   patch {row['patch_bytes']} ({row['patch_measured']}), bsdiff+xz {row['bsdiff_xz_bytes']}, "
              f"compressed {row['compressed_bytes']} ({row['compressed_measured']}), xz -9e {row['xz_9e_bytes']}",
              flush=True)
    return {"sizes": sizes, "runs": runs}


def share(part, whole):
    return f"{100 * part / whole:.1f} %"


def tables(results):
    """(the bytes by each way beside the tools', the runs on each profile, the targets), as markdown."""
    sizes, runs = results["sizes"], results["runs"]
    lines = ["| release | raw | patch (kxpatch) | bsdiff + xz -9e | zstd --patch-from | xdelta3 | compressed (xz) | "
             "xz -9e | zsync delta | raw download |", "|---|---|---|---|---|---|---|---|---|---|"]
    for r in sizes:
        raw = r["raw_bytes"]
        mark = lambda way: "" if r[f"{way}_measured"] == "updater" else " (file)"
        lines.append(f"| {r['pair']} | {raw:,} | {r['patch_bytes']:,} ({share(r['patch_bytes'], raw)}){mark('patch')} "
                     f"| {r['bsdiff_xz_bytes']:,} ({share(r['bsdiff_xz_bytes'], raw)}) "
                     f"| {r['zstd_patch_from_bytes']:,} ({share(r['zstd_patch_from_bytes'], raw)}) "
                     f"| {r['xdelta3_bytes']:,} ({share(r['xdelta3_bytes'], raw)}) "
                     f"| {r['compressed_bytes']:,} ({share(r['compressed_bytes'], raw)}){mark('compressed')} "
                     f"| {r['xz_9e_bytes']:,} ({share(r['xz_9e_bytes'], raw)}) "
                     f"| {r['zsync_delta_bytes']:,} ({share(r['zsync_delta_bytes'], raw)}) "
                     f"| {r['raw_download_bytes']:,} |")
    run_lines = ["| release | way | link | bytes fetched | wall time | peak RSS |", "|---|---|---|---|---|---|"]
    for r in runs:
        run_lines.append(f"| {r['pair']} | {r['way']} | {r['profile']} | {r['bytes']:,} | {r['seconds']:.2f} s "
                         f"| {r['peak_rss_kib'] / 1024:.1f} MiB |")
    targets = ["| target | measured | met |", "|---|---|---|"]
    for r in sizes:
        for way, tool, limit in (("patch", "bsdiff_xz", PATCH_LIMIT), ("compressed", "xz_9e", COMPRESSED_LIMIT)):
            ratio = r[f"{way}_bytes"] / r[f"{tool}_bytes"]
            how = "" if r[f"{way}_measured"] == "updater" else ", file length (no updater run)"
            targets.append(f"| {r['pair']}: {way} ≤ {limit}× {'bsdiff + xz -9e' if way == 'patch' else 'xz -9e'}{how} "
                           f"| {ratio:.3f}× | {'yes' if ratio <= limit else 'no'} |")
    publisher = ["| release | publish-build --delta of the new build (one patch) | its peak RSS |", "|---|---|---|"]
    for r in sizes:
        publisher.append(f"| {r['pair']} | {r['publish_s']:.1f} s | {r['publish_peak_rss_kib'] / 1024:.0f} MiB |")
    return "\n".join(lines), "\n".join(run_lines), "\n".join(targets), "\n".join(publisher)


def section(results):
    """The section of docs/performance.md."""
    sizes, runs, targets, publisher = tables(results)
    return f"""## Real builds

Consecutive Debian patch releases of real executables (`ssh`, `python3.11`, `named`), where a small
fix moves addresses all through the file. The new build is published after the old one with
`publish-build --delta --sign` (one build kept), and each way is an updater run through the relay:
the patch (the old build installed), the compressed full download (nothing installed), the zsync
delta (the updater built with delta updates, the old build installed) and the raw download (the
updater without delta updates, nothing installed). Bytes are what nginx sent for the run, the
manifest and signature aside; every run staged the new build exactly (its SHA-256 checked).
Beside them, what the tools a publisher could use make of the same pair, run by the benchmark:
`bsdiff` with its three streams recompressed by `xz -9e`, `zstd -19 --patch-from`,
`xdelta3 -9`, and `xz -9e` of the whole new build. "(file)" marks a length taken from the
published file where no updater run took that way.

{sizes}

### Targets on real builds

{targets}

### Each way on each link

{runs}

### The publisher's cost

{publisher}
"""


if __name__ == "__main__":
    sys.exit("run through bench/run")
