"""The version check: layout, the local version file, the manifest and the HTTPS rules."""
import os
import unittest

import lines
import server as srv
from harness import TIMEOUT, UpdaterTest, sha256
from lines import FINAL_LINE, MALFORMED, NOTHING_PENDING, UP_TO_DATE, UPDATES_DIR_FAILED, VERSION_INFO_FAILED, versions

DIGEST = sha256(b"build")


class VersionCheckTest(UpdaterTest):
    def manifest_url(self):
        return f"{self.server.base_url}/linux-version.txt"

    def assertVersionFailure(self, result, reason_part):
        self.assertEqual(len(result.lines), 2, repr(result))
        self.assertEqual(result.lines[0], NOTHING_PENDING)
        self.assertTrue(result.lines[1].startswith(VERSION_INFO_FAILED), repr(result))
        self.assertIn(reason_part, result.lines[1], repr(result))
        self.assertEqual(result.rc, 0)
        self.assertFalse(self.exists("tmp"))

    def test_up_to_date_writes_exactly_three_lines(self):
        self.set_local_version("4.8\n")
        self.publish("4.8", b"build")
        result = self.run_updater()
        self.assertLines(result, [NOTHING_PENDING, self.versions_line("4.8", "4.8"), UP_TO_DATE])
        self.assertEqual(result.err, "")
        self.assertEqual(self.server.paths_requested(), ["/updates/linux-version.txt"])
        self.assertEqual(self.fake_calls(), [], "nothing pending starts no child process")

    def test_local_version_file_is_read_strictly_and_trimmed(self):
        cases = [
            (b"  1.2.3\n\n", "1.2.3", True),
            (b"\xc2\xa0\xe3\x80\x801.2.3\r\n", "1.2.3", True),  # U+00A0 and U+3000 are trimmed
            (b"\xef\xbb\xbf1.2.3\n", "\ufeff1.2.3", False),  # the byte-order mark is not
            (b"", "", False),
        ]
        for contents, local, equal in cases:
            with self.subTest(contents=contents):
                self.server.reset()
                self.set_local_version(contents)
                self.manifest(srv.text(f"1.2.3|{'0' * 64}"))
                result = self.run_updater()
                self.assertEqual(result.lines[1], self.versions_line(local, "1.2.3"), repr(result))
                if equal:
                    self.assertLines(result, [NOTHING_PENDING, self.versions_line(local, "1.2.3"), UP_TO_DATE])
                else:
                    self.assertEqual(result.lines[2], self.download_line("1.2.3"))

    def test_empty_local_version_gives_three_blanks(self):
        self.set_local_version("\n")
        self.publish("4.8", b"")
        result = self.run_updater()
        self.assertEqual(result.lines[1], versions("", "4.8"))

    def test_missing_version_file_reads_as_0_0_0_and_versions_are_opaque(self):
        for local, remote in ((None, "4.8"), ("4.0", "4.0.0"), ("5.0", "4.9"), ("4.8", "4.8 beta")):
            with self.subTest(local=local, remote=remote):
                self.reset_local()
                if local is not None:
                    self.set_local_version(local)
                self.publish(remote, b"new build")
                result = self.run_updater()
                self.assertEqual(result.lines[1:3], [self.versions_line(local or "0.0.0", remote), self.download_line(remote)])
                self.assertEqual(result.lines[-1], FINAL_LINE)

    def test_bad_version_files_are_reported_and_the_server_is_not_contacted(self):
        cases = {
            "invalid byte": (b"4.\xff8", "is not valid UTF-8"),
            "overlong": (b"4.\xc0\xae8", "is not valid UTF-8"),
            "encoded surrogate": (b"4.\xed\xa0\x808", "is not valid UTF-8"),
            "truncated": (b"4.8\xe2\x82", "is not valid UTF-8"),
        }
        for name, (contents, reason) in cases.items():
            with self.subTest(name):
                self.server.reset()
                self.set_local_version(contents)
                self.publish("4.8", b"build")
                result = self.run_updater()
                self.assertVersionFailure(result, reason)
                self.assertIn(self.path("version"), result.lines[1])
                self.assertEqual(self.server.paths_requested(), [])

    def test_folder_in_place_of_version_file(self):
        os.makedirs(self.path("version"))
        self.publish("4.8", b"build")
        result = self.run_updater()
        self.assertVersionFailure(result, "Is a directory")
        self.assertEqual(self.server.paths_requested(), [])

    def test_version_file_that_is_no_regular_file(self):
        # A FIFO with no writer would hold a reading run for ever; a device is not even opened.
        cases = {
            "a FIFO": lambda path: os.mkfifo(path),
            "a device (a link to /dev/null)": lambda path: os.symlink("/dev/null", path),
        }
        for name, make in cases.items():
            with self.subTest(name):
                self.reset_local()
                self.server.reset()
                make(self.path("version"))
                self.publish("4.8", b"build")
                result = self.run_updater(timeout=30)
                self.assertVersionFailure(result, f"cannot read {self.path('version')}: {lines.NOT_REGULAR_FILE}")
                self.assertEqual(self.server.paths_requested(), [])

    def test_updates_dir_that_cannot_be_created_ends_the_run_with_status_1(self):
        self.write(self.path("updates"), "a file")
        self.publish("4.8", b"build")
        result = self.run_updater()
        self.assertLines(result, [UPDATES_DIR_FAILED + lines.cannot_create_folder(self.path("updates"), "Not a directory")], rc=1)
        self.assertEqual(self.server.paths_requested(), [])
        self.assertEqual(self.fake_calls(), [])

    def test_malformed_manifests(self):
        malformed = VERSION_INFO_FAILED + MALFORMED
        for body in (b"4.8 " + DIGEST.encode(), b"", b" \n\t "):
            with self.subTest(body=body):
                self.server.reset()
                self.set_local_version("4.8")
                self.manifest(srv.text(body))
                self.assertLines(self.run_updater(), [NOTHING_PENDING, malformed])

    def test_manifest_fields_are_trimmed_and_the_digest_lower_cased(self):
        self.set_local_version("4.8")
        self.manifest(srv.text(f"  4.8 | {DIGEST.upper()} \n"))
        self.assertLines(self.run_updater(), [NOTHING_PENDING, self.versions_line("4.8", "4.8"), UP_TO_DATE])

    def test_manifest_charset_and_content_coding(self):
        cases = {
            # U+00A0 around the version is white space once the body is decoded as Latin-1.
            "latin-1": (srv.text(b"\xa04.8\xa0|" + DIGEST.encode(), charset="iso-8859-1"), "4.8"),
            "utf-16": (srv.text(f"4.8|{DIGEST}".encode("utf-16"), charset="utf-16"), "4.8"),
            "invalid utf-8 becomes U+FFFD": (srv.text(b"4.8\xff|" + DIGEST.encode(), charset="utf-8"), "4.8\ufffd"),
            "unknown charset is utf-8": (srv.text(f"4.8|{DIGEST}", charset="x-no-such-charset"), "4.8"),
            "gzip": (srv.gzipped(f"4.8|{DIGEST}".encode()), "4.8"),
        }
        for name, (handler, remote) in cases.items():
            with self.subTest(name):
                self.server.reset()
                self.set_local_version("4.8")
                self.manifest(handler)
                result = self.run_updater()
                self.assertEqual(result.lines[1], self.versions_line("4.8", remote), repr(result))
        accepted = self.server.requests[-1]["headers"].get("accept-encoding", "")
        for coding in ("gzip", "deflate"):
            self.assertIn(coding, accepted)

    def test_failing_statuses_name_the_status(self):
        for status, reason in ((404, lines.http_status(404, "Not Found")), (503, lines.http_status(503, "Service Unavailable")),
                               (599, lines.http_status(599))):
            with self.subTest(status=status):
                self.server.reset()
                self.set_local_version("4.8")
                self.manifest(srv.text(f"4.8|{DIGEST}", status=status))
                result = self.run_updater()
                self.assertVersionFailure(result, lines.request_failed(self.manifest_url(), reason))

    def test_redirects_are_followed_over_https_only(self):
        self.set_local_version("4.8")
        self.server.routes["/updates/linux-version.txt"] = srv.redirect("/moved/manifest", 301)
        self.server.routes["/moved/manifest"] = srv.redirect(f"https://127.0.0.1:{self.server.port}/final", 302)
        self.server.routes["/final"] = srv.text(f"4.8|{DIGEST}")
        self.assertLines(self.run_updater(), [NOTHING_PENDING, self.versions_line("4.8", "4.8"), UP_TO_DATE])

        for name, target, reason in (("plain http", f"http://localhost:{self.server.port}/final", "http"),
                                     ("loop", "/updates/linux-version.txt", "redirects")):
            with self.subTest(name):
                self.server.routes["/updates/linux-version.txt"] = srv.redirect(target)
                self.assertVersionFailure(self.run_updater(), reason)

    def test_certificates_that_do_not_verify(self):
        for certificate, reason in (("untrusted", "SSL certificate problem"),
                                    ("wrong-name", "host name"),
                                    ("expired", "expired")):
            with self.subTest(certificate):
                self.server.reset()
                self.server.certificate = certificate
                self.set_local_version("4.8")
                self.manifest(srv.text(f"4.8|{DIGEST}"))
                self.assertVersionFailure(self.run_updater(), reason)
                self.assertEqual(self.server.paths_requested(), [], "no request goes over an unverified connection")

    def test_stalls_past_the_time_out(self):
        self.set_local_version("4.8")
        for name in ("headers", "handshake", "body"):
            with self.subTest(name):
                self.server.reset()
                if name == "headers":
                    self.manifest(srv.stall(TIMEOUT + 3, srv.text(f"4.8|{DIGEST}")))
                elif name == "handshake":
                    self.server.handshake_delay = TIMEOUT + 3
                else:
                    self.manifest(srv.stall_in_body(f"4.8|{DIGEST}".encode(), 3, TIMEOUT + 3))
                result = self.run_updater(timeout=30)
                self.assertVersionFailure(result, "timeout" if name == "handshake" else lines.no_data(TIMEOUT))

    def test_a_slow_server_within_the_time_out_is_fine(self):
        self.set_local_version("4.8")
        self.manifest(srv.stall_in_body(f"4.8|{DIGEST}".encode(), 3, TIMEOUT / 4))
        self.assertLines(self.run_updater(), [NOTHING_PENDING, self.versions_line("4.8", "4.8"), UP_TO_DATE])

    def test_connection_refused(self):
        self.set_local_version("4.8")
        self.server.stop()
        try:
            result = self.run_updater()
        finally:
            self.server.start()
        self.assertVersionFailure(result, "onnect")

    def test_manifest_larger_than_1_mib_is_refused(self):
        self.set_local_version("4.8")
        self.manifest(srv.endless())
        result = self.run_updater(timeout=60)
        self.assertVersionFailure(result, lines.too_large("1 MiB"))

    def test_manifest_body_cut_short(self):
        self.set_local_version("4.8")
        for name, handler in (("content-length", srv.cut_short(f"4.8|{DIGEST}".encode(), 500)),
                              ("chunked", srv.chunked([b"4.8|", DIGEST.encode()], finish=False))):
            with self.subTest(name):
                self.manifest(handler)
                self.assertVersionFailure(self.run_updater(), "")


if __name__ == "__main__":
    unittest.main()
