"""Runs inside a PID namespace of its own (as its init): starts two stand-in application processes,
one of which ignores the termination request, leaves a build pending and runs the updater with the
real pgrep, kill and ps. Prints what it saw as JSON for the test outside.

Usage: stopper_in_namespace.py UPDATER FOLDER
"""
import json
import os
import shutil
import subprocess
import sys
import threading
import time

DUMMY = "import signal, sys, time\nif sys.argv[2] == 'stubborn': signal.signal(signal.SIGTERM, signal.SIG_IGN)\nprint('ready', flush=True)\ntime.sleep(60)\n"


def main():
    updater, folder = sys.argv[1], sys.argv[2]
    local = os.path.join(folder, "app")
    home = os.path.join(folder, "home")
    os.makedirs(os.path.join(local, "updates"))
    os.makedirs(home)
    shutil.copy2(updater, os.path.join(local, "korvix_updater"))
    with open(os.path.join(local, "updates", "Korvix.lin"), "wb") as f:
        f.write(b"new build")

    dummies = {}
    for kind in ("polite", "stubborn"):
        p = subprocess.Popen([sys.executable, "-c", DUMMY, "Korvix-stand-in", kind], stdout=subprocess.PIPE)
        p.stdout.readline()  # its signal handling is in place
        dummies[kind] = p
        # As the namespace's init this process must reap its children at once, or ps would still
        # list an ended stand-in.
        threading.Thread(target=p.wait, daemon=True).start()

    run = subprocess.run([os.path.join(local, "korvix_updater")], capture_output=True, timeout=60,
                         env={"HOME": home, "PATH": "/usr/bin:/bin", "LC_ALL": "C"})
    time.sleep(0.2)
    report = {
        "pids": {kind: p.pid for kind, p in dummies.items()},
        "ended": {kind: p.poll() is not None for kind, p in dummies.items()},
        "signals": {kind: p.returncode for kind, p in dummies.items()},
        "stdout": run.stdout.decode(),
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
