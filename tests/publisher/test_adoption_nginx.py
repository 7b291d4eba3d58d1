"""The adoption report on the access log of a real nginx, in its default combined format: a
published folder served on loopback over HTTPS, fetched by curl as updaters of several versions
would fetch it (a full download, a resumed one, one cut off, a conditional manifest request), by
a browser and by hostile User-Agents, which nginx escapes."""
import email.utils
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
sys.path[:0] = [os.path.join(TOP, "tests", "lib"), os.path.join(TOP, "tests", "e2e")]

import lines  # noqa: E402
from daemons import find, start_nginx, stop_nginx, write_nginx_config  # noqa: E402
from server import free_ports  # noqa: E402
from test_adoption import ADOPTION_BUILDS, adoption_build, day, report  # noqa: E402

PKI_MAKER = os.path.join(TOP, "tests", "lib", "pki.py")
ORIGIN_CONFIG = os.path.join(TOP, "docs", "origin-nginx.conf")
ORIGIN_MAP = os.path.join(TOP, "docs", "origin-nginx-map.conf")  # its http block's part
# Larger than what the socket buffers of loopback hold, so that a client that hangs up at once
# gets less than the whole build.
BUILD_SIZE = 24 * 1024 * 1024


def agent(version):
    return f"korvix_updater/1.1.0 Korvix/{version} (Linux x86_64)"


def quoted(text):
    """A string of curl's configuration file."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\t") + '"'


class RealNginxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not (find("nginx") and shutil.which("curl")):
            raise unittest.SkipTest("needs nginx and curl")
        cls.top = tempfile.mkdtemp(prefix="adoption-nginx-")
        os.chmod(cls.top, 0o755)  # nginx's workers run as another user when it is started by root
        cls.pki = os.path.join(cls.top, "pki")
        subprocess.run([sys.executable, PKI_MAKER, cls.pki], check=True, timeout=120)
        cls.build = os.urandom(BUILD_SIZE)
        cls.digest = hashlib.sha256(cls.build).hexdigest()
        cls.manifest = f"4.8|{cls.digest}\n".encode()
        cls.manifest_digest = hashlib.sha256(cls.manifest).hexdigest()
        www = os.path.join(cls.top, "srv", "updates")
        os.makedirs(www, mode=0o755)
        os.chmod(os.path.dirname(www), 0o755)
        for name, data in (("Korvix.lin", cls.build), ("linux-version.txt.minisig", b"untrusted comment: x\n"),
                           ("linux-version.txt", cls.manifest)):
            path = os.path.join(www, name)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o644)
        cls.manifest_path = os.path.join(www, "linux-version.txt")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def serve(self, work):
        """nginx on a free loopback port, logging to `work`/access.log in the combined format."""
        self.port = free_ports(1, avoid=int(os.environ.get("KORVIX_TEST_PORT", "0")))[0]
        write_nginx_config(work, f"""  access_log {work}/access.log;
  types {{ text/plain txt; application/octet-stream lin minisig; }}
  include {ORIGIN_MAP};
  server {{
    listen 127.0.0.1:{self.port} ssl;
    server_name localhost;
    ssl_certificate {self.pki}/server.pem;
    ssl_certificate_key {self.pki}/server.key;
    root {self.top}/srv;
    include {ORIGIN_CONFIG};
  }}""")
        return start_nginx(work)

    def fetch(self, address, user_agent, target, *options):
        """One GET from `address` (a loopback address) with curl, its options in a configuration
        on standard input (no command line names the build); the HTTP status, or 0 when curl
        hung up before the end."""
        config = [f"url = {quoted(f'https://localhost:{self.port}/updates/{target}')}",
                  f"resolve = localhost:{self.port}:127.0.0.1", f"interface = {address}",
                  f"cacert = {quoted(os.path.join(self.pki, 'ca.pem'))}", f"user-agent = {quoted(user_agent)}",
                  "noproxy = *", "silent", "output = /dev/null", "write-out = %{http_code}", "max-time = 60",
                  *options]
        done = subprocess.run(["curl", "-K", "-"], input="\n".join(config) + "\n", capture_output=True, text=True,
                              timeout=90)
        self.requests += 1
        return int(done.stdout or 0) if done.returncode == 0 else 0

    def clients(self):
        """What the clients ask for, and the statuses nginx must answer."""
        signature = f"linux-version.txt.minisig?sha256={self.manifest_digest}"
        build = f"Korvix.lin?sha256={self.digest}"
        modified = email.utils.formatdate(os.stat(self.manifest_path).st_mtime, usegmt=True)
        half = BUILD_SIZE // 2
        statuses = [
            # On 4.7: a full download, and a second run that finds nothing new.
            self.fetch("127.0.0.1", agent("4.7"), "linux-version.txt"),
            self.fetch("127.0.0.1", agent("4.7"), signature),
            self.fetch("127.0.0.1", agent("4.7"), build),
            self.fetch("127.0.0.1", agent("4.7"), "linux-version.txt"),
            # On 4.7: a download in two ranges, as a resumed one.
            self.fetch("127.0.0.2", agent("4.7"), "linux-version.txt"),
            self.fetch("127.0.0.2", agent("4.7"), signature),
            self.fetch("127.0.0.2", agent("4.7"), build, f"range = 0-{half - 1}"),
            self.fetch("127.0.0.2", agent("4.7"), build, f"range = {half}-"),
            # On 4.7: a download the client hangs up on at once.
            self.fetch("127.0.0.3", agent("4.7"), "linux-version.txt"),
            self.fetch("127.0.0.3", agent("4.7"), signature),
            self.fetch("127.0.0.3", agent("4.7"), build, "max-filesize = 1000"),
            # On 4.8: up to date, then asking whether the manifest changed.
            self.fetch("127.0.0.4", agent("4.8"), "linux-version.txt"),
            self.fetch("127.0.0.4", agent("4.8"), signature),
            self.fetch("127.0.0.4", agent("4.8"), "linux-version.txt", f"header = {quoted('If-Modified-Since: ' + modified)}"),
            # A browser, the build without a digest; User-Agents that try to forge a version.
            self.fetch("127.0.0.5", "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0",
                       "linux-version.txt"),
            self.fetch("127.0.0.5", "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0",
                       "Korvix.lin"),
            self.fetch("127.0.0.6", 'korvix_updater/1.1.0 Korvix/4.8" (Linux x86_64)', "linux-version.txt"),
            self.fetch("127.0.0.6", "korvix_updater/1.1.0 Korvix/4.8\t(Linux x86_64)", "linux-version.txt"),
            self.fetch("127.0.0.6", agent("4.8"), "nothing-here"),
        ]
        self.assertEqual(statuses, [200, 200, 200, 200, 200, 200, 206, 206, 200, 200, 0, 200, 200, 304, 200, 200, 200,
                                    200, 404])

    def logged_lines(self, log):
        with open(log, "rb") as f:
            return f.read().count(b"\n")

    def test_a_report_of_nginx_s_own_log(self):
        for attempt in range(2):  # once more when the requests straddled midnight (UTC)
            work = os.path.join(self.top, f"nginx-{attempt}")
            before = time.gmtime()
            self.requests = 0
            pid = self.serve(work)
            try:
                self.clients()
                log = os.path.join(work, "access.log")
                # nginx logs a request once it is done with it, the one cut off when it finds the
                # client gone: wait for every line (10 s at most) before stopping it.
                deadline = time.monotonic() + 10
                while self.logged_lines(log) < self.requests and time.monotonic() < deadline:
                    time.sleep(0.05)
            finally:
                stop_nginx(work, pid)
            if time.strftime("%F", before) == time.strftime("%F", time.gmtime()):
                break
        with open(log, "rb") as f:
            text = f.read().decode()
        self.assertIn(r'"korvix_updater/1.1.0 Korvix/4.8\x22 (Linux x86_64)"', text)
        self.assertIn(r'"korvix_updater/1.1.0 Korvix/4.8\x09(Linux x86_64)"', text)
        date = time.strftime("%F", before)
        done = report(log)
        expected = ([lines.adoption_title(date, date, 1, 1, 1)]
                    + day(date, [("4.8", 1, "25.0%"), ("4.7", 3, "75.0%")], ("4.8", "25.0%", 4), other=3,
                          full=(3, 2), ranges=(1, 1), signatures=4)
                    + ["", ADOPTION_BUILDS, adoption_build("/updates/Korvix.lin", BUILD_SIZE),
                       adoption_build(f"/updates/Korvix.lin?sha256={self.digest}", BUILD_SIZE)])
        self.assertEqual(done.stdout.splitlines(), expected, done.stderr + text)
        self.assertEqual(done.returncode, 0)
        print("\n".join(done.stdout.splitlines()), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
