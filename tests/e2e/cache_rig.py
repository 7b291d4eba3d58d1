"""A CDN on loopback: nginx serves an update folder as the origin (plain HTTP, with the origin
configuration of docs/origin-nginx.conf), Varnish caches in front of it with a CDN's edge TTLs,
and nginx terminates TLS in front of Varnish on the updater's port, as a CDN's edge does.

Origin and edge each log every request as "status bytes-sent request", so a test counts what
reached the origin. Everything lives in one temporary folder; the two servers are stopped by
their pids. Used by the test behind a cache and by the figures in docs/caching.md."""
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from daemons import find, start_nginx, stop_nginx, write_nginx_config
from server import free_ports

HERE = os.path.dirname(os.path.abspath(__file__))
ORIGIN_CONF = os.path.normpath(os.path.join(HERE, "..", "..", "docs", "origin-nginx.conf"))
ORIGIN_MAP = os.path.normpath(os.path.join(HERE, "..", "..", "docs", "origin-nginx-map.conf"))
PUBLISH = os.path.normpath(os.path.join(HERE, "..", "..", "scripts", "publish-build"))


def missing():
    """Why the rig cannot run here, or None."""
    for program, package in (("varnishd", "varnish"), ("varnishadm", "varnish"), ("nginx", "nginx")):
        if not find(program):
            return f"{program} is not installed (Debian package {package}; ./scripts/test installs it as root)"
    return None


def wait_for_port(port, deadline_seconds=20):
    deadline = time.monotonic() + deadline_seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port} after {deadline_seconds} s")


VCL = r"""vcl 4.1;

backend origin {
    .host = "127.0.0.1";
    .port = "%(origin)d";
    .connect_timeout = 5s;
    .first_byte_timeout = 10s;
}

sub vcl_backend_response {
    # A CDN's edge TTLs, whatever the origin says: the manifest and its signature a few seconds
    # (or the signature as long as the origin's Cache-Control says), everything else (builds,
    # control files, what else is asked for) a day. No grace: a copy is never served after its TTL.
    if (bereq.url ~ "^/updates/linux-version\.txt(\?|$)") {
        set beresp.ttl = %(manifest_ttl)ss;
    } elsif (bereq.url ~ "^/updates/linux-version\.txt\.minisig(\?|$)") {
        %(signature_rule)s
    } else {
        set beresp.ttl = 1d;
    }
    set beresp.grace = 0s;
    set beresp.keep = 0s;
    return (deliver);
}
"""

# The http block of nginx.
NGINX = """  log_format counted '$status $body_bytes_sent "$request"';
  sendfile on;
  keepalive_timeout 30s;
  include %(origin_map)s;
  # The origin: the update folder over plain HTTP, with the cache headers of the docs.
  server {
    listen 127.0.0.1:%(origin)d;
    access_log %(work)s/origin.log counted;
    root %(www)s;
    include %(origin_conf)s;
  }
  # The edge: TLS for the updater, then the cache.
  server {
    listen 127.0.0.1:%(edge)d ssl;
    server_name localhost;
    ssl_certificate %(pki)s/server.pem;
    ssl_certificate_key %(pki)s/server.key;
    access_log %(work)s/edge.log counted;
    location / {
      proxy_pass http://127.0.0.1:%(cache)d;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }"""


class CacheRig:
    """`signature_ttl` None keeps the signature for as long as the origin's headers say (a day
    under the manifest's digest, with docs/origin-nginx.conf)."""
    def __init__(self, edge_port, pki, manifest_ttl=4, signature_ttl=2):
        self.edge_port = edge_port
        self.manifest_ttl = manifest_ttl
        self.signature_ttl = signature_ttl
        self.work = tempfile.mkdtemp(prefix="cache-rig-")
        # Varnish's child and nginx's workers run as users of their own: they must reach the folder.
        os.chmod(self.work, 0o755)
        self.www = os.path.join(self.work, "www")
        self.folder = os.path.join(self.www, "updates")
        os.makedirs(self.folder)
        self.origin_port, self.cache_port, self.admin_port = free_ports(3, avoid=edge_port)
        self.varnish = None
        self.nginx_pid = None
        settings = dict(work=self.work, www=self.www, origin=self.origin_port, edge=edge_port, cache=self.cache_port,
                        pki=pki, origin_conf=ORIGIN_CONF, origin_map=ORIGIN_MAP, manifest_ttl=manifest_ttl,
                        signature_rule=(f"set beresp.ttl = {signature_ttl}s;" if signature_ttl is not None
                                        else "# the origin's Cache-Control decides"))
        with open(os.path.join(self.work, "cache.vcl"), "w") as f:
            f.write(VCL % settings)
        write_nginx_config(self.work, NGINX % settings, connections=256)

    def start(self):
        try:
            self._start_varnish()
            self.nginx_pid = start_nginx(self.work)
            wait_for_port(self.origin_port)
            wait_for_port(self.edge_port)
        except BaseException:
            self.stop()
            raise

    def _start_varnish(self):
        command = [find("varnishd"), "-F", "-a", f"127.0.0.1:{self.cache_port}", "-f", os.path.join(self.work, "cache.vcl"),
                   "-n", os.path.join(self.work, "varnish"), "-s", "malloc,256m", "-T", f"127.0.0.1:{self.admin_port}",
                   "-p", "default_grace=0", "-p", "default_keep=0"]
        if os.geteuid() != 0:
            command += ["-j", "none"]  # an ordinary user runs it without its jail
        with open(os.path.join(self.work, "varnish.log"), "wb") as output:
            self.varnish = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            wait_for_port(self.cache_port)
        except RuntimeError:
            with open(os.path.join(self.work, "varnish.log")) as f:
                raise RuntimeError("varnishd did not start: " + f.read()[-2000:])

    def stop(self):
        if self.nginx_pid is not None:
            stop_nginx(self.work, self.nginx_pid)
            self.nginx_pid = None
        if self.varnish is not None:
            self.varnish.terminate()
            try:
                self.varnish.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.varnish.kill()
                self.varnish.wait(timeout=20)
            self.varnish = None

    def remove(self):
        self.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    # Publishing, with the real tool.
    def publish(self, version, data, secret_key=None, delta=False, options=()):
        """Publishes `data` as `version`, signed with `secret_key` (its .pub beside it), with any
        further publish-build `options` (a rollout's, say)."""
        build = os.path.join(self.work, "build")
        with open(build, "wb") as f:
            f.write(data)
        signing = ["--sign", secret_key, "--public-key", os.path.splitext(secret_key)[0] + ".pub"] if secret_key else []
        # The rig's folders above the served one are private to the test; the web server reads only this one.
        options = signing + (["--delta"] if delta else []) + list(options) + ["--root", self.folder]
        subprocess.run([PUBLISH, *options, version, build, self.folder], check=True, capture_output=True, timeout=60)
        return time.monotonic()

    def resign(self, secret_key, options=()):
        """Signs the published manifest again (publish-build --resign) with `options`."""
        subprocess.run([PUBLISH, "--resign", secret_key, "--public-key", os.path.splitext(secret_key)[0] + ".pub",
                        *options, self.folder], check=True, capture_output=True, timeout=60)
        return time.monotonic()

    def evict_builds(self):
        """Drops the cached builds and control files, as an edge that never held them (or evicted them)."""
        subprocess.run([find("varnishadm"), "-n", os.path.join(self.work, "varnish"), "ban", "req.url ~ ^/updates/Korvix"],
                       check=True, capture_output=True, timeout=20)

    def purge(self, targets):
        """Drops the cached copies of exactly these paths with their queries, as a CDN's purge does."""
        for target in targets:
            subprocess.run([find("varnishadm"), "-n", os.path.join(self.work, "varnish"), "ban", f"req.url == {target}"],
                           check=True, capture_output=True, timeout=20)

    # What reached each side.
    def log(self, side):
        """(status, bytes, method, target) of each request logged by `side`, "origin" or "edge"."""
        path = os.path.join(self.work, f"{side}.log")
        if not os.path.exists(path):
            return []
        entries = []
        with open(path) as f:
            for line in f:
                status, size, request = line.rstrip("\n").split(" ", 2)
                method, target = (request.strip('"').split(" ") + ["", ""])[:2]
                entries.append((int(status), int(size), method, target))
        return entries

    def origin_headers(self, target):
        """Status and Cache-Control of the origin's answer to a GET of `target`."""
        request = urllib.request.Request(f"http://127.0.0.1:{self.origin_port}{target}")
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return answer.status, answer.headers.get("Cache-Control")
        except urllib.error.HTTPError as error:
            return error.code, error.headers.get("Cache-Control")
