"""The release archive as a user gets it: made by cmake/release_archive.cmake from an updater that
reads its certificate authority beside itself (./ca.pem), unpacked and installed by its install.sh
as an ordinary user (user nobody when the tests run as root) with a home folder of mode 0700,
against the loopback test server. install.sh finds only the tools it needs on PATH, the stand-ins
for pgrep, kill and ps, and a stand-in systemctl that records its calls (a user manager that
answers, or one that does not); the real systemd-analyze checks the units it installs."""
import io
import os
import pwd
import shutil
import subprocess
import tarfile
import tempfile
import time
import unittest

import lines
import server as srv
from harness import (PKI, WORKSPACES, Result, UpdaterTest, as_nobody_preexec, can_drop_privileges, sha256)
from signing import KEYS, comment, sign

ARCHIVE_UPDATER = os.environ.get("KORVIX_UPDATER_ARCHIVE", "")
NEXT_UPDATER = os.environ.get("KORVIX_UPDATER_ARCHIVE_NEXT", "")
SOURCE = os.environ.get("KORVIX_SOURCE_DIR", "")
CMAKE = os.environ.get("KORVIX_CMAKE", "cmake")
# Signed, in versions 1 and 2, reading ./ca.pem too: an update of itself.
BESIDE_V1 = os.environ.get("KORVIX_UPDATER_BESIDE_V1", "")
BESIDE_V2 = os.environ.get("KORVIX_UPDATER_BESIDE_V2", "")
PUBLISH_ARCHIVE = os.path.join(os.environ.get("KORVIX_PUBLISHER", ""), "publish-archive")
ARCH = os.uname().machine
VERSIONS = ("1.0.0", "1.1.0")
BUILD = b"korvix build 5.0, not an ELF file: the platform check lets it through " * 64
# What install.sh runs (and the shell), besides the shell's built-ins.
TOOLS = ("awk", "cat", "chmod", "cp", "cut", "dirname", "grep", "id", "mkdir", "mv", "rm", "rmdir", "sed", "sh", "sort", "tr")
# A systemctl whose user manager answers (status 0) or not (systemctl.status holds 1).
FAKE_SYSTEMCTL = """#!/bin/sh
echo "systemctl $*" >> "$FAKE_LOG"
status=0
[ -f "$FAKE_DIR/systemctl.status" ] && read -r status < "$FAKE_DIR/systemctl.status"
[ "$status" = 0 ] || echo "Failed to connect to bus: No medium found" >&2
exit "$status"
"""
# An mv that, once it has renamed the new updater into place, kills install.sh and its subshells
# (each with install.sh's command line; SIGKILL: no trap runs), as a power cut in the middle of an upgrade would.
KILLING_MV = """#!/bin/sh
{mv} "$@" || exit
case $4 in */korvix_updater) ;; *) exit 0 ;; esac
pid=$PPID
pids=''
while grep -q install.sh "/proc/$pid/cmdline"; do
  pids="$pids $pid"
  pid=$(awk '{{ print $4 }}' "/proc/$pid/stat")
done
kill -9 $pids
"""
TIMER_ENABLED = "systemctl --user enable --now korvix-updater.timer"
TIMER_DISABLED = "systemctl --user disable --now korvix-updater.timer"


def tree(folder):
    """Every path below `folder`, relative to it."""
    found = set()
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(top, name), folder))
    return found


class ArchiveTest(UpdaterTest):
    updater_binary = ARCHIVE_UPDATER
    archives = {}

    @classmethod
    def setUpClass(cls):
        if not ARCHIVE_UPDATER or not NEXT_UPDATER or not SOURCE:
            raise unittest.SkipTest("KORVIX_UPDATER_ARCHIVE, KORVIX_UPDATER_ARCHIVE_NEXT and KORVIX_SOURCE_DIR are set by ctest")
        super().setUpClass()
        cls.dist = tempfile.mkdtemp(prefix="archives-", dir=WORKSPACES)
        os.chmod(cls.dist, 0o755)
        for version, binary in zip(VERSIONS, (ARCHIVE_UPDATER, NEXT_UPDATER)):
            made = subprocess.run([CMAKE, f"-DUPDATER={binary}", f"-DVERSION={version}", f"-DARCH={ARCH}",
                                   "-DCA_BUNDLE=./ca.pem", f"-DCA_FILE={os.path.join(PKI, 'ca.pem')}",
                                   f"-DOUTPUT_DIR={cls.dist}", "-P", os.path.join(SOURCE, "cmake", "release_archive.cmake")],
                                  capture_output=True, text=True, timeout=120)
            if made.returncode != 0:
                raise RuntimeError(f"the release archive was not made:\n{made.stdout}{made.stderr}")
            cls.archives[version] = os.path.join(cls.dist, f"korvix_updater-{version}-linux-{ARCH}.tar.gz")

    @staticmethod
    def make_archive(output, ca_bundle, ca_file="", updater=ARCHIVE_UPDATER, version="1.0.0"):
        return subprocess.run([CMAKE, f"-DUPDATER={updater}", f"-DVERSION={version}", f"-DARCH={ARCH}",
                               f"-DCA_BUNDLE={ca_bundle}", f"-DCA_FILE={ca_file}", f"-DOUTPUT_DIR={output}",
                               "-P", os.path.join(SOURCE, "cmake", "release_archive.cmake")],
                              capture_output=True, text=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dist, ignore_errors=True)

    def setUp(self):
        super().setUp()
        os.chmod(self.root, 0o755)
        if can_drop_privileges():
            self.uid, self.gid, self.preexec = 65534, 65534, as_nobody_preexec()
        else:
            self.uid, self.gid, self.preexec = os.getuid(), os.getgid(), None
        self.user = pwd.getpwuid(self.uid).pw_name
        self.tools = os.path.join(self.root, "tools")
        os.makedirs(self.tools)
        for name in TOOLS:
            os.symlink(shutil.which(name), os.path.join(self.tools, name))
        self.write(os.path.join(self.fake, "systemctl"), FAKE_SYSTEMCTL, 0o755)
        self.write(self.fake_log, "", 0o666)
        self.use_home(self.home)
        self.publish("5.0", BUILD)

    def use_home(self, home):
        """The user's home folder, of mode 0700, empty."""
        os.makedirs(home, exist_ok=True)
        os.chown(home, self.uid, self.gid)
        os.chmod(home, 0o700)
        self.home = home
        self.prefix = os.path.join(home, ".local/lib/korvix_updater")
        self.units = os.path.join(home, ".config/systemd/user")

    def unpack(self, version, where="unpacked"):
        """The archive of `version` unpacked under the workspace: the folder that holds install.sh."""
        folder = os.path.join(self.root, where)
        with tarfile.open(self.archives[version]) as archive:
            archive.extractall(folder, filter="tar")
        return os.path.join(folder, f"korvix_updater-{version}-linux-{ARCH}")

    def install_sh(self, folder, *options, systemctl=True):
        """Runs `sh install.sh OPTIONS` from the unpacked `folder` as the ordinary user."""
        path = [self.fake, self.tools]
        if not systemctl:
            os.rename(os.path.join(self.fake, "systemctl"), os.path.join(self.root, "systemctl.away"))
            self.addCleanup(os.rename, os.path.join(self.root, "systemctl.away"), os.path.join(self.fake, "systemctl"))
        env = self.environment(path=":".join(path), extra={"HOME": self.home})
        completed = subprocess.run(["/bin/sh", os.path.join(folder, "install.sh"), *options], cwd=self.root,
                                   capture_output=True, timeout=120, env=env, preexec_fn=self.preexec)
        return Result(completed)

    def run_lines(self, prefix, first_install=True):
        """The lines of install.sh's two runs of the updater, from the first install of build 5.0."""
        final = os.path.join(prefix, "updates", "Korvix.lin")
        app = os.path.join(self.home, ".korvix", "Korvix")
        done = os.path.join(prefix, "updates", "Korvix.done")
        if not first_install:
            up_to_date = [lines.NOTHING_PENDING, lines.versions("5.0", "5.0"), lines.UP_TO_DATE]
            return up_to_date + up_to_date
        return ([lines.INSTALL_SH_RUNS] + lines.staged("5.0", "0.0.0", self.server.base_url) +
                [lines.NOT_RUNNING] + lines.installed(final, app, done) +
                [lines.versions("5.0", "5.0"), lines.UP_TO_DATE])

    def installed_lines(self, version, prefix=None, units=None):
        prefix = prefix or self.prefix
        return [lines.install_sh_installed(version, prefix, units or self.units), lines.install_sh_enabled(),
                lines.install_sh_linger(self.user)] + self.run_lines(prefix)

    def assertInstalled(self, version, prefix=None, units=None):
        prefix, units = prefix or self.prefix, units or self.units
        binary = ARCHIVE_UPDATER if version == VERSIONS[0] else NEXT_UPDATER
        self.assertEqual(self.read(os.path.join(prefix, "korvix_updater")), self.read(binary))
        self.assertEqual(self.read(os.path.join(prefix, "ca.pem")), self.read(os.path.join(PKI, "ca.pem")))
        self.assertTrue(os.path.isfile(os.path.join(prefix, "share/man/man1/korvix_updater.1")))
        exec_path = f"{prefix}/korvix_updater".replace("%", "%%")
        self.assertIn(f'ExecStart="{exec_path}"',
                      self.read(os.path.join(units, "korvix-updater.service")).decode().split("\n"))
        self.assertTrue(os.path.isfile(os.path.join(units, "korvix-updater.timer")))
        self.assertEqual(self.read(os.path.join(self.home, ".korvix", "Korvix")), BUILD)
        self.assertEqual([p for p in tree(self.home) if ".install-" in p], [])
        for path in tree(self.home):
            self.assertEqual(os.lstat(os.path.join(self.home, path)).st_uid, self.uid, path)

    def assertFailed(self, result):
        """One line on standard error, status 1."""
        self.assertEqual(result.rc, 1, repr(result))
        self.assertEqual(len(result.err.split("\n")), 2, repr(result))
        self.assertTrue(result.err.startswith(lines.INSTALL_SH_FAILED), repr(result))

    # The table of cases.
    def test_install_then_upgrade_then_uninstall_or_purge(self):
        for purge in (False, True):
            with self.subTest(purge=purge):
                self.use_home(os.path.join(self.root, f"home-{purge}"))
                before = tree(self.home)
                first = self.unpack(VERSIONS[0], f"first-{purge}")
                result = self.install_sh(first)
                self.assertEqual((result.rc, result.err), (0, ""), repr(result))
                self.assertEqual(result.lines, self.installed_lines(VERSIONS[0]), repr(result))
                self.assertInstalled(VERSIONS[0])
                self.assertIn(TIMER_ENABLED, self.fake_calls())
                seed = os.path.join(self.prefix, "rollout-seed")
                self.write(seed, "kept\n")
                os.chown(seed, self.uid, self.gid)
                records = {name: self.read(os.path.join(self.prefix, name)) for name in ("version.txt", "rollout-seed")}

                # A newer archive replaces the updater in place and keeps the records.
                updater = os.path.join(self.prefix, "korvix_updater")
                old_inode = os.stat(updater).st_ino
                second = self.unpack(VERSIONS[1], f"second-{purge}")
                result = self.install_sh(second)
                self.assertEqual((result.rc, result.err), (0, ""), repr(result))
                self.assertEqual(result.lines, [lines.install_sh_upgraded(VERSIONS[1], self.prefix),
                                                lines.install_sh_enabled(), lines.install_sh_linger(self.user),
                                                lines.INSTALL_SH_RUNS] + self.run_lines(self.prefix, False), repr(result))
                self.assertInstalled(VERSIONS[1])
                self.assertNotEqual(os.stat(updater).st_ino, old_inode, "the new updater is renamed into place")
                for name, data in records.items():
                    self.assertEqual(self.read(os.path.join(self.prefix, name)), data, name)

                # A scratch folder that a run killed while a build of the updater qualified left.
                scratch = os.path.join(self.prefix, ".korvix_updater.qualifying-Ab12Cd")
                os.makedirs(scratch)
                self.write(os.path.join(scratch, "korvix_updater"), b"")
                for path in (scratch, os.path.join(scratch, "korvix_updater")):
                    os.chown(path, self.uid, self.gid)
                options = ["--purge"] if purge else ["--uninstall"]
                result = self.install_sh(second, *options)
                self.assertEqual((result.rc, result.err), (0, ""), repr(result))
                self.assertEqual(result.lines, [lines.install_sh_removed(self.prefix, purge)], repr(result))
                self.assertIn(TIMER_DISABLED, self.fake_calls())
                left = tree(self.home) - before
                if purge:
                    self.assertEqual(left, set())
                else:
                    # Only what the updater wrote: its records and the application.
                    prefix = os.path.relpath(self.prefix, self.home)
                    made_by_updater = {".korvix", ".korvix/Korvix", prefix, os.path.dirname(prefix), ".local"}
                    made_by_updater |= {os.path.join(prefix, name) for name in ("version.txt", "rollout-seed",
                                                                                "korvix_updater.prom", "updates",
                                                                                "updates/Korvix.done",
                                                                                os.path.basename(scratch),
                                                                                os.path.basename(scratch) + "/korvix_updater")}
                    self.assertEqual(left - made_by_updater, set())
                    self.assertFalse(os.path.exists(self.units))
                    # --purge afterwards removes what is left.
                    result = self.install_sh(second, "--purge")
                    self.assertEqual((result.rc, result.err), (0, ""), repr(result))
                    self.assertEqual(tree(self.home) - before - {".local", ".local/lib"}, set())

    def test_without_a_user_manager_or_systemctl_the_commands_are_printed(self):
        for systemctl in (True, False):
            with self.subTest(systemctl=systemctl):
                self.use_home(os.path.join(self.root, f"home-{systemctl}"))
                self.write(os.path.join(self.fake, "systemctl.status"), "1\n")
                result = self.install_sh(self.unpack(VERSIONS[0], f"unpacked-{systemctl}"), systemctl=systemctl)
                self.assertEqual((result.rc, result.err), (0, ""), repr(result))
                self.assertEqual(result.lines, [lines.install_sh_installed(VERSIONS[0], self.prefix, self.units)] +
                                 lines.install_sh_no_manager() + [lines.install_sh_linger(self.user)] +
                                 self.run_lines(self.prefix), repr(result))
                self.assertInstalled(VERSIONS[0])
                self.assertNotIn(TIMER_ENABLED, self.fake_calls())

    def test_paths_with_blanks(self):
        self.use_home(os.path.join(self.root, "home with blanks"))
        prefix = os.path.join(self.home, "my tools", "korvix updater")
        folder = self.unpack(VERSIONS[0], "un packed")
        before = tree(self.home)
        result = self.install_sh(folder, "--prefix", prefix)
        self.assertEqual((result.rc, result.err), (0, ""), repr(result))
        self.assertEqual(result.lines, self.installed_lines(VERSIONS[0], prefix), repr(result))
        self.assertInstalled(VERSIONS[0], prefix)
        result = self.install_sh(folder, f"--prefix={prefix}", "--purge")
        self.assertEqual(result.lines, [lines.install_sh_removed(prefix, True)], repr(result))
        self.assertEqual(tree(self.home), before)

    def test_a_failed_install_leaves_the_previous_one_working(self):
        result = self.install_sh(self.unpack(VERSIONS[0], "first"))
        self.assertEqual(result.rc, 0, repr(result))
        self.assertEqual(self.read(os.path.join(self.home, ".korvix", "Korvix")), BUILD)
        second = self.unpack(VERSIONS[1], "second")
        # An archive of the next version whose updater does not run on this machine.
        broken = os.path.join(self.root, "broken")
        self.write(os.path.join(broken, "korvix_updater"), b"\x7fELF\x02\x01\x01 of another machine", 0o755)
        made = self.make_archive(broken, "./ca.pem", os.path.join(PKI, "ca.pem"),
                                 updater=os.path.join(broken, "korvix_updater"), version=VERSIONS[1])
        self.assertEqual(made.returncode, 0, made.stderr)
        with tarfile.open(os.path.join(broken, f"korvix_updater-{VERSIONS[1]}-linux-{ARCH}.tar.gz")) as archive:
            archive.extractall(broken, filter="tar")
        cases = {
            # name: (the folder made read-only, the archive's folder)
            "read-only prefix": (self.prefix, second),
            "read-only units folder": (self.units, second),
            "an updater that does not run here": (None, os.path.join(broken, f"korvix_updater-{VERSIONS[1]}-linux-{ARCH}")),
        }
        for name, (folder, archive) in cases.items():
            with self.subTest(name):
                before = {path: self.read(os.path.join(self.home, path)) for path in tree(self.home)
                          if os.path.isfile(os.path.join(self.home, path))}
                if folder:
                    os.chmod(folder, 0o555)
                try:
                    result = self.install_sh(archive)
                finally:
                    if folder:
                        os.chmod(folder, 0o755)
                self.assertFailed(result)
                self.assertEqual(result.out, "")
                after = {path: self.read(os.path.join(self.home, path)) for path in tree(self.home)
                         if os.path.isfile(os.path.join(self.home, path))}
                self.assertEqual(after, before)
                run = subprocess.run([os.path.join(self.prefix, "korvix_updater")], cwd=self.root, capture_output=True,
                                     timeout=120, env=self.environment(extra={"HOME": self.home}), preexec_fn=self.preexec)
                self.assertEqual(Result(run).lines, [lines.NOTHING_PENDING, lines.versions("5.0", "5.0"),
                                                     lines.UP_TO_DATE], repr(Result(run)))

    def test_nothing_it_did_not_install_is_removed(self):
        """installed-files.txt is the user's to edit: what it names outside what install.sh installs
        stays, and so does a folder never installed in that holds files by the records' names."""
        first, second = self.unpack(VERSIONS[0], "first"), self.unpack(VERSIONS[1], "second")
        self.assertEqual(self.install_sh(first).rc, 0)
        listed = os.path.join(self.prefix, "installed-files.txt")
        original = self.read(listed)
        notes = os.path.join(self.home, "notes.txt")
        documents = os.path.join(self.home, "Documents")
        project = os.path.join(self.home, "project")
        for path, data in ((notes, "mine\n"), (os.path.join(project, "version.txt"), "mine\n"),
                           (os.path.join(project, "updates", "plan.txt"), "mine\n"), (os.path.join(project, "a.c"), "")):
            self.write(path, data)
        os.makedirs(documents)
        for path in tree(self.home):
            os.chown(os.path.join(self.home, path), self.uid, self.gid)
        cases = [
            # (name, a line added to the list, the archive, options)
            ("a file of the home folder, uninstalled", f"file {notes}", second, ["--uninstall"]),
            ("a file of the home folder, purged", f"file {notes}", second, ["--purge"]),
            ("a file of the home folder, upgraded", f"file {notes}", second, []),
            ("a file reached through ..", f"file {self.prefix}/../../../notes.txt", second, ["--uninstall"]),
            ("a folder of the home folder", f"folder {documents}", second, ["--uninstall"]),
            ("a folder never installed in", None, second, ["--purge", "--prefix", project]),
        ]
        for name, line, folder, options in cases:
            with self.subTest(name):
                self.write(listed, original + (f"{line}\n".encode() if line else b""))
                before = {path: self.read(os.path.join(self.home, path)) if os.path.isfile(os.path.join(self.home, path))
                          else None for path in tree(self.home)}
                result = self.install_sh(folder, *options)
                self.assertFailed(result)
                self.assertEqual(result.out, "")
                after = {path: self.read(os.path.join(self.home, path)) if os.path.isfile(os.path.join(self.home, path))
                         else None for path in tree(self.home)}
                self.assertEqual(after, before)
                self.assertNotIn(TIMER_DISABLED, self.fake_calls())
        self.write(listed, original)
        self.assertEqual(self.install_sh(second, "--purge").rc, 0)
        self.assertTrue(os.path.isfile(notes) and os.path.isdir(documents) and os.path.isfile(os.path.join(project, "a.c")))

    def test_an_upgrade_killed_midway_leaves_a_working_updater_and_purge_leaves_nothing(self):
        before = tree(self.home)
        self.assertEqual(self.install_sh(self.unpack(VERSIONS[0], "first")).rc, 0)
        second = self.unpack(VERSIONS[1], "second")
        mv = os.path.join(self.tools, "mv")
        os.unlink(mv)
        self.write(mv, KILLING_MV.format(mv=shutil.which("mv")), 0o755)
        result = self.install_sh(second)
        self.assertEqual(result.rc, -9, repr(result))
        self.assertNotEqual([p for p in tree(self.home) if ".install-" in p], [], "killed before its renames")
        run = subprocess.run([os.path.join(self.prefix, "korvix_updater")], cwd=self.root, capture_output=True,
                             timeout=120, env=self.environment(extra={"HOME": self.home}), preexec_fn=self.preexec)
        self.assertEqual(Result(run).lines, [lines.NOTHING_PENDING, lines.versions("5.0", "5.0"), lines.UP_TO_DATE],
                         repr(Result(run)))
        os.unlink(mv)
        os.symlink(shutil.which("mv"), mv)
        result = self.install_sh(second, "--purge")
        self.assertEqual((result.rc, result.err), (0, ""), repr(result))
        self.assertEqual(tree(self.home), before)

    def test_a_prefix_reached_through_a_symbolic_link(self):
        """Installed through a link, upgraded and removed by the folder's real path and back: the
        same folder, whichever way it is given; the authority beside the updater is found."""
        real, link = os.path.join(self.home, "tools", "real"), os.path.join(self.home, "link")
        os.makedirs(real)
        os.symlink(real, link)
        for path in (os.path.dirname(real), real, link):
            os.lchown(path, self.uid, self.gid)
        before = tree(self.home)
        result = self.install_sh(self.unpack(VERSIONS[0], "first"), "--prefix", link)
        # The updater names its folder by its real path.
        self.assertEqual(result.lines, [lines.install_sh_installed(VERSIONS[0], link, self.units), lines.install_sh_enabled(),
                                        lines.install_sh_linger(self.user)] + self.run_lines(real), repr(result))
        result = self.install_sh(self.unpack(VERSIONS[1], "second"), "--prefix", real)
        self.assertEqual((result.rc, result.err), (0, ""), repr(result))
        self.assertInstalled(VERSIONS[1], real)
        result = self.install_sh(self.unpack(VERSIONS[1], "second"), "--prefix", link, "--purge")
        self.assertEqual((result.rc, result.err), (0, ""), repr(result))
        self.assertEqual(tree(self.home), before)

    def test_refusals_are_one_line(self):
        folder = self.unpack(VERSIONS[0])
        for options in (["--uninstall"], ["--no-such-option"], ["--prefix"], ["--prefix", 'a"b'],
                        ["--prefix", os.path.join(self.home, "Korvix-tools")]):
            with self.subTest(options=options):
                result = self.install_sh(folder, *options)
                self.assertFailed(result)
                self.assertEqual(result.out, "")
        self.assertEqual(tree(self.home), set())

    def test_systemd_analyze_verifies_the_installed_units(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None or shutil.which("man") is None:
            self.skipTest("systemd-analyze and man (Debian packages systemd and man-db) are not installed")
        # A prefix with blanks, systemd's specifier character and a dollar sign, written into the unit.
        self.prefix = os.path.join(self.home, "my tools", "100% $HOME korvix")
        result = self.install_sh(self.unpack(VERSIONS[0]), "--prefix", self.prefix)
        self.assertEqual(result.rc, 0, repr(result))
        self.assertInstalled(VERSIONS[0])
        runtime = os.path.join(self.root, "runtime")
        os.makedirs(runtime)
        os.chown(runtime, self.uid, self.gid)
        os.chmod(runtime, 0o700)
        env = self.environment(path=os.environ.get("PATH", "/usr/bin:/bin"),
                               extra={"HOME": self.home, "XDG_RUNTIME_DIR": runtime,
                                      "MANPATH": os.path.join(self.prefix, "share", "man")})
        units = [os.path.join(self.units, name) for name in ("korvix-updater.service", "korvix-updater.timer")]
        verified = subprocess.run([analyze, "verify", "--user", *units], cwd=self.root, capture_output=True, text=True,
                                  timeout=120, env=env, preexec_fn=self.preexec)
        self.assertEqual((verified.returncode, verified.stdout, verified.stderr), (0, "", ""))
        # The manual page is what systemd-analyze found: without it, the unit's Documentation fails.
        os.unlink(os.path.join(self.prefix, "share/man/man1/korvix_updater.1"))
        verified = subprocess.run([analyze, "verify", "--user", *units], cwd=self.root, capture_output=True, text=True,
                                  timeout=120, env=env, preexec_fn=self.preexec)
        self.assertNotEqual(verified.returncode, 0, verified.stderr)


    def test_the_authority_is_read_beside_the_executable_never_the_working_folder(self):
        right, other = os.path.join(PKI, "ca.pem"), os.path.join(PKI, "other-ca.pem")
        link = os.path.join(self.root, "bin", "korvix_updater")
        os.makedirs(os.path.dirname(link))
        os.symlink(self.updater, link)
        working = os.path.join(self.root, "working")
        up_to_date = [lines.NOTHING_PENDING, lines.versions("5.0", "5.0"), lines.UP_TO_DATE]
        cases = [
            # (name, the updater's ./ca.pem, the working folder's ./ca.pem, run as, lines: the
            # whole lines, or the start of the failure's line)
            ("beside the updater", right, other, self.updater, up_to_date),
            ("through a symbolic link to it", right, other, link, up_to_date),
            ("only in the working folder", None, right, self.updater, lines.VERSION_INFO_FAILED),
            ("another authority beside the updater", other, right, self.updater, "SSL certificate problem"),
        ]
        for name, beside, in_working, updater, expected in cases:
            with self.subTest(name):
                for folder, source in ((self.local, beside), (working, in_working), (os.path.dirname(link), in_working)):
                    os.makedirs(folder, exist_ok=True)
                    if os.path.exists(os.path.join(folder, "ca.pem")):
                        os.unlink(os.path.join(folder, "ca.pem"))
                    if source:
                        shutil.copy(source, os.path.join(folder, "ca.pem"))
                self.set_local_version("5.0\n")
                self.server.reset()
                self.publish("5.0", BUILD)
                cwd = os.path.dirname(link) if updater == link else working
                result = Result(subprocess.run([updater], cwd=cwd, capture_output=True, timeout=120,
                                               env=self.environment()))
                if isinstance(expected, list):
                    self.assertLines(result, expected)
                else:
                    self.assertEqual(len(result.lines), 2, repr(result))
                    self.assertTrue(result.lines[1].startswith(lines.VERSION_INFO_FAILED), repr(result))
                    self.assertIn(expected, result.lines[1], repr(result))
                    self.assertEqual(self.server.paths_requested(), [], "no request over an unverified connection")

    def test_an_update_of_itself_qualifies_with_the_authority_beside_it(self):
        if not BESIDE_V1 or not BESIDE_V2 or not KEYS:
            self.skipTest("the signed updater builds and the test keys are named by ctest")
        self.use_updater(BESIDE_V1)
        shutil.copy(os.path.join(PKI, "ca.pem"), os.path.join(self.local, "ca.pem"))
        self.set_local_version("5.0\n")
        v2 = self.read(BESIDE_V2)
        manifest = f"5.0|{sha256(BUILD)}\n".encode()
        fields = dict(timestamp=int(time.time()), size=len(BUILD), version="5.0", sha256=sha256(BUILD),
                      updater_version="2.0.0", updater_sha256=sha256(v2), updater_size=len(v2))
        self.server.routes["/updates/linux-version.txt"] = srv.reply(200, manifest)
        self.server.routes["/updates/linux-version.txt.minisig"] = srv.reply(200, sign(manifest, comment=comment(**fields)))
        self.server.routes["/updates/korvix_updater"] = srv.reply(200, v2, content_type="application/octet-stream")
        result = self.run_updater()
        self.assertLines(result, [lines.NOTHING_PENDING, lines.versions("5.0", "5.0"), lines.UP_TO_DATE,
                                  lines.updater_updated(VERSIONS[0], "2.0.0")])
        self.assertEqual(self.read(self.updater), v2)
        self.assertEqual(self.read(os.path.join(self.local, "ca.pem")), self.read(os.path.join(PKI, "ca.pem")))

    def test_the_archive_ships_an_authority_only_beside_the_updater(self):
        ca = os.path.join(PKI, "ca.pem")
        cases = {
            # name: (KORVIX_CA_BUNDLE, the file to ship, what the refusal says; None when made)
            "the system's store": ("", "", None),
            "beside the updater, the file not named": ("./ca.pem", "", "name the PEM file to ship there"),
            "an absolute path": ("/usr/share/korvix/ca.pem", ca, "is shipped only for a CA bundle beside the updater"),
            "outside the updater's folder": ("./../ca.pem", ca, "must name a file below the updater's folder"),
        }
        for name, (bundle, ca_file, refusal) in cases.items():
            with self.subTest(name):
                output = os.path.join(self.root, "made", name.replace(" ", "-").replace("'", ""))
                os.makedirs(output)
                made = self.make_archive(output, bundle, ca_file)
                if refusal is None:
                    self.assertEqual(made.returncode, 0, made.stderr)
                    with tarfile.open(os.path.join(output, f"korvix_updater-1.0.0-linux-{ARCH}.tar.gz")) as archive:
                        top = f"korvix_updater-1.0.0-linux-{ARCH}"
                        self.assertEqual(sorted(archive.getnames()), sorted([top] + [f"{top}/{n}" for n in (
                            "README", "install.sh", "korvix-updater.service", "korvix-updater.timer", "korvix_updater",
                            "korvix_updater.1")]))
                        self.assertEqual(archive.getmember(f"{top}/install.sh").mode, 0o755)
                else:
                    self.assertNotEqual(made.returncode, 0)
                    self.assertIn(refusal, " ".join(made.stderr.split()))
                    self.assertEqual(os.listdir(output), [], "no archive, nothing left")

    # Publishing, and the user's two lines.
    def publish_archive(self, archive, folder, key="first", public="first", url=None):
        command = [PUBLISH_ARCHIVE, "--sign", os.path.join(KEYS, f"{key}.key"),
                   "--public-key", os.path.join(KEYS, f"{public}.pub"), archive, folder]
        return Result(subprocess.run(command + (["--url", url] if url else []), capture_output=True, timeout=120,
                                     stdin=subprocess.DEVNULL))

    def test_published_archive_installs_with_the_users_two_lines(self):
        if not KEYS or not shutil.which("curl") or not shutil.which("minisign"):
            self.skipTest("the test keys (set by ctest), curl and minisign are needed")
        updates = os.path.join(self.root, "updates")
        os.makedirs(updates)
        result = self.publish_archive(self.archives[VERSIONS[0]], updates, url=self.server.base_url)
        self.assertEqual((result.rc, result.err), (0, ""), repr(result))
        name = os.path.basename(self.archives[VERSIONS[0]])
        self.assertEqual(sorted(os.listdir(updates)), [name, name + ".minisig"])
        self.assertEqual(self.read(os.path.join(updates, name)), self.read(self.archives[VERSIONS[0]]))
        self.assertEqual(len(result.lines), 4, repr(result))
        self.assertEqual(result.lines[1], "Users install it with:")
        for published in (name, name + ".minisig"):
            self.server.routes[f"/updates/{published}"] = srv.serve_file(os.path.join(updates, published))

        # The two lines, as a user runs them in a folder of their own, the server's authority
        # given to curl as a user of a vendor's own authority would.
        for tool in ("curl", "minisign", "tar", "gzip"):
            os.symlink(shutil.which(tool), os.path.join(self.tools, tool))
        downloads = os.path.join(self.home, "Downloads")
        os.makedirs(downloads)
        os.chown(downloads, self.uid, self.gid)
        env = self.environment(path=f"{self.fake}:{self.tools}",
                               extra={"HOME": self.home, "CURL_CA_BUNDLE": os.path.join(PKI, "ca.pem")})
        for line in result.lines[2:]:
            done = Result(subprocess.run(["/bin/sh", "-c", line.strip()], cwd=downloads, capture_output=True,
                                         timeout=120, env=env, preexec_fn=self.preexec))
            self.assertEqual(done.rc, 0, repr(done))
        self.assertIn(lines.install_sh_installed(VERSIONS[0], self.prefix, self.units), done.lines)
        self.assertInstalled(VERSIONS[0])

    def test_publishing_refusals_leave_the_folder_as_it_was(self):
        if not KEYS or not shutil.which("minisign"):
            self.skipTest("the test keys (set by ctest) and minisign are needed")
        updates = os.path.join(self.root, "updates")
        os.makedirs(updates)
        archive = self.archives[VERSIONS[0]]
        name = os.path.basename(archive)
        renamed = os.path.join(self.root, "korvix_updater.tar.gz")
        shutil.copy(archive, renamed)
        not_a_tar = os.path.join(self.root, name)
        self.write(not_a_tar, b"not a tar archive")
        # The archive with one more member, outside its folder, named with a line feed and an escape.
        hostile = os.path.join(self.root, "hostile", name)
        os.makedirs(os.path.dirname(hostile))
        with tarfile.open(archive) as source, tarfile.open(hostile, "w:gz") as copy:
            for member in source.getmembers():
                copy.addfile(member, source.extractfile(member) if member.isfile() else None)
            extra = tarfile.TarInfo(name[:-len(".tar.gz")] + "/../x\n\x1b[2Jy")
            extra.size = 1
            copy.addfile(extra, io.BytesIO(b"x"))
        cases = {
            # name: (archive, signing key, public key)
            "misnamed": (renamed, "first", "first"),
            "not a tar archive": (not_a_tar, "first", "first"),
            "a member outside its folder with a hostile name": (hostile, "first", "first"),
            "signed with a key not given": (archive, "other", "first"),
        }
        for case, (path, key, public) in cases.items():
            with self.subTest(case):
                result = self.publish_archive(path, updates, key, public)
                self.assertEqual(result.rc, 1, repr(result))
                self.assertEqual(len(result.err.split("\n")), 2, repr(result))
                self.assertTrue(result.err.startswith("publish-archive: "), repr(result))
                self.assertNotIn("\x1b", result.err)
                self.assertEqual(os.listdir(updates), [])
        # An archive published under a name keeps its bytes: another build needs a new version.
        self.assertEqual(self.publish_archive(archive, updates).rc, 0)
        published = {entry: self.read(os.path.join(updates, entry)) for entry in os.listdir(updates)}
        other = os.path.join(self.root, "other", name)
        os.makedirs(os.path.dirname(other))
        shutil.copy(self.archives[VERSIONS[1]], other)
        result = self.publish_archive(other, updates)
        self.assertEqual(result.rc, 1, repr(result))
        self.assertEqual({entry: self.read(os.path.join(updates, entry)) for entry in os.listdir(updates)}, published)


if __name__ == "__main__":
    unittest.main()
