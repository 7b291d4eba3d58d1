"""What every end-to-end test shares: the updater under test, a folder of its own per test, the
HTTPS test server, and stand-ins for pgrep, kill and ps.

Safety: the updater signals every process whose command line contains the application's name
(capitalised). Each test runs the updater with its own HOME under a temporary folder, and with
stand-in process utilities on PATH unless it runs in a PID namespace of its own, so no test can
reach a process it did not start.
"""
import hashlib
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import server as srv

UPDATER = os.environ.get("KORVIX_UPDATER", "")
NO_FLOCK = os.environ.get("KORVIX_NO_FLOCK", "")
PORT = int(os.environ.get("KORVIX_TEST_PORT", "47443"))
PKI = os.environ.get("KORVIX_TEST_PKI", "")
TIMEOUT = int(os.environ.get("KORVIX_TEST_TIMEOUT", "2"))
PATTERN = "Korvix"
FINAL_LINE = ("Download and verify complete. The updater will copy the file to ~/.korvix on the next run "
              "(or you can run it now to process).")

# Stand-ins that record their arguments. pgrep answers what the test put in pgrep.out (one pid per
# line; "parent" stands for the pid of the updater that runs it) with the status in pgrep.status; ps answers 0 for the pids listed in alive. Only shell
# built-ins are used, since PATH holds nothing else.
FAKE_PGREP = """#!/bin/sh
echo "pgrep $*" >> "$FAKE_LOG"
status=1
[ -f "$FAKE_DIR/pgrep.status" ] && read -r status < "$FAKE_DIR/pgrep.status"
[ -f "$FAKE_DIR/pgrep.out" ] && while IFS= read -r line; do [ "$line" = parent ] && line=$PPID; echo "$line"; done < "$FAKE_DIR/pgrep.out"
exit "$status"
"""
FAKE_KILL = """#!/bin/sh
echo "kill $*" >> "$FAKE_LOG"
exit 0
"""
FAKE_PS = """#!/bin/sh
echo "ps $*" >> "$FAKE_LOG"
while read -r pid; do [ "$pid" = "$2" ] && echo "  PID TTY          TIME CMD" && exit 0; done < "$FAKE_DIR/alive"
exit 1
"""


def install_fakes(folder):
    """Puts the stand-in pgrep, kill and ps into `folder`; pgrep finds nothing until told otherwise."""
    for name, script in (("pgrep", FAKE_PGREP), ("kill", FAKE_KILL), ("ps", FAKE_PS)):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(script)
        os.chmod(path, 0o755)
    with open(os.path.join(folder, "alive"), "w"):
        pass


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Result:
    def __init__(self, completed):
        self.rc = completed.returncode
        self.out = completed.stdout.decode("utf-8", "surrogateescape")
        self.err = completed.stderr.decode("utf-8", "surrogateescape")
        self.lines = self.out.split("\n")[:-1] if self.out.endswith("\n") else self.out.split("\n")

    def __repr__(self):
        return f"rc={self.rc}\nstdout:\n{self.out}\nstderr:\n{self.err}"


class UpdaterTest(unittest.TestCase):
    server = None

    @classmethod
    def setUpClass(cls):
        if not UPDATER or not PKI:
            raise unittest.SkipTest("KORVIX_UPDATER and KORVIX_TEST_PKI are set by ctest")
        if UpdaterTest.server is None:
            UpdaterTest.server = srv.TestServer(PORT, PKI)
            UpdaterTest.server.start()

    def setUp(self):
        self.server.reset()
        self.root = tempfile.mkdtemp(prefix="updater-e2e-")
        if PATTERN in self.root:
            self.skipTest("the temporary folder's path contains the process pattern")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.local = os.path.join(self.root, "app")
        self.home = os.path.join(self.root, "home")
        self.fake = os.path.join(self.root, "fakebin")
        for folder in (self.local, self.home, self.fake):
            os.makedirs(folder)
        self.updater = os.path.join(self.local, "korvix_updater")
        shutil.copy2(UPDATER, self.updater)
        install_fakes(self.fake)
        self.fake_log = os.path.join(self.root, "calls.log")

    def reset_local(self):
        """Back to a fresh local folder and home, for the next case of a table."""
        self.server.reset()
        for name in ("updates", "version"):
            path = self.path(name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.unlink(path)
        shutil.rmtree(os.path.join(self.home, ".korvix"), ignore_errors=True)
        if os.path.exists(self.fake_log):
            os.unlink(self.fake_log)
        self.fake_pgrep([])

    # Files
    @staticmethod
    def write(path, data, mode=None):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        if mode is not None:
            os.chmod(path, mode)

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    def path(self, name):
        return {
            "version": os.path.join(self.local, "version.txt"),
            "updates": os.path.join(self.local, "updates"),
            "tmp": os.path.join(self.local, "updates", "Korvix.lin.tmp"),
            "final": os.path.join(self.local, "updates", "Korvix.lin"),
            "done": os.path.join(self.local, "updates", "Korvix.done"),
            "app": os.path.join(self.home, ".korvix", "Korvix"),
        }[name]

    def exists(self, name):
        return os.path.lexists(self.path(name))

    def set_local_version(self, data):
        self.write(self.path("version"), data)

    # Server
    def publish(self, version, build, digest=None, build_reply=None):
        """Puts a manifest and a build on the test server."""
        digest = sha256(build) if digest is None else digest
        self.server.routes["/updates/linux-version.txt"] = srv.text(f"{version}|{digest}\n")
        self.server.routes["/updates/Korvix.lin"] = build_reply or srv.reply(200, build, content_type="application/octet-stream")

    def manifest(self, handler):
        self.server.routes["/updates/linux-version.txt"] = handler

    # Process stand-ins
    def fake_pgrep(self, pids, status=None, alive=()):
        self.write(os.path.join(self.fake, "pgrep.out"), "".join(f"{p}\n" for p in pids))
        self.write(os.path.join(self.fake, "pgrep.status"), str(status if status is not None else (0 if pids else 1)))
        self.write(os.path.join(self.fake, "alive"), "".join(f"{p}\n" for p in alive))

    def fake_calls(self):
        if not os.path.exists(self.fake_log):
            return []
        with open(self.fake_log) as f:
            return f.read().splitlines()

    # Running
    def environment(self, path=None, extra=None):
        env = {k: v for k, v in os.environ.items() if k.startswith(("ASAN_", "UBSAN_", "LSAN_"))}
        env.update({"HOME": self.home, "PATH": path if path is not None else self.fake, "LC_ALL": "C",
                    "FAKE_LOG": self.fake_log, "FAKE_DIR": self.fake})
        env.update(extra or {})
        return env

    def without_locks(self, error="ENOLCK"):
        """Environment in which flock fails with `error`, as on a network file system."""
        asan = os.environ.get("ASAN_OPTIONS", "")
        # The interposer comes ahead of the sanitizer's runtime in the list of loaded libraries.
        return {"LD_PRELOAD": NO_FLOCK, "FLOCK_ERRNO": error,
                "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}

    def run_updater(self, path=None, extra_env=None, timeout=120, preexec=None, argv=None, env=None):
        completed = subprocess.run(argv or [self.updater], cwd=self.root, capture_output=True, timeout=timeout,
                                   env=env or self.environment(path, extra_env), preexec_fn=preexec)
        return Result(completed)

    # Expected lines
    def versions_line(self, local, remote):
        return f"Local version: {local}  Remote version: {remote}"

    def download_line(self, version):
        return f"New version available: {version}. Downloading from {self.server.base_url}/Korvix.lin ..."

    def install_lines(self):
        return [f"Copied {self.path('final')} -> {self.path('app')}",
                f"Set execute permission for {self.path('app')}",
                f"Renamed {self.path('final')} -> {self.path('done')}"]

    def assertLines(self, result, expected, rc=0):
        self.assertEqual(result.lines, expected, repr(result))
        self.assertEqual(result.rc, rc, repr(result))

    def assertStaged(self, build, version):
        self.assertEqual(self.read(self.path("final")), build)
        self.assertFalse(self.exists("tmp"))
        self.assertEqual(self.read(self.path("version")), (version + "\n").encode())


def can_drop_privileges():
    """The cases run as user nobody switch user in the child before it starts: that takes root."""
    return os.geteuid() == 0


def as_nobody_preexec():
    """Runs the child as the unprivileged user nobody (for cases that only bite an ordinary user)."""
    def preexec():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
    return preexec


def open_up(path):
    """Makes a test folder tree writable for an unprivileged user."""
    for folder, dirs, files in os.walk(path):
        os.chmod(folder, 0o777)
        for name in files:
            p = os.path.join(folder, name)
            os.chmod(p, stat.S_IMODE(os.stat(p).st_mode) | 0o666)
