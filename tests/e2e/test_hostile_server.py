"""A matrix of broken and hostile server behaviours, for the manifest and for the build.

Each case must give its one specified line, exit status 0, and leave the files as they were:
no temporary download, no pending build, the old version recorded. The number of cases passed is
printed (and written as JSON to $KORVIX_MATRIX_REPORT when set) for the reliability report.
"""
import json
import os
import resource
import signal
import unittest

import server as srv
from harness import TIMEOUT, UpdaterTest, sha256
import lines
from lines import DOWNLOAD_FAILED, MALFORMED, MISMATCH, NOTHING_PENDING, VERSION_INFO_FAILED

BUILD = os.urandom(200000)
# The start of the description of a failed request of the manifest.
FAILED_REQUEST = lines.request_failed("{manifest}")


def file_size_limit():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4 << 20, 4 << 20))


def status_cases():
    for status in (400, 403, 404, 410, 429, 500, 502, 503, 504):
        yield f"status {status}", srv.reply(status, b"<html>error</html>"), lines.http_status(status)


MANIFEST_CASES = [
    ("cut short (Content-Length)", srv.cut_short(b"4.8|" + sha256(BUILD).encode(), 200), FAILED_REQUEST),
    ("cut short (chunked)", srv.chunked([b"4.8|", sha256(BUILD).encode()], finish=False), FAILED_REQUEST),
    ("stall during headers", srv.stall(TIMEOUT + 3), lines.no_data(TIMEOUT)),
    ("stall during body", srv.stall_in_body(b"4.8|" + sha256(BUILD).encode(), 2, TIMEOUT + 3), lines.no_data(TIMEOUT)),
    ("endless body", srv.endless(), lines.too_large("1 MiB")),
    # A byte every half second never trips the time-out of each wait; the run's deadline ends it.
    ("trickle", srv.trickle(b"4.8|" + sha256(BUILD).encode(), 0.5), lines.PAST_DEADLINE),
    ("redirect loop", srv.redirect("/updates/linux-version.txt"), "Maximum (10) redirects followed"),
    ("redirect to plain http", srv.redirect("http://localhost:1/updates/linux-version.txt"), "http"),
    # A final redirect that names no Location sends no resource: a failing status.
    ("301 without Location", srv.reply(301, b"moved somewhere"), lines.http_status(301, "Moved Permanently")),
    ("corrupt gzip", srv.gzipped(b"4.8|" + sha256(BUILD).encode(), corrupt=True), FAILED_REQUEST),
    ("unknown content coding", srv.coded("x-squash", b"4.8|abc"), FAILED_REQUEST),
    ("empty body", srv.reply(200, b""), MALFORMED),
    ("binary garbage without a bar", srv.reply(200, bytes(b for b in range(256) if b != 0x7C) * 8), MALFORMED),
] + list(status_cases())

CERTIFICATE_CASES = [
    ("untrusted certificate", "untrusted", "SSL certificate problem"),
    ("expired certificate", "expired", "certificate has expired"),
    ("wrong host name", "wrong-name", "host name"),
]

BUILD_CASES = [
    ("cut short (Content-Length)", srv.cut_short(BUILD[:50000], len(BUILD)), DOWNLOAD_FAILED),
    ("cut short (chunked)", srv.chunked([BUILD[:50000]], finish=False), DOWNLOAD_FAILED),
    ("stall during headers", srv.stall(TIMEOUT + 3), DOWNLOAD_FAILED),
    ("stall during body", srv.stall_in_body(BUILD, 60000, TIMEOUT + 3), DOWNLOAD_FAILED),
    ("endless body with a file-size limit", srv.endless(), DOWNLOAD_FAILED),
    ("trickle", srv.trickle(BUILD, 1.0), DOWNLOAD_FAILED),
    ("redirect loop", srv.redirect("/updates/Korvix.lin"), DOWNLOAD_FAILED),
    ("redirect to plain http", srv.redirect("http://localhost:1/updates/Korvix.lin"), DOWNLOAD_FAILED),
    ("301 without Location", srv.reply(301, b"moved"), DOWNLOAD_FAILED),
    ("corrupt gzip", srv.gzipped(BUILD, corrupt=True), DOWNLOAD_FAILED),
    ("wrong digest", srv.reply(200, BUILD[:-1] + bytes([BUILD[-1] ^ 1])), MISMATCH),
    ("empty body", srv.reply(200, b""), MISMATCH),
] + [(name, handler, DOWNLOAD_FAILED) for name, handler, _ in status_cases()]


class HostileServerTest(UpdaterTest):
    def check_manifest_case(self, why):
        result = self.run_updater(timeout=60)
        self.assertEqual(result.rc, 0, repr(result))
        self.assertEqual(len(result.lines), 2, repr(result))
        self.assertEqual(result.lines[0], NOTHING_PENDING)
        self.assertTrue(result.lines[1].startswith(VERSION_INFO_FAILED), repr(result))
        self.assertIn(why.replace("{manifest}", f"{self.server.base_url}/linux-version.txt"), result.lines[1])
        self.assertFiles()

    def check_build_case(self, prefix, preexec=None):
        result = self.run_updater(timeout=60, preexec=preexec)
        self.assertEqual(result.rc, 0, repr(result))
        self.assertEqual(result.lines[:3], [NOTHING_PENDING, self.versions_line("4.7", "4.8"), self.download_line("4.8")], repr(result))
        self.assertEqual(len(result.lines), 4, repr(result))
        self.assertTrue(result.lines[3].startswith(prefix), repr(result))
        self.assertFiles()

    def assertFiles(self):
        self.assertFalse(self.exists("tmp"))
        self.assertFalse(self.exists("final"))
        self.assertEqual(self.read(self.path("version")), b"4.7\n")

    def cases(self):
        """Every case of the matrix: its name and a function that sets it up and checks it."""
        for name, handler, why in MANIFEST_CASES:
            def manifest_case(handler=handler, why=why):
                self.manifest(handler)
                self.check_manifest_case(why)
            yield f"manifest: {name}", manifest_case
        for name, certificate, why in CERTIFICATE_CASES:
            def certificate_case(certificate=certificate, why=why):
                self.publish("4.8", BUILD)
                self.server.certificate = certificate
                self.check_manifest_case(why)
            yield f"manifest: {name}", certificate_case
        for name, handler, prefix in BUILD_CASES:
            def build_case(name=name, handler=handler, prefix=prefix):
                self.publish("4.8", BUILD, build_reply=handler)
                self.check_build_case(prefix, preexec=file_size_limit if "file-size" in name else None)
            yield f"build: {name}", build_case

        def charset_case():
            # Invalid bytes in a declared charset become U+FFFD; the version then differs.
            self.manifest(srv.text(b"4.8\x80|" + sha256(BUILD).encode(), charset="us-ascii"))
            self.server.routes["/updates/Korvix.lin"] = srv.reply(404, b"")
            result = self.run_updater()
            self.assertEqual(result.lines[1], self.versions_line("4.7", "4.8\ufffd"), repr(result))
        yield "manifest: other charset with invalid bytes", charset_case

    def test_matrix(self):
        names, passed = [], []
        for name, case in self.cases():
            names.append(name)
            with self.subTest(name):
                self.reset_local()
                self.set_local_version("4.7\n")
                case()
                passed.append(name)
        print(f"\nhostile-server matrix: {len(passed)} of {len(names)} cases passed")
        if os.environ.get("KORVIX_MATRIX_REPORT"):
            with open(os.environ["KORVIX_MATRIX_REPORT"], "w") as f:
                json.dump({"passed": len(passed), "total": len(names), "cases": passed,
                           "failed": [n for n in names if n not in passed]}, f, indent=2)

if __name__ == "__main__":
    unittest.main()
