"""What a resumable download saves on the benchmark's slowest link (150 ms round trip, 20 Mbit/s,
through bench/relay.py) when the download of a build is cut at half.

Three cases, each from a fresh local folder, with the bytes the server sent counted at the server
and each run timed:
  - without resumable downloads: the run cut at half fails, the next run downloads in full;
  - with them, the next run: the cut run keeps the half (the server answers its resumptions with
    503), the next run fetches only the rest;
  - with them, the same run: the dropped connection is resumed at once.

Usage: resume_saving.py BUILD_FOLDER [--mib M]   (BUILD_FOLDER: a release build with the tests,
whose updaters korvix_updater_e2e and korvix_updater_e2e_resume point at the test port and trust
the test certificate authority, both read from the folder's CMakeCache.txt)
Prints a table; the figures go into the notes by hand. A case in which the build is not staged in
the end stops the benchmark with the updater's last line.
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# Run by hand, not from a script that sets PYTHONPATH: the modules the suites share.
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import harness  # noqa: E402
import server as srv  # noqa: E402
from link_profiles import Relay  # noqa: E402
from lines import FINAL_LINE  # noqa: E402
from workspace import Workspace  # noqa: E402

RTT_MS, MBIT = 150, 20


def test_settings(build):
    """The test port and certificate authority that the build's updaters were configured with."""
    settings = {}
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            name, _, value = line.rstrip("\n").partition("=")
            if name.split(":")[0] in ("KORVIX_TEST_PORT", "KORVIX_TEST_PKI"):
                settings[name.split(":")[0]] = value
    return int(settings["KORVIX_TEST_PORT"]), settings["KORVIX_TEST_PKI"]


def run(workspace):
    started = time.monotonic()
    done = subprocess.run([workspace.updater], capture_output=True, timeout=1800, env=workspace.environment())
    return time.monotonic() - started, done.stdout.decode(errors="replace").splitlines()


def case(updater, server, data, script):
    """Two runs (the first one cut as `script` says); the bytes sent and seconds of each."""
    workspace = Workspace(updater, "updater-resume-bench-")
    try:
        with open(os.path.join(workspace.local, "version.txt"), "w") as f:
            f.write("4.7\n")
        build = srv.Build(data)
        build.script = script
        server.routes["/updates/linux-version.txt"] = srv.text(f"4.8|{harness.sha256(data)}\n")
        server.routes["/updates/Korvix.lin"] = build
        figures = []
        for _ in range(2):
            before = build.sent
            seconds, lines = run(workspace)
            figures.append((build.sent - before, seconds, lines[-1] if lines else ""))
            if lines and lines[-1] == FINAL_LINE:
                break
        return figures
    finally:
        workspace.remove()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--mib", type=int, default=256)
    args = parser.parse_args()
    tests = os.path.join(args.build, "tests")
    port, pki = test_settings(args.build)
    data = os.urandom(args.mib * 1024 * 1024)
    half = len(data) // 2
    server_port = srv.free_ports(1, avoid=port)[0]  # the relay listens on the updaters' port
    server = srv.TestServer(server_port, pki)
    server.start()
    server.keep_alive = True
    relay = Relay(port, server_port, RTT_MS, MBIT)
    try:
        cases = [
            ("without resumable downloads", "korvix_updater_e2e", [("cut", half)]),
            ("resumed by the next run", "korvix_updater_e2e_resume", [("cut", half)] + [("status", 503)] * 4),
            ("resumed in the same run", "korvix_updater_e2e_resume", [("cut", half)]),
        ]
        print(f"{args.mib} MiB build, cut at half, {RTT_MS} ms round trip, {MBIT} Mbit/s")
        print(f"{'case':32} {'MiB sent':>9} {'seconds':>8}  runs")
        for name, updater, script in cases:
            figures = case(os.path.join(tests, updater), server, data, script)
            if not figures[-1][2] == FINAL_LINE:
                raise SystemExit(f"{name}: the build was not staged; the updater's last line: {figures[-1][2]!r}")
            sent = sum(f[0] for f in figures) / (1024 * 1024)
            seconds = sum(f[1] for f in figures)
            runs = ", ".join(f"{f[0] / (1024 * 1024):.1f} MiB in {f[1]:.1f} s" for f in figures)
            print(f"{name:32} {sent:9.1f} {seconds:8.1f}  {runs}", flush=True)
    finally:
        relay.stop()
        server.stop()


if __name__ == "__main__":
    main()
