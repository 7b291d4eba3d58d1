"""The publishing tool: what it refuses, the mistakes it catches before anything goes live, its
check of the live server, and that clients stage what it publishes (through the test server and
through the nginx server block of the first-release guide)."""
import base64
import http.client
import os
import re
import shutil
import ssl
import subprocess
import time
import unittest

import lines
import server as srv
from daemons import find, start_nginx, stop_nginx
from harness import PKI, PORT, UpdaterTest, sha256
from lines import FINAL_LINE, updated

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PUBLISH = os.path.join(TOP, "scripts", "publish-build")
GUIDE = os.path.join(TOP, "docs", "first-release.md")
KEYS = os.environ.get("KORVIX_TEST_KEYS", "")
SIGNED_UPDATER = os.environ.get("KORVIX_UPDATER_SIGNED", "")
CMAKE = os.environ.get("KORVIX_CMAKE", "cmake")


def key(name, kind="key"):
    return os.path.join(KEYS, f"{name}.{kind}")


def key_id(name):
    """The key id of a test key pair as the updater prints it: the eight bytes after the two of
    the algorithm, most significant first, all 16 hexadecimal digits. (The comment line that
    minisign -G writes drops leading zeros, so it is not used.)"""
    with open(key(name, "pub")) as f:
        f.readline()
        return base64.b64decode(f.readline().strip())[2:10][::-1].hex().upper()


def snapshot(folder):
    """Every file in `folder` (temporary ones included), with its bytes and mode."""
    result = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            result[name] = (f.read(), os.stat(path).st_mode)
    return result


def publish_tool(version, build, folder, *options, env=None, stdin=None):
    return subprocess.run([PUBLISH, *options, version, build, folder], capture_output=True, text=True, timeout=60,
                          env=env, input=stdin)


class PublishTest(UpdaterTest):
    def publication(self, data, name="www"):
        """An empty served folder that the web server (another user) can reach, and a build file
        holding `data`."""
        os.chmod(self.root, 0o755)
        www = os.path.join(self.root, name)
        os.makedirs(www)
        build = os.path.join(self.root, name + "-build")
        self.write(build, data)
        return www, build

    publish_tool = staticmethod(publish_tool)

    def test_refusals(self):
        www, build = self.publication(b"build")
        cases = {
            "bar in the version": ("1|2", build, www, "may not contain '|'"),
            "line feed": ("1\n2", build, www, "line break"),
            "carriage return": ("1\r", build, www, "line break"),
            "empty version": ("", build, www, "empty"),
            "blank around the version": (" 1.0", build, www, "white space"),
            "unreadable build": ("1.0", os.path.join(self.root, "missing"), www, "cannot read the build file"),
            "missing folder": ("1.0", build, os.path.join(self.root, "nowhere"), "not a writable folder"),
        }
        for name, (version, path, folder, message) in cases.items():
            with self.subTest(name):
                done = self.publish_tool(version, path, folder)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr)
        self.assertEqual(os.listdir(www), [], "nothing is written when the tool refuses")

    def test_a_published_build_is_staged(self):
        data = os.urandom(123457)
        www, build = self.publication(data)
        done = self.publish_tool("5.1", build, www)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(www)), ["Korvix.lin", "linux-version.txt"])
        self.assertEqual(self.read(os.path.join(www, "linux-version.txt")), f"5.1|{sha256(data)}\n".encode())
        for name in ("linux-version.txt", "Korvix.lin"):
            self.server.routes[f"/updates/{name}"] = srv.serve_file(os.path.join(www, name))
        result = self.run_updater()
        self.assertEqual(result.lines[-2:], [updated("5.1"), FINAL_LINE], repr(result))
        self.assertEqual(self.read(self.path("final")), data)

    @unittest.skipUnless(os.environ.get("KORVIX_TEST_KEYS"), "KORVIX_TEST_KEYS is set by ctest")
    def test_a_signed_publication_verifies_with_minisign_and_can_be_signed_again(self):
        data = os.urandom(5000)
        www, build = self.publication(data)
        keys = os.environ["KORVIX_TEST_KEYS"]
        before = int(time.time())
        done = self.publish_tool("5.2", build, www, "--sign", os.path.join(keys, "first.key"),
                                 "--public-key", os.path.join(keys, "first.pub"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(www)), ["Korvix.lin", "linux-version.txt", "linux-version.txt.minisig"])
        fields = self.verified_fields(www, keys)
        self.assertEqual({k: fields[k] for k in ("size", "version", "sha256", "file")},
                         {"size": "5000", "version": "5.2", "sha256": sha256(data), "file": "linux-version.txt"})
        self.assertLessEqual(before, int(fields["timestamp"]))
        self.assertEqual(int(fields["expires"]) - int(fields["timestamp"]), 7 * 86400, "seven days by default")

        # Signed again with a new time and expiry: the build and the manifest stay as they were.
        published = {name: (self.read(os.path.join(www, name)), os.stat(os.path.join(www, name)).st_mtime_ns)
                     for name in ("Korvix.lin", "linux-version.txt")}
        time.sleep(1.1)
        again = subprocess.run([PUBLISH, "--resign", os.path.join(keys, "first.key"), "--public-key",
                                os.path.join(keys, "first.pub"), "--expires", "36h", www],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual({name: (self.read(os.path.join(www, name)), os.stat(os.path.join(www, name)).st_mtime_ns)
                          for name in published}, published)
        renewed = self.verified_fields(www, keys)
        self.assertGreater(int(renewed["timestamp"]), int(fields["timestamp"]))
        self.assertEqual(int(renewed["expires"]) - int(renewed["timestamp"]), 36 * 3600)
        self.assertEqual({k: renewed[k] for k in ("size", "version", "sha256")},
                         {k: fields[k] for k in ("size", "version", "sha256")})
        self.assertEqual(sorted(os.listdir(www)), ["Korvix.lin", "linux-version.txt", "linux-version.txt.minisig"])

        # A key that cannot sign publishes nothing.
        empty = os.path.join(self.root, "empty")
        os.makedirs(empty)
        self.write(os.path.join(self.root, "bad.key"), b"not a key")
        refused = self.publish_tool("5.3", build, empty, "--sign", os.path.join(self.root, "bad.key"),
                                    "--public-key", os.path.join(keys, "first.pub"))
        self.assertNotEqual(refused.returncode, 0)
        self.assertEqual(os.listdir(empty), [])
        # A build that is not the one the manifest names is not signed again.
        self.write(os.path.join(www, "Korvix.lin"), b"changed")
        signature = self.read(os.path.join(www, "linux-version.txt.minisig"))
        refused = subprocess.run([PUBLISH, "--resign", os.path.join(keys, "first.key"), "--public-key",
                                  os.path.join(keys, "first.pub"), www],
                                 capture_output=True, text=True, timeout=30)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("is not the build that linux-version.txt names", refused.stderr)
        self.assertEqual(self.read(os.path.join(www, "linux-version.txt.minisig")), signature)

    @staticmethod
    def verified_fields(www, keys):
        """The trusted comment's fields of the published signature, once minisign -V verified it."""
        check = subprocess.run(["minisign", "-V", "-p", os.path.join(keys, "first.pub"), "-m",
                                os.path.join(www, "linux-version.txt")], capture_output=True, text=True, timeout=30)
        assert check.returncode == 0, check.stderr
        comment = next(line for line in check.stdout.splitlines() if line.startswith("Trusted comment: "))
        return dict(word.split(":", 1) for word in comment[len("Trusted comment: "):].split() if ":" in word)

    def test_a_publication_for_delta_updates_has_its_control_file(self):
        data = os.urandom(10000)
        www, build = self.publication(data)
        done = self.publish_tool("5.4", build, www, "--delta")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(www)), ["Korvix.lin", "Korvix.lin.zsync", "linux-version.txt"])
        header = self.read(os.path.join(www, "Korvix.lin.zsync")).split(b"\n\n")[0].decode()
        self.assertIn(f"Length: {len(data)}", header.splitlines())
        self.assertIn("Filename: Korvix.lin", header.splitlines())
        self.assertIn("URL: Korvix.lin", header.splitlines())


    def test_help(self):
        for option in ("--help", "-h"):
            with self.subTest(option):
                done = subprocess.run([PUBLISH, option], capture_output=True, text=True, timeout=30)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertEqual(done.stdout.splitlines()[0], lines.PUBLISH_USAGE)

    @unittest.skipUnless(KEYS, "KORVIX_TEST_KEYS is set by ctest")
    def test_publishing_mistakes(self):
        """Each mistake against an earlier release: the exact refusal and the folder unchanged, or
        the exact outcome where the publication is allowed."""
        old, new = os.urandom(3000), os.urandom(3000)
        signed = ["--sign", key("first"), "--public-key", key("first", "pub")]
        clients_keys = ["--public-key", key("first", "pub"), "--public-key", key("second", "pub")]

        def modes(**folders):
            return lambda www: [os.chmod(os.path.join(www, *[".."] * up), mode) for up, mode in folders.values()]
        # name: (earlier releases as (version, build, options), the publication as (version, build,
        # options), what it changes before, expected status, expected lines on standard error)
        cases = {
            "signed with a key the clients do not know": (
                [("1.0", old, signed)], ("2.0", new, ["--sign", key("other"), *clients_keys]), None, 1,
                [lines.wrong_key(key_id("other"), [key_id("first"), key_id("second")])]),
            "signed with the second of the clients' keys": (
                [("1.0", old, signed)], ("2.0", new, ["--sign", key("second"), *clients_keys]), None, 0, []),
            "--sign without the clients' public key": (
                [], ("1.0", new, ["--sign", key("first")]), None, 1, [lines.SIGN_NEEDS_PUBLIC_KEY]),
            "--public-key without --sign": (
                [("1.0", old, signed)], ("2.0", new, ["--public-key", key("first", "pub")]), None, 1,
                [lines.PUBLIC_KEY_NEEDS_SIGN]),
            "unsigned after a signed release": (
                [("1.0", old, signed)], ("2.0", new, []), None, 1, [lines.stale_signature("{www}")]),
            "the same version with another build": (
                [("1.0", old, [])], ("1.0", new, []), None, 1, [lines.same_version("1.0", sha256(old))]),
            "the same version with another build, forced": (
                [("1.0", old, [])], ("1.0", new, ["--force"]), None, 0, [lines.replaced_version("1.0", sha256(old))]),
            "the same version with the same build": ([("1.0", old, signed)], ("1.0", old, signed), None, 0, []),
            "an updates folder of mode 0700": (
                [], ("1.0", new, []), modes(updates=(0, 0o700)), 1, [lines.unreachable_folder("{www}", 0o700)]),
            "a folder above it of mode 0750": (
                [("1.0", old, [])], ("2.0", new, []), modes(above=(1, 0o750)), 1,
                [lines.unreachable_folder("{above}", 0o750)]),
            "a folder above the served root of mode 0700": (
                [("1.0", old, [])], ("2.0", new, ["--root", "{above}"]), modes(up=(2, 0o700)), 0, []),
        }
        for number, (name, (earlier, (version, data, options), change, status, expected)) in enumerate(cases.items()):
            with self.subTest(name):
                case = os.path.join(self.root, f"case{number}")
                www = os.path.join(case, "srv", "updates")
                os.makedirs(www)
                os.chmod(case, 0o755)
                os.chmod(self.root, 0o755)
                build = os.path.join(case, "build")
                names = {"www": os.path.realpath(www), "above": os.path.realpath(os.path.join(case, "srv"))}
                for earlier_version, earlier_data, earlier_options in earlier:
                    self.write(build, earlier_data)
                    done = self.publish_tool(earlier_version, build, www, *earlier_options)
                    self.assertEqual(done.returncode, 0, done.stderr)
                if change:
                    change(www)
                before = snapshot(www)
                self.write(build, data)
                done = self.publish_tool(version, build, www, *[o.format(**names) for o in options])
                self.assertEqual(done.stderr.splitlines(), [e.format(**names) for e in expected])
                self.assertEqual(done.returncode, status, done.stderr)
                if status:
                    self.assertEqual(done.stdout, "")
                    self.assertEqual(snapshot(www), before, "a refused publication leaves the folder as it was")
                else:
                    self.assertEqual(done.stdout.splitlines(), [lines.published(version, sha256(data), www, "--sign" in options)])
                    self.assertEqual(self.read(os.path.join(www, "linux-version.txt")), f"{version}|{sha256(data)}\n".encode())
                    self.assertEqual([n for n in os.listdir(www) if n.startswith(".")], [])
                os.chmod(self.root, 0o755)
                for up in range(3):
                    os.chmod(os.path.join(www, *[".."] * up), 0o755)

    @unittest.skipUnless(KEYS, "KORVIX_TEST_KEYS is set by ctest")
    def test_a_password_comes_from_standard_input(self):
        www, build = self.publication(os.urandom(2000))
        done = self.publish_tool("1.0", build, www, "--sign", key("protected"), "--public-key", key("protected", "pub"),
                                 stdin="secret\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("linux-version.txt.minisig", os.listdir(www))

    def test_a_relative_ca_bundle_is_refused_at_configure_time(self):
        cases = {"relative": ("pki/ca.pem", 1), "from the home folder": ("~/ca.pem", 1),
                 "absolute": (os.path.join(PKI or "/etc/ssl/certs", "ca.pem"), 0)}
        for name, (bundle, status) in cases.items():
            with self.subTest(name):
                folder = os.path.join(self.root, "configure-" + name.replace(" ", "-"))
                done = subprocess.run([CMAKE, "-S", TOP, "-B", folder, "-DKORVIX_BUILD_TESTS=OFF",
                                       "-DKORVIX_BASE_URL=https://updates.example.test/updates",
                                       f"-DKORVIX_CA_BUNDLE={bundle}"], capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, status, done.stderr)
                refusal = lines.relative_ca_bundle("korvix_settings_release", bundle)
                self.assertEqual(refusal in " ".join(done.stderr.split()), status == 1, done.stderr)
                shutil.rmtree(folder)

    @unittest.skipUnless(KEYS, "KORVIX_TEST_KEYS is set by ctest")
    def test_the_live_check(self):
        data = os.urandom(40000)
        www, build = self.publication(data)
        names = ("linux-version.txt", "linux-version.txt.minisig", "Korvix.lin.zsync", "Korvix.lin")
        options = ["--sign", key("first"), "--public-key", key("first", "pub"), "--delta"]
        self.assertEqual(self.publish_tool("0.9", build, www, *options).returncode, 0)
        earlier = {name: self.read(os.path.join(www, name)) for name in names}
        self.write(build, data[::-1])
        digest = sha256(data[::-1])
        url = self.server.base_url
        env = dict(os.environ, CURL_CA_BUNDLE=os.path.join(PKI, "ca.pem"))
        cases = {
            "matching": ({}, url, 0, []),
            "a stale manifest": ({"linux-version.txt": earlier["linux-version.txt"]}, url, 2,
                                 [lines.live_stale_manifest(url, f"0.9|{sha256(data)}", f"1.0|{digest}")]),
            "a stale signature and control file": (
                {n: earlier[n] for n in ("linux-version.txt.minisig", "Korvix.lin.zsync")}, url, 2,
                [lines.live_differs(url, "linux-version.txt.minisig"), lines.live_differs(url, "Korvix.lin.zsync")]),
            "a wrong path": ({}, url + "/old", 2,
                             [lines.live_status(url + "/old", n, 404) for n in names[:3]]),
        }
        for name, (stale, check_url, status, expected) in cases.items():
            with self.subTest(name):
                self.server.reset()
                for served in names:
                    self.server.routes[f"/updates/{served}"] = (srv.reply(200, stale[served]) if served in stale
                                                                else srv.serve_file(os.path.join(www, served)))
                done = self.publish_tool("1.0", build, www, *options, "--check", check_url, env=env)
                self.assertEqual(done.stderr.splitlines(), expected)
                self.assertEqual(done.returncode, status)
                self.assertEqual(done.stdout.splitlines(), [lines.published("1.0", digest, www, True, True)]
                                 + ([lines.live_match(url)] if status == 0 else []))



def guide_server_block(port, root):
    """The nginx server block of the first-release guide, with its address, certificate and root
    made the test's own. Each of those lines must be found exactly once, so that the guide and
    the test cannot drift apart."""
    with open(GUIDE) as f:
        block = re.search(r"```nginx\n(.*?)```", f.read(), re.S).group(1)
    for pattern, replacement in ((r"listen 443 ssl;", f"listen 127.0.0.1:{port} ssl;"),
                                 (r"listen \[::\]:443 ssl;", ""),
                                 (r"ssl_certificate \S+;", f"ssl_certificate {PKI}/server.pem;"),
                                 (r"ssl_certificate_key \S+;", f"ssl_certificate_key {PKI}/server.key;"),
                                 (r"root \S+;", f"root {root};")):
        block, found = re.subn(pattern, replacement, block)
        if found != 1:
            raise AssertionError(f"the guide's server block has {found} lines matching {pattern}")
    return block


@unittest.skipUnless(find("nginx"), "needs nginx")
@unittest.skipUnless(KEYS and SIGNED_UPDATER, "KORVIX_TEST_KEYS and KORVIX_UPDATER_SIGNED are set by ctest")
class FirstReleaseTest(UpdaterTest):
    """The guide's nginx server block in front of the tests' port (the test server steps aside
    meanwhile): publish-build's live check, the cache headers, and a signed client staging the
    release."""
    updater_binary = SIGNED_UPDATER
    publish_tool = staticmethod(publish_tool)

    def start_nginx(self, root):
        work = os.path.join(self.root, "nginx")
        os.makedirs(os.path.join(work, "tmp"))
        config = os.path.join(work, "nginx.conf")
        with open(config, "w") as f:
            f.write(f"""worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log {work}/access.log;
  client_body_temp_path {work}/tmp/body; proxy_temp_path {work}/tmp/proxy; fastcgi_temp_path {work}/tmp/fastcgi;
  uwsgi_temp_path {work}/tmp/uwsgi; scgi_temp_path {work}/tmp/scgi;
{guide_server_block(PORT, root)}
}}
""")
        self.server.stop()
        self.addCleanup(self.server.start)
        self.addCleanup(stop_nginx, work, start_nginx(work, config, f"{work}/error.log"))

    def head(self, path):
        context = ssl.create_default_context(cafile=os.path.join(PKI, "ca.pem"))
        connection = http.client.HTTPSConnection("localhost", PORT, context=context, timeout=10)
        try:
            connection.request("HEAD", path)
            response = connection.getresponse()
            return response.status, response.getheader("Cache-Control")
        finally:
            connection.close()

    def test_a_first_release_behind_the_guides_nginx(self):
        os.chmod(self.root, 0o755)
        root = os.path.join(self.root, "srv")
        www = os.path.join(root, "updates")
        os.makedirs(www)
        build = os.path.join(self.root, "build")
        data = os.urandom(70000)
        self.write(build, data)
        self.start_nginx(root)
        env = dict(os.environ, CURL_CA_BUNDLE=os.path.join(PKI, "ca.pem"))
        done = self.publish_tool("1.0", build, www, "--sign", key("first"), "--public-key", key("first", "pub"),
                                 "--delta", "--check", self.server.base_url, env=env)
        self.assertEqual(done.stdout.splitlines(), [lines.published("1.0", sha256(data), www, True, True),
                                                    lines.live_match(self.server.base_url)], done.stderr)
        self.assertEqual(done.returncode, 0)
        self.write(os.path.join(www, ".Korvix.lin.x1y2z3"), b"a publication in progress")
        digest = "?sha256=" + sha256(data)
        expected = {"linux-version.txt": (200, "public, max-age=60"), "linux-version.txt.minisig": (200, "public, max-age=60"),
                    "Korvix.lin": (200, "public, max-age=60"), "Korvix.lin.zsync": (200, "public, max-age=60"),
                    "Korvix.lin" + digest: (200, "public, max-age=31536000, immutable"),
                    "Korvix.lin.zsync" + digest: (200, "public, max-age=31536000, immutable"),
                    ".Korvix.lin.x1y2z3": (404, None), "": (404, None)}
        self.assertEqual({name: self.head(f"/updates/{name}") for name in expected}, expected)
        self.set_local_version("4.7\n")
        self.assertLines(self.run_updater(), self.staged_lines("1.0"))
        self.assertStaged(data, "1.0")
        if os.geteuid() == 0:
            # nginx's workers run as nobody when started by root: the mistake the publish refuses,
            # made behind its back, is what every client then reports.
            os.chmod(www, 0o700)
            self.reset_local()
            self.set_local_version("0.9\n")
            result = self.run_updater()
            self.assertEqual(result.lines[1], lines.manifest_request_failed(self.server.base_url, "HTTP status 403 Forbidden"),
                             repr(result))
            self.assertEqual(result.rc, 0)


if __name__ == "__main__":
    unittest.main()
