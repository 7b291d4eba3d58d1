"""Mounting the durable test file system (durable_fs.py) for one run, and whether it can be."""
import json
import os
import queue
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# fusepy comes from Debian's python3-fusepy, which belongs to Debian's Python.
FUSE_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

def unavailable():
    """Why the file system cannot be mounted here, or None when it can."""
    if os.geteuid() != 0:
        return "mounting the test file system needs root (FUSE as an ordinary user is not set up here)"
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing: FUSE is not available on this machine"
    done = subprocess.run([FUSE_PYTHON, "-c", "import sys; sys.path.append('/usr/lib/python3/dist-packages'); "
                           "import fusepy"], capture_output=True)
    if done.returncode != 0:
        return "fusepy is missing (Debian package python3-fusepy)"
    return None

class DurableMount:
    """The durable file system over `mountpoint`, passing through to `backing`."""

    def __init__(self, backing, mountpoint, cut_at=None, faults=()):
        self.mountpoint = mountpoint
        argv = [FUSE_PYTHON, os.path.join(HERE, "durable_fs.py"), backing, mountpoint]
        if cut_at is not None:
            argv += ["--cut-at", str(cut_at)]
        for fault in faults:

            argv += ["--fault", json.dumps(fault)]
        # Its complaints go to a log beside the mount point, never into a pipe that could fill up.
        self.log = mountpoint.rstrip("/") + ".log"
        with open(self.log, "a") as log:
            self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 20
        while not os.path.ismount(mountpoint):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.process.kill()
                with open(self.log) as log:
                    raise RuntimeError(f"the test file system did not mount: {log.read()[-2000:]}")
            time.sleep(0.02)

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())

    def next_line(self, prefix, timeout):
        """The next line of the file system that starts with `prefix`, or None after `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            try:
                line = self.lines.get(timeout=remaining)
            except queue.Empty:
                return None
            if line.startswith(prefix):
                return line

    def command(self, text, answer, timeout=60):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        line = self.next_line(answer, timeout)
        if line is None:
            raise RuntimeError(f"the test file system did not answer {text!r}")
        return line

    def count(self):
        return int(self.command("count", "ops ").split()[1])

    def finish(self, cut):
        """Cuts the power (the backing folder keeps only the durable state) or not, and unmounts."""
        self.command("cut" if cut else "exit", "done")
        for argv in (["umount", self.mountpoint], ["umount", "-l", self.mountpoint]):
            if subprocess.run(argv, capture_output=True).returncode == 0:
                break
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
        self.process.stdin.close()
        self.process.stdout.close()
