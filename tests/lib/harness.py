"""What every end-to-end test shares: the updater under test, a workspace of its own per test
(see workspace.py for the safety rules), and the HTTPS test server."""
import hashlib
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import lines
import server as srv
from pki import reachable_by_everyone
from signing import KEYS
from workspace import Workspace

UPDATER = os.environ.get("KORVIX_UPDATER", "")
# The updater with the platform check and the metered wait, both on by default, switched off.
UNCHECKED_UPDATER = os.environ.get("KORVIX_UPDATER_UNCHECKED", "")
# The updater that checks signatures, with the test keys "first" and "second" built in.
SIGNED_UPDATER = os.environ.get("KORVIX_UPDATER_SIGNED", "")
NO_FLOCK = os.environ.get("KORVIX_NO_FLOCK", "")
PORT = int(os.environ.get("KORVIX_TEST_PORT", "27443"))
PKI = os.environ.get("KORVIX_TEST_PKI", "")
TIMEOUT = int(os.environ.get("KORVIX_TEST_TIMEOUT", "2"))
# The workspaces' parent: some cases run the updater in one as user nobody, who must reach it.
WORKSPACES = None if reachable_by_everyone(tempfile.gettempdir()) else "/tmp"

# Files and folders the tests make are read by other users (the web servers' workers, user
# nobody): they get the common modes whatever the umask of the shell that started the tests.
os.umask(0o022)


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
    updater_binary = UPDATER  # a suite may run another build of the updater

    @classmethod
    def setUpClass(cls):
        if not UPDATER or not PKI:
            raise unittest.SkipTest("KORVIX_UPDATER and KORVIX_TEST_PKI are set by ctest")
        if UpdaterTest.server is None:
            UpdaterTest.server = srv.TestServer(PORT, PKI)
            UpdaterTest.server.start()

    def setUp(self):
        self.server.reset()
        self.workspace = Workspace(self.updater_binary, "updater-e2e-", parent=WORKSPACES)
        self.addCleanup(self.workspace.remove)
        self.root, self.local, self.home = self.workspace.root, self.workspace.local, self.workspace.home
        self.fake, self.fake_log, self.updater = self.workspace.fake, self.workspace.fake_log, self.workspace.updater

    def use_updater(self, binary):
        """Puts another build of the updater in the local folder, in place of the suite's."""
        if not binary:
            self.skipTest("the updater builds are named by ctest")
        shutil.copy2(binary, self.updater)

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
        return self.workspace.path(name)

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
        self.workspace.set_processes(pids, status, alive)

    def fake_calls(self):
        return self.workspace.calls()

    # Running
    def environment(self, path=None, extra=None):
        return self.workspace.environment(path, extra)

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
        return lines.versions(local, remote)

    def download_line(self, version):
        return lines.download(version, self.server.base_url)

    def staged_lines(self, version, local="4.7"):
        return lines.staged(version, local, self.server.base_url)

    def install_lines(self):
        return lines.installed(self.path("final"), self.path("app"), self.path("done"))

    def assertLines(self, result, expected, rc=0):
        self.assertEqual(result.lines, expected, repr(result))
        self.assertEqual(result.rc, rc, repr(result))

    def assertLinesStartWith(self, result, expected):
        """The run's lines, where an expected line that ends in ": " is the start of its line (a
        failure's description follows), and status 0."""
        self.assertEqual(len(result.lines), len(expected), repr(result))
        for line, want in zip(result.lines, expected):
            if want.endswith(": "):
                self.assertTrue(line.startswith(want), repr(result))
            else:
                self.assertEqual(line, want, repr(result))
        self.assertEqual(result.rc, 0, repr(result))

    def assertStaged(self, build, version):
        self.assertEqual(self.read(self.path("final")), build)
        self.assertFalse(self.exists("tmp"))
        self.assertEqual(self.read(self.path("version")), (version + "\n").encode())


class SignedUpdaterTest(UpdaterTest):
    """Cases of the updater that checks signatures, each from an install of version 4.7."""
    updater_binary = SIGNED_UPDATER

    def setUp(self):
        if not SIGNED_UPDATER or not KEYS:
            self.skipTest("KORVIX_UPDATER_SIGNED and KORVIX_TEST_KEYS are set by ctest")
        super().setUp()
        self.set_local_version("4.7\n")


def small_tmpfs(test, folder, size, mode=None, cleanup=None):
    """Mounts a tmpfs of `size` bytes on `folder` (made if missing) for one case: a full disk.
    Unmounted by `cleanup` (the case's own cleanups unless given); the case is skipped where no
    tmpfs can be mounted (not root, no mount)."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        test.skipTest("a small tmpfs takes root")
    os.makedirs(folder, exist_ok=True)
    options = f"size={size}" + (f",mode={mode:o}" if mode is not None else "")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder], capture_output=True,
                             text=True, timeout=30)
    if mounted.returncode != 0:
        test.skipTest(f"cannot mount a tmpfs: {mounted.stderr.strip()}")
    (cleanup or test.addCleanup)(lambda: subprocess.run(["umount", folder], check=True, timeout=30))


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
