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


def write_nginx_config(work, http, connections=64):
    """Writes `work`/nginx.conf: one worker whose pid file (nginx.pid), error log (error.log) and
    temporary folders (tmp/) are all in `work`, and `http` (the servers, their logs and anything
    else of the http block) as its http block."""
    temporary = os.path.join(work, "tmp")
    os.makedirs(temporary, exist_ok=True)
    paths = " ".join(f"{kind}_temp_path {temporary}/{kind};" for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(os.path.join(work, "nginx.conf"), "w") as f:
        f.write(f"""worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections {connections}; }}
http {{
  {paths}
{http}
}}
""")


def start_nginx(work):
    """Starts nginx from the configuration that write_nginx_config wrote in `work` and returns its pid."""
    done = subprocess.run([find("nginx"), "-p", work, "-c", os.path.join(work, "nginx.conf"), "-e",
                           os.path.join(work, "error.log")], capture_output=True, text=True, timeout=30)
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
