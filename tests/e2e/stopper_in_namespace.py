"""Runs inside a PID namespace of its own (as its init): starts stand-in application processes of
the kinds named (polite; stubborn, which ignores the termination request; other, a polite one of
user nobody, which takes root), then RUNS times leaves a build pending and runs the updater with
the real pgrep, kill and ps. Prints what it saw as JSON for the test outside.

Usage: stopper_in_namespace.py UPDATER FOLDER RUNS KIND...
"""
import json
import os
import shutil
import subprocess
import sys
import threading
import time

DUMMY = "import signal, sys, time\nif sys.argv[2] == 'stubborn': signal.signal(signal.SIGTERM, signal.SIG_IGN)\nprint('ready', flush=True)\ntime.sleep(60)\n"


def as_nobody():
    os.setgid(65534)
    os.setuid(65534)


def main():
    updater, folder, runs, kinds = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    local = os.path.join(folder, "app")
    home = os.path.join(folder, "home")
    os.makedirs(os.path.join(local, "updates"))
    os.makedirs(home)
    shutil.copy2(updater, os.path.join(local, "korvix_updater"))

    dummies = {}
    for kind in kinds:
        # The system's python for user nobody, who may not reach the caller's.
        python = "/usr/bin/python3" if kind == "other" else sys.executable
        p = subprocess.Popen([python, "-c", DUMMY, "Korvix-stand-in", kind], stdout=subprocess.PIPE,
                             preexec_fn=as_nobody if kind == "other" else None)
        p.stdout.readline()  # its signal handling is in place
        dummies[kind] = p
        # As the namespace's init this process must reap its children at once, or ps would still
        # list an ended stand-in.
        threading.Thread(target=p.wait, daemon=True).start()

    outputs = []
    for number in range(runs):
        with open(os.path.join(local, "updates", "Korvix.lin"), "wb") as f:
            f.write(b"new build %d" % (number + 1))
        run = subprocess.run([os.path.join(local, "korvix_updater")], capture_output=True, timeout=60,
                             env={"HOME": home, "PATH": "/usr/bin:/bin", "LC_ALL": "C"})
        outputs.append(run.stdout.decode())
        time.sleep(0.2)
    report = {
        "pids": {kind: p.pid for kind, p in dummies.items()},
        "ended": {kind: p.poll() is not None for kind, p in dummies.items()},
        "signals": {kind: p.returncode for kind, p in dummies.items()},
        "stdout": outputs[0],
        "outputs": outputs,
        "stderr": run.stderr.decode(),
        "rc": run.returncode,
        "installed": open(os.path.join(home, ".korvix", "Korvix"), "rb").read().decode(),
    }
    for p in dummies.values():
        if p.poll() is None:
            p.kill()
    print(json.dumps(report))


if __name__ == "__main__":
    main()
