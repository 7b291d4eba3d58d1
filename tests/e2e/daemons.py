"""The servers the tests start as daemons of their own: found where Debian installs them, and nginx
run from a folder that holds its configuration, its pid file and its logs."""
import os
import shutil
import signal
import subprocess
import time


def find(program):
    """The path of `program`: on PATH, else in the folders where Debian installs servers; or None."""
    return shutil.which(program) or next((p for p in (f"/usr/sbin/{program}", f"/usr/bin/{program}") if os.path.exists(p)), None)


def start_nginx(work, config, error_log):
    """Starts nginx from `config`, whose pid file is `work`/nginx.pid, and returns its pid."""
    done = subprocess.run([find("nginx"), "-p", work, "-c", config, "-e", error_log], capture_output=True, text=True,
                          timeout=30)
    if done.returncode != 0:
        raise RuntimeError(f"nginx did not start: {done.stderr}")
    with open(os.path.join(work, "nginx.pid")) as f:
        return int(f.read())


def stop_nginx(work, pid):
    """Stops the nginx that start_nginx started in `work` as `pid`: only while its pid file still
    names it, so that no other process is ever signalled, then waits (10 s at most) until it is gone."""
    pid_file = os.path.join(work, "nginx.pid")
    try:
        with open(pid_file) as f:
            if int(f.read()) != pid:
                return
    except (OSError, ValueError):
        return
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 10
    while os.path.exists(pid_file) and time.monotonic() < deadline:
        time.sleep(0.05)
