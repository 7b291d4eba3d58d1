"""The client's side of patches and compressed builds, measured: for each real release, the bytes
each way fetches (a signed updater staging the exact new build by patch, by compressed download
and in full, beside bsdiff's own file and `xz -9e` of the build); then the peak resident memory
and the output rate of staging runs of a 256 MiB build by patch and by compressed download, and
of an up-to-date run beside `curl -s` of the manifest. Figures are printed, nothing is asserted.

Runs in the environment of the e2e suites (the signed test updater, the test server's port and
certificate authority, the tests' keys), from the top of the checkout:

    (eval "$(scripts/e2e-case --print-env build-release test_patches | sed '1d;$d')"; python3 bench/patch_ways.py)

Options: --skip-large leaves out the 256 MiB runs; --real-builds FOLDER names the real builds.
"""
import argparse
import bz2
import hashlib
import lzma
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "lib"))
sys.path.insert(0, os.path.join(TOP, "publisher"))

import lines  # noqa: E402
import server as srv  # noqa: E402
from korvix_publish import patch_file  # noqa: E402
from signing import comment, sign  # noqa: E402
from workspace import Workspace  # noqa: E402

MIB = 1024 * 1024
RELEASES = [("ssh u9 -> u10", "ssh-9.2p1-2+deb12u9", "ssh-9.2p1-2+deb12u10"),
            ("ssh u7 -> u10", "ssh-9.2p1-2+deb12u7", "ssh-9.2p1-2+deb12u10"),
            ("python3.11 u8 -> u9", "python3.11-3.11.2-6+deb12u8", "python3.11-3.11.2-6+deb12u9"),
            ("named u1 -> u3", "named-9.18.49-1~deb12u1", "named-9.18.49-1~deb12u3")]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def timed(argv, env, stdout):
    """Wall time (s) and peak resident memory (KiB, from GNU time) of one command."""
    with tempfile.NamedTemporaryFile(prefix="bench-rss-") as rss:
        started = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name] + argv, env=env, stdout=stdout,
                              stderr=subprocess.PIPE, timeout=900)
        elapsed = time.perf_counter() - started
        if done.returncode != 0:
            raise SystemExit(f"{argv[0]} failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
        return elapsed, int(open(rss.name).read().split()[-1])


class Client:
    """The signed test updater (or `updater`) in a workspace of its own, against the test server."""

    def __init__(self, server, work, updater=None):
        self.server = server
        self.workspace = Workspace(updater or os.environ["KORVIX_UPDATER_SIGNED"], "bench-patch-", parent=work)

    def publish(self, new, fields, files):
        manifest = f"4.8|{sha256(new)}\n".encode()
        routes = self.server.routes
        routes.clear()
        routes["/updates/linux-version.txt"] = srv.reply(200, manifest)
        routes["/updates/linux-version.txt.minisig"] = srv.reply(200, sign(manifest, comment=comment(
            timestamp=int(time.time()), size=len(new), **fields)))
        routes["/updates/Korvix.lin"] = srv.reply(200, new, content_type="application/octet-stream")
        for path, data in files.items():
            routes[path] = srv.reply(200, data, content_type="application/octet-stream")

    def stage(self, installed):
        """One staging run from version 4.7 with `installed` (or nothing) installed: its lines, wall
        time and peak RSS."""
        local, home = self.workspace.local, self.workspace.home
        shutil.rmtree(os.path.join(local, "updates"), ignore_errors=True)
        shutil.rmtree(os.path.join(home, ".korvix"), ignore_errors=True)
        with open(os.path.join(local, "version.txt"), "w") as f:
            f.write("4.7\n")
        if installed is not None:
            os.makedirs(os.path.join(home, ".korvix"))
            shutil.copyfile(installed, os.path.join(home, ".korvix", "Korvix"))
        with tempfile.TemporaryFile() as out:
            seconds, rss = timed([self.workspace.updater], self.workspace.environment(), out)
            out.seek(0)
            said = out.read().decode().splitlines()
        if said[-1] != lines.FINAL_LINE:
            raise SystemExit(f"unexpected lines: {said}")
        return said, seconds, rss

    def up_to_date(self):
        with open(os.path.join(self.workspace.local, "version.txt"), "w") as f:
            f.write("4.8\n")
        with tempfile.TemporaryFile() as out:
            return timed([self.workspace.updater], self.workspace.environment(), out)


def fetched_line(said):
    line = next(l for l in said if l.startswith(lines.FETCHED))
    words = line.split()
    return int(words[1]), line.rsplit("by ", 1)[1].rstrip(".")


def bsdiff_xz(bsdiff_path):
    """Bytes of bsdiff's file (BSDIFF40) with its three bzip2 streams recompressed by `xz -9e`
    itself: the reference a patch is held to, made apart from the publisher's code."""
    data = open(bsdiff_path, "rb").read()
    ctrl, diff = (int.from_bytes(data[i:i + 8], "little") for i in (8, 16))
    streams = [data[32:32 + ctrl], data[32 + ctrl:32 + ctrl + diff], data[32 + ctrl + diff:]]
    return 32 + sum(len(subprocess.run(["xz", "-9e", "-c"], input=bz2.decompress(s), check=True, capture_output=True).stdout)
                    for s in streams)


def real_releases(client, folder, work):
    print("== bytes fetched for the build by each way (the manifest and signature aside)")
    print(f"{'release':22} {'build':>10} {'patch':>9} {'% ':>6} {'bsdiff':>9} {'compressed':>10} {'%':>6} {'xz -9e':>9} "
          f"{'patch/bsdiff+xz':>15} {'xz/xz -9e':>9}")
    for name, old_name, new_name in RELEASES:
        paths = {}
        for n in (old_name, new_name):
            paths[n] = os.path.join(work, n)
            if not os.path.exists(paths[n]):
                with open(os.path.join(folder, n + ".xz"), "rb") as f, open(paths[n], "wb") as out:
                    out.write(lzma.decompress(f.read()))
        old, new = (open(paths[n], "rb").read() for n in (old_name, new_name))
        patch_path, xz_path, bsdiff_path = (os.path.join(work, "p." + e) for e in ("kxpatch", "xz", "bsdiff"))
        patch_file.make_patch(paths[old_name], paths[new_name], patch_path)
        patch_file.compress_build(paths[new_name], xz_path)
        subprocess.run(["bsdiff", paths[old_name], paths[new_name], bsdiff_path], check=True)
        patch, xz = open(patch_path, "rb").read(), open(xz_path, "rb").read()
        reference = bsdiff_xz(bsdiff_path)
        xz9e = len(subprocess.run(["xz", "-9e", "-c", paths[new_name]], check=True, capture_output=True).stdout)
        client.publish(new, dict(xz_size=len(xz), patches=f"{sha256(old)}:{len(patch)}"),
                       {f"/updates/patches/{sha256(old)}-{sha256(new)}.kxpatch": patch, "/updates/Korvix.lin.xz": xz})
        by_patch, way = fetched_line(client.stage(paths[old_name])[0])
        assert way == "patch", way
        by_xz, way = fetched_line(client.stage(None)[0])
        assert way == "compressed download", way
        print(f"{name:22} {len(new):10} {by_patch:9} {100 * by_patch / len(new):5.1f}% {os.path.getsize(bsdiff_path):9} "
              f"{by_xz:10} {100 * by_xz / len(new):5.1f}% {xz9e:9} {by_patch / reference:15.3f} {by_xz / xz9e:9.3f}")


def large_build(work, size):
    """A 256 MiB old build that compresses and decodes like code (copies of the real builds, each
    copy's byte values renamed by a permutation of its own, so that no copy repeats another), a
    new one with a change every MiB, and the patch between them made directly in the .kxpatch
    form (bsdiff would take long on this size): a triple per MiB whose diff is all zeros but one
    byte, and 64 new bytes from the extra stream."""
    rnd = random.Random(35)
    base = b"".join(lzma.decompress(open(os.path.join(REAL, n + ".xz"), "rb").read()) for _, n, _ in RELEASES[::2])
    old = bytearray()
    while len(old) < size:
        values = list(range(256))
        rnd.shuffle(values)
        old += base.translate(bytes(values))
    old = bytes(old[:size])
    control, diff, extra, new = bytearray(), bytearray(), bytearray(), bytearray()
    segment = MIB - 64
    for start in range(0, size, MIB):
        add = min(segment, size - start)
        d = bytearray(add)
        d[add // 2] = 1
        diff += d
        new += old[start:start + add]
        new[-(add - add // 2)] = (new[-(add - add // 2)] + 1) % 256
        copy = min(64, size - start - add)
        e = bytes(rnd.randrange(256) for _ in range(copy))
        extra += e
        new += e
        control += struct.pack("<QQQ", add, copy, copy)  # then skip the old bytes the copy replaced
    assert len(new) == size
    paths = {n: os.path.join(work, n) for n in ("old", "new", "kxpatch", "xz")}
    for n, data in (("old", old), ("new", new)):
        with open(paths[n], "wb") as f:
            f.write(data)
    started = time.perf_counter()
    streams = [patch_file._xz(bytes(s), most) for s, most in ((control, patch_file.MAX_CONTROL_DICT), (diff, patch_file.MAX_DICT),
                                                              (extra, patch_file.MAX_EXTRA_DICT))]
    with open(paths["kxpatch"], "wb") as f:
        f.write(patch_file.HEADER.pack(patch_file.MAGIC, len(streams[0]), len(streams[1]), size) + b"".join(streams))
    # The compressed build as the publisher's settings make it (preset 9e, a 32 MiB dictionary),
    # by xz itself on four threads to save time (blocks of 32 MiB in one stream, which the client
    # reads the same; they cost it a little of the ratio, none of the memory).
    with open(paths["xz"], "wb") as out:
        subprocess.run(["xz", "-T4", "--block-size=32MiB", "-c", "--lzma2=preset=9e,dict=32MiB", paths["new"]], stdout=out,
                       check=True)
    print(f"(made the 256 MiB builds, patch and compressed build in {time.perf_counter() - started:.0f} s)")
    return paths, sha256(old), sha256(new)


def large_runs(client, work, repeat):
    size = 256 * MIB
    paths, old_digest, new_digest = large_build(work, size)
    patch, xz = os.path.getsize(paths["kxpatch"]), os.path.getsize(paths["xz"])
    new = open(paths["new"], "rb").read()
    client.publish(new, dict(xz_size=xz, patches=f"{old_digest}:{patch}"),
                   {f"/updates/patches/{old_digest}-{new_digest}.kxpatch": open(paths["kxpatch"], "rb").read(),
                    "/updates/Korvix.lin.xz": open(paths["xz"], "rb").read()})
    print(f"== staging a 256 MiB build (patch {patch} bytes, compressed {xz} bytes): peak RSS and output rate, "
          f"{repeat} runs each, median")
    for way, installed in (("patch", paths["old"]), ("compressed download", None)):
        runs = []
        for _ in range(repeat):
            said, seconds, rss = client.stage(installed)
            assert fetched_line(said)[1] == way, said
            runs.append((seconds, rss))
        seconds = sorted(r[0] for r in runs)[len(runs) // 2]
        rss = sorted(r[1] for r in runs)[len(runs) // 2]
        print(f"{way:20} peak RSS {rss / 1024:6.1f} MiB   whole run {seconds:6.2f} s   "
              f"{size / MIB / seconds:6.1f} MiB/s of build staged (digest, flush and move included)")
    xz_alone = sorted(timed(["xz", "-dc", paths["xz"]], None, subprocess.DEVNULL)[0] for _ in range(repeat))[repeat // 2]
    print(f"{'xz -dc alone':20} {size / MIB / xz_alone:6.1f} MiB/s of output (the decoder's own rate on this machine now)")
    runs = [client.up_to_date() for _ in range(repeat)]
    curl = [timed(["curl", "-s", "-S", "--fail", "--cacert", os.path.join(os.environ["KORVIX_TEST_PKI"], "ca.pem"),
                   f"{client.server.base_url}/linux-version.txt"], None, subprocess.DEVNULL) for _ in range(repeat)]
    print(f"up-to-date run (signed manifest): peak RSS {sorted(r[1] for r in runs)[repeat // 2] / 1024:.1f} MiB; "
          f"curl -s of the manifest: {sorted(r[1] for r in curl)[repeat // 2] / 1024:.1f} MiB")


def memory_against_curl(server, work, updaters, repeat):
    """Peak RSS of a full download of a 16 MiB build and of an up-to-date run, for each updater,
    beside curl -o and curl -s."""
    build = os.urandom(16 * MIB)
    ca = os.path.join(os.environ["KORVIX_TEST_PKI"], "ca.pem")
    print("== peak RSS (MiB, median): staging a 16 MiB build in full, an up-to-date run")
    for name, updater in updaters:
        client = Client(server, work, updater)
        client.publish(build, {}, {})
        staged = sorted(client.stage(None)[2] for _ in range(repeat))[repeat // 2]
        current = sorted(client.up_to_date()[1] for _ in range(repeat))[repeat // 2]
        print(f"{name:28} staging {staged / 1024:5.1f}   up to date {current / 1024:5.1f}")
    curl_o = sorted(timed(["curl", "-s", "-S", "--fail", "--cacert", ca, "-o", os.path.join(work, "curl.out"),
                           f"{server.base_url}/Korvix.lin"], None, subprocess.DEVNULL)[1] for _ in range(repeat))[repeat // 2]
    curl_s = sorted(timed(["curl", "-s", "-S", "--fail", "--cacert", ca, f"{server.base_url}/linux-version.txt"], None,
                          subprocess.DEVNULL)[1] for _ in range(repeat))[repeat // 2]
    print(f"{'curl':28} -o      {curl_o / 1024:5.1f}   -s         {curl_s / 1024:5.1f}")


REAL = os.environ.get("KORVIX_REAL_BUILDS", os.path.join(TOP, "..", "shared", "real-builds"))


def main():
    global REAL
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--skip-large", action="store_true")
    parser.add_argument("--real-builds", default=REAL)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--before", help="another build of the signed test updater, whose memory is shown beside this one's")
    args = parser.parse_args()
    REAL = args.real_builds
    work = tempfile.mkdtemp(prefix="bench-patches-")
    os.chmod(work, 0o755)
    server = srv.TestServer(int(os.environ["KORVIX_TEST_PORT"]), os.environ["KORVIX_TEST_PKI"])
    server.start()
    try:
        client = Client(server, work)
        real_releases(client, REAL, work)
        memory_against_curl(server, work, ([("before (--before)", args.before)] if args.before else []) +
                            [("this updater", None)], args.repeat)
        if not args.skip_large:
            large_runs(client, work, args.repeat)
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
