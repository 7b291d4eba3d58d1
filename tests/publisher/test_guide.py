"""docs/first-release.md walked as a publisher follows it: the first release, section 10's key
rotation, section 11's move of the server and the re-signing timer's command afterwards, with
publish-build, the real minisign, rsync and real updater builds against the loopback HTTPS
servers, each server answering from its updates folder as nginx would. The guide's key files
stand for the test keys (korvix: first, korvix-spare: second, korvix-2: next), and the updater
builds are the ones tests/CMakeLists.txt makes with the keys the guide names. Also: the timer's
units pass systemd-analyze, its command reads the key's password from the credential file, and
the guide's own certificate authority recipe makes a certificate that curl verifies."""
import os
import re
import shlex
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
sys.path[:0] = [os.path.join(TOP, "tests", "lib")]

import lines  # noqa: E402
import server as srv  # noqa: E402
from harness import PKI, SIGNED_UPDATER, UpdaterTest  # noqa: E402
from lines import NOTHING_PENDING, UP_TO_DATE  # noqa: E402
from signing import KEYS  # noqa: E402

GUIDE = os.path.join(TOP, "docs", "first-release.md")
UNITS = os.path.join(TOP, "publisher", "systemd")
SERVICE = os.path.join(UNITS, "korvix-resign.service")
TIMER = os.path.join(UNITS, "korvix-resign.timer")
PUBLISHER = os.environ.get("KORVIX_PUBLISHER", os.path.join(TOP, "publisher"))
PUBLISH = os.path.join(PUBLISHER, "publish-build")
ROTATED = os.environ.get("KORVIX_UPDATER_GUIDE_ROTATED", "")
MOVED = os.environ.get("KORVIX_UPDATER_GUIDE_MOVED", "")
MOVED_PORT = int(os.environ.get("KORVIX_TEST_MOVED_PORT", "0"))

# The guide's key files, by the test key that stands for each.
GUIDE_KEYS = {"korvix": "first", "korvix-spare": "second", "korvix-2": "next"}
# The keys that tests/CMakeLists.txt builds into the walk's updaters.
FIRST_RELEASE_KEYS = {"first", "second"}
ROTATED_KEYS = {"first", "next", "second"}
MOVED_KEYS = {"next", "second"}
SERVED = ("linux-version.txt", "linux-version.txt.minisig", "Korvix.lin", "korvix_updater")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def section(number):
    """The text of the guide's section `number`, up to the next one."""
    text = read(GUIDE).decode()
    start = text.index(f"\n## {number}. ")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def blocks(text):
    """The shell blocks of `text`, in order."""
    return re.findall(r"```sh\n(.*?)```", text, re.S)


def test_key(file_name):
    """The test key a guide's key file ("korvix-2.key", "/var/lib/…/korvix.pub") stands for."""
    stem, _, suffix = os.path.basename(file_name).rpartition(".")
    if stem not in GUIDE_KEYS or suffix not in ("key", "pub"):
        raise AssertionError(f"the guide names the key file {file_name}, which is none of {sorted(GUIDE_KEYS)}")
    return GUIDE_KEYS[stem]


def key_file(file_name):
    """The test key's file that stands for the guide's `file_name`."""
    return os.path.join(KEYS, test_key(file_name) + file_name[file_name.rindex("."):])


def trusted(text):
    """The test keys of each updater build configured in `text` (the files its
    KORVIX_PUBLIC_KEY greps)."""
    return [{test_key(name) for name in names.split()} for names in re.findall(r"grep -h '\^RW' ([^|]+)\|", text)]


def options(text, option):
    """The arguments of every `option` in `text`."""
    return re.findall(rf"(?<!\S){re.escape(option)} (\S+)", text)


def resign_conf(text):
    """The settings of the resign.conf that `text` writes, as a dict."""
    body = re.search(r"resign\.conf >/dev/null <<'EOF'\n(.*?)\nEOF\n", text, re.S)
    assert body, "no resign.conf is written there"
    return dict(line.split("=", 1) for line in body.group(1).splitlines())


def resign_conf_edits(text):
    """The settings the sed of resign.conf in `text` sets."""
    return dict(re.findall(r"s\|\^(KORVIX_\w+)=\.\*\|\1=([^|]+)\|", text))


def unit_commands(path, key):
    """The commands of a unit's `key` lines (ExecStart, ExecStartPost) as the service manager
    runs them: "$$" is one "$", the rest split into words."""
    commands = []
    for line in read(path).decode().splitlines():
        if line.startswith(key + "="):
            commands.append(shlex.split(line[len(key) + 1:].replace("$$", "$")))
    return commands


def run_unit(conf, credentials):
    """Runs the service's commands as systemd would, with the settings `conf` (its
    EnvironmentFile's) and the credential folder; the result of each."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "CREDENTIALS_DIRECTORY": credentials, **conf}
    results = []
    for key in ("ExecStart", "ExecStartPost"):
        for argv in unit_commands(SERVICE, key):
            results.append(subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                          timeout=300))
    return results


def publish(*arguments, password=None):
    done = subprocess.run([PUBLISH, *arguments], input=password, capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise AssertionError(f"publish-build {' '.join(arguments)}: status {done.returncode}\n{done.stderr}")
    return done


def signature_comment(folder):
    text = read(os.path.join(folder, "linux-version.txt.minisig")).decode()
    return next(line for line in text.splitlines() if line.startswith("trusted comment: "))


def from_folder(folder, name):
    """A route that answers with the folder's file as it is when asked for, or 404."""
    def handler(conn, request):
        try:
            data = read(os.path.join(folder, name))
        except FileNotFoundError:
            return srv.reply(404, b"not found\n")(conn, request)
        return srv.reply(200, data, content_type="application/octet-stream")(conn, request)
    return handler


def serve(server, folder):
    server.reset()
    for name in SERVED:
        server.routes[f"/updates/{name}"] = from_folder(folder, name)


class GuideWalkTest(UpdaterTest):
    updater_binary = SIGNED_UPDATER

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not all((SIGNED_UPDATER, ROTATED, MOVED, MOVED_PORT, KEYS)):
            raise unittest.SkipTest("the updater builds, the second port and the keys are named by ctest")
        if not shutil.which("rsync"):
            raise unittest.SkipTest("needs rsync (Debian package rsync), as the guide does")
        sys.path.insert(0, PUBLISHER)
        from korvix_publish.updater_build import read_updater_build
        cls.first_version = read_updater_build(SIGNED_UPDATER).version

    def up_to_date(self):
        return [NOTHING_PENDING, self.versions_line("1.0.0", "1.0.0"), UP_TO_DATE]

    def test_the_keys_the_guide_names(self):
        # The first release's build, the rotation's and the move's trust what the walk's builds
        # trust; after the rotation, everything is signed with K2.
        self.assertEqual(trusted(blocks(section(2))[0]), [FIRST_RELEASE_KEYS])
        self.assertEqual(trusted(blocks(section(10))[0]), [ROTATED_KEYS], "section 10's updater build")
        self.assertEqual(trusted(blocks(section(11))[0]), [MOVED_KEYS],
                         "section 11's updater build keeps the rotated keys")
        self.assertEqual([test_key(k) for k in options(blocks(section(10))[0], "--resign")], ["next"])
        self.assertEqual([test_key(k) for k in options(blocks(section(11))[0], "--sign")], ["next"],
                         "section 11 signs with the key of after the rotation")
        self.assertEqual({k: test_key(v) for k, v in resign_conf_edits(section(10)).items()},
                         {"KORVIX_SECRET_KEY": "next", "KORVIX_PUBLIC_KEY": "next"},
                         "the re-signing timer signs with K2 after the rotation")
        self.assertEqual(test_key(resign_conf(section(11))["KORVIX_SECRET_KEY"]), "next")

    def test_rotation_then_move_then_a_later_re_signing(self):
        work = tempfile.mkdtemp(prefix="guide-", dir=self.root)
        os.chmod(work, 0o755)  # the served root (--root) and the folders below it let others through
        old, new = os.path.join(work, "old", "updates"), os.path.join(work, "new", "updates")
        os.makedirs(old)
        os.makedirs(os.path.dirname(new))
        build = os.path.join(work, "Korvix")
        self.write(build, os.urandom(60000), 0o755)
        moved = srv.TestServer(MOVED_PORT, PKI)
        moved.start()
        self.addCleanup(moved.stop)
        self.set_local_version("1.0.0\n")

        def signed(text, option):
            """The arguments of publish-build's signing options in `text`, for the test keys."""
            keys = options(text, option)
            self.assertEqual(len(keys), 1, f"one {option} in {text[:40]!r}")
            return [option, key_file(keys[0]), "--root", work] + [a for p in options(text, "--public-key")
                                                                  for a in ("--public-key", key_file(p))]

        # Section 5: the first release, signed with K1; section 5's timer would re-sign it.
        publish(*signed(blocks(section(5))[0], "--sign"), "1.0.0", build, old)
        serve(self.server, old)
        self.assertLines(self.run_updater(), self.up_to_date())

        # Section 10, step 1: 2.0.0 trusts {K1, K2, spare}, announced signed with K1.
        rotation = blocks(section(10))[0]
        step1 = rotation[:rotation.index("# 2.")]
        publish(*signed(step1, "--sign"), "--updater", ROTATED, "1.0.0", build, old)
        self.assertLines(self.run_updater(), self.up_to_date() + [lines.updater_updated(self.first_version, "2.0.0")])
        self.assertEqual(read(self.updater), read(ROTATED))
        # Step 3: re-signed with K2 only; clients on 2.0.0 go on.
        step3 = rotation[rotation.index("# 3."):]
        publish(*signed(step3, "--resign"), old)
        self.assertLines(self.run_updater(), self.up_to_date())

        # Section 11: the folder copied to the new server, 2.1.0 built for it and published
        # there, the old server given the same bytes.
        move = blocks(section(11))[0]
        shutil.copytree(old, new, symlinks=True)
        publish(*signed(move, "--sign"), "--updater", MOVED, "1.0.0", build, new)
        subprocess.run(["rsync", "-a", "--delay-updates", new + "/", old + "/"], check=True, timeout=60)
        serve(moved, new)
        serve(self.server, old)
        self.assertLines(self.run_updater(), self.up_to_date() + [lines.updater_updated("2.0.0", "2.1.0")])
        self.assertEqual(read(self.updater), read(MOVED))

        # A later day: the new server's timer re-signs with its resign.conf, and mirrors to the
        # old one. (--check is left out: the loopback servers are no nginx.)
        before = signature_comment(new)
        conf = resign_conf(section(11))
        settings = {"KORVIX_PUBLISHER": PUBLISHER, "KORVIX_SECRET_KEY": key_file(conf["KORVIX_SECRET_KEY"]),
                    "KORVIX_PUBLIC_KEY": key_file(conf["KORVIX_PUBLIC_KEY"]), "KORVIX_UPDATES_FOLDER": new,
                    "KORVIX_MIRROR": old + "/"}
        self.assertTrue(conf["KORVIX_MIRROR"].endswith("/"), "rsync copies the folder's contents")
        credentials = os.path.join(work, "credentials")
        self.write(os.path.join(credentials, "signing-password"), b"", 0o600)  # the test keys have none
        results = run_unit(settings, credentials)
        self.assertEqual([r.returncode for r in results], [0, 0], [r.stderr for r in results])
        self.assertNotEqual(signature_comment(new), before, "signed again")
        self.assertEqual(read(os.path.join(old, "linux-version.txt.minisig")),
                         read(os.path.join(new, "linux-version.txt.minisig")), "the old server serves the same")
        serve(moved, new)
        serve(self.server, old)
        self.assertLines(self.run_updater(), self.up_to_date())
        self.assertEqual(self.server.paths_requested(), [], "2.1.0 asks the new server only")


class ResigningTimerTest(unittest.TestCase):
    def test_the_units_verify(self):
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("needs systemd-analyze (Debian package systemd)")
        done = subprocess.run([analyze, "verify", SERVICE, TIMER], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr + done.stdout)
        # Units of the machine that ours name (timers.target, …) may have warnings of their own.
        ours = [line for line in done.stderr.splitlines() if "korvix-resign" in line]
        self.assertEqual(ours, [], done.stderr)

    def test_the_service_reads_the_password_from_its_credential(self):
        if not KEYS:
            self.skipTest("KORVIX_TEST_KEYS is set by ctest")
        password = read(os.path.join(KEYS, "protected.password")).decode().splitlines()[0]
        with tempfile.TemporaryDirectory(prefix="guide-") as work:
            os.chmod(work, 0o755)  # the folders on the way to a served folder let others through
            folder = os.path.join(work, "srv", "updates")
            os.makedirs(folder)
            build = os.path.join(work, "Korvix")
            with open(build, "wb") as f:
                f.write(os.urandom(20000))
            public = os.path.join(KEYS, "protected.pub")
            publish("--sign", os.path.join(KEYS, "protected.key"), "--public-key", public, "--root", work, "1.0.0",
                    build, folder, password=password + "\n")
            before = signature_comment(folder)
            conf = resign_conf(section(5))
            self.assertEqual(sorted(conf), ["KORVIX_CHECK_URL", "KORVIX_PUBLIC_KEY", "KORVIX_PUBLISHER",
                                            "KORVIX_SECRET_KEY", "KORVIX_UPDATES_FOLDER"])
            settings = {"KORVIX_PUBLISHER": PUBLISHER, "KORVIX_SECRET_KEY": os.path.join(KEYS, "protected.key"),
                        "KORVIX_PUBLIC_KEY": public, "KORVIX_UPDATES_FOLDER": folder}
            credentials = os.path.join(work, "credentials")
            os.makedirs(credentials)
            for given, status in (("wrong", 1), (password, 0)):
                with self.subTest(password=given):
                    path = os.path.join(credentials, "signing-password")
                    with open(path, "w") as f:
                        f.write(given + "\n")
                    os.chmod(path, 0o600)
                    results = run_unit(settings, credentials)
                    self.assertEqual(results[0].returncode, status, results[0].stderr)
            after = signature_comment(folder)
            self.assertNotEqual(after, before)
            done = subprocess.run(["minisign", "-V", "-q", "-p", public, "-m", os.path.join(folder, "linux-version.txt")],
                                  capture_output=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)


class RehearsalRecipeTest(unittest.TestCase):
    def test_the_guide_s_certificate_authority(self):
        if not (shutil.which("openssl") and shutil.which("curl")):
            self.skipTest("needs openssl and curl")
        recipe = blocks(section(12))[0]
        self.assertTrue(recipe.startswith("mkdir -p ~/korvix-rehearsal"), "section 12 begins with the recipe")
        with tempfile.TemporaryDirectory(prefix="guide-") as home:
            done = subprocess.run(["bash", "-e", "-c", recipe], cwd=home, capture_output=True, text=True,
                                  env={"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            pki = os.path.join(home, "korvix-rehearsal")
            self.assertIn("server.pem: OK", done.stdout)
            # A TLS server with the certificate, which curl verifies against the authority alone.
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(pki, "server.pem"), os.path.join(pki, "server.key"))
            listener = socket.create_server(("127.0.0.1", 0))
            port = listener.getsockname()[1]

            def answer():
                listener.settimeout(60)
                try:
                    conn, _ = listener.accept()
                    with context.wrap_socket(conn, server_side=True) as tls:
                        tls.recv(65536)
                        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n")
                except (OSError, ssl.SSLError):
                    pass
                finally:
                    listener.close()

            thread = threading.Thread(target=answer, daemon=True)
            thread.start()
            fetched = subprocess.run(["curl", "-sS", "--noproxy", "*", "--cacert", os.path.join(pki, "ca.pem"),
                                      "--resolve", f"localhost:{port}:127.0.0.1", f"https://localhost:{port}/"],
                                     capture_output=True, text=True, timeout=60,
                                     env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
            thread.join(60)
            self.assertEqual((fetched.returncode, fetched.stdout), (0, "ok\n"), fetched.stderr)


if __name__ == "__main__":
    unittest.main()
