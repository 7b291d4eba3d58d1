"""Signed releases: an updater built with minisign public keys believes a manifest only once its
signature, made by the real minisign with keys made when the tests were configured, verifies, and
only while the signed fields of its trusted comment (times, size, version, digest) hold."""
import os
import socket
import time

import lines
import server as srv
from harness import SignedUpdaterTest, as_nobody_preexec, open_up, sha256, small_tmpfs
from lines import NOT_RUNNING, NOTHING_PENDING, UP_TO_DATE, VERSION_INFO_FAILED
from signing import comment, sign

BUILD = os.urandom(120000)
MANIFEST = "/updates/linux-version.txt"
SIGNATURE = "/updates/linux-version.txt.minisig"
# For a signature dated ahead of its clock, the updater records its clock less this (SIGNED_TIME_LAG
# in signed_time.h), not the date signed.
SIGNED_TIME_LAG = 3600
AHEAD = "the client's clock during the run, less SIGNED_TIME_LAG"


def counting_endless(sent, block=b"x" * 16384, limit_seconds=30):
    """A chunked body that never ends, adding up in sent[0] the bytes handed to the connection."""
    def handler(conn, request):
        # A small send buffer, so the count stays close to what the client has read.
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        conn.head(200, [("Transfer-Encoding", "chunked"), ("Content-Type", "application/octet-stream")])
        deadline = time.monotonic() + limit_seconds
        while time.monotonic() < deadline:
            conn.send(b"%x\r\n%s\r\n" % (len(block), block))
            sent[0] += len(block)
    return handler


class SignedTest(SignedUpdaterTest):

    def publish_signed(self, manifest=None, signature=None, **sign_options):
        manifest = manifest if manifest is not None else f"4.8|{sha256(BUILD)}\n".encode()
        self.server.routes[MANIFEST] = srv.reply(200, manifest)
        self.server.routes["/updates/Korvix.lin"] = srv.reply(200, BUILD, content_type="application/octet-stream")
        self.server.routes[SIGNATURE] = srv.reply(200, signature if signature is not None else sign(manifest, **sign_options))
        return manifest

    def test_signed_manifests_are_accepted(self):
        cases = {"prehashed (ED)": {}, "legacy (Ed)": dict(legacy=True), "the second built-in key": dict(key="second")}
        for name, options in cases.items():
            with self.subTest(name):
                self.reset_local()
                self.set_local_version("4.7\n")
                self.publish_signed(**options)
                self.assertLines(self.run_updater(), self.staged_lines("4.8"))
                self.assertStaged(BUILD, "4.8")
                self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE, "/updates/Korvix.lin"])

    def test_refusals(self):
        good = f"4.8|{sha256(BUILD)}\n".encode()
        signature = sign(good)
        parts = signature.split(b"\n")
        signature_url = f"{self.server.base_url}/linux-version.txt.minisig"
        altered_comment = b"\n".join([parts[0], parts[1], parts[2].replace(b"timestamp", b"Timestamp"), parts[3], b""])
        cases = {
            "signature missing (404)": (good, srv.reply(404, b"no"),
                                        lines.request_failed(signature_url, lines.http_status(404, "Not Found"))),
            "signed by another key": (good, sign(good, key="other"), lines.UNKNOWN_KEY),
            "manifest altered by one byte": (good.replace(b"4.8", b"4.9"), signature, lines.SIGNATURE_CHANGED),
            "manifest with a newline added": (good + b"\n", signature, lines.SIGNATURE_CHANGED),
            "trusted comment altered": (good, altered_comment, lines.COMMENT_CHANGED),
            "truncated signature file": (good, signature[:100], lines.SIGNATURE_MALFORMED),
            "garbage signature file": (good, os.urandom(200).replace(b"\n", b"x"), lines.SIGNATURE_MALFORMED),
            "over-size signature file": (good, signature + b"x" * 5000,
                                         lines.request_failed(signature_url, lines.too_large("4096 bytes"))),
        }
        for name, (manifest, reply, description) in cases.items():
            with self.subTest(name):
                self.reset_local()
                self.set_local_version("4.7\n")
                self.publish_signed(manifest=manifest, signature=b"")
                self.server.routes[SIGNATURE] = reply if callable(reply) else srv.reply(200, reply)
                self.refused(self.run_updater(), description, prefix=True)

    def test_a_pending_build_is_installed_before_a_refused_manifest(self):
        pending = b"an earlier, verified build"
        self.write(self.path("final"), pending, 0o644)
        self.publish_signed(signature=sign(b"something else"))
        result = self.run_updater()
        self.assertEqual(result.lines[:4], [NOT_RUNNING] + self.install_lines(), repr(result))
        self.assertEqual(result.lines[4:], [VERSION_INFO_FAILED + lines.SIGNATURE_CHANGED])
        self.assertEqual(self.read(self.path("app")), pending)

    # Fresh signatures: the signed fields against the clock and the newest signing time accepted.
    def refused(self, result, description, prefix=False):
        """One refusal line after the installer's, status 0, nothing fetched but the two files (twice:
        once more past the caches)."""
        self.assertEqual(len(result.lines), 2, repr(result))
        self.assertEqual(result.lines[0], NOTHING_PENDING)
        expected = lines.version_info_failure(description)
        if prefix:
            self.assertTrue(result.lines[1].startswith(expected), repr(result))
        else:
            self.assertEqual(result.lines[1], expected, repr(result))
        self.assertEqual(result.rc, 0)
        self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE] * 2,
                         "the pair once more past the caches, no download")
        self.assertEqual(os.listdir(self.path("updates")), [], "nothing staged")
        self.assertEqual(self.read(self.path("version")), b"4.7\n")

    def fresh_local(self):
        """reset_local, without a record of signing times, with version 4.7."""
        self.reset_local()
        if os.path.isdir(self.signed_time):
            os.rmdir(self.signed_time)
        elif os.path.exists(self.signed_time):
            os.unlink(self.signed_time)
        self.set_local_version("4.7\n")

    @property
    def signed_time(self):
        return os.path.join(self.local, "signed-time.txt")

    def recorded_time(self):
        return int(self.read(self.signed_time)) if os.path.exists(self.signed_time) else None

    def test_fresh_signatures(self):
        now = int(time.time())
        digest = sha256(BUILD)
        day = 86400
        # name: (comments of manifests accepted before, version, comment, None when staged or
        #        (description, a prefix only?), the signing time recorded afterwards, or AHEAD)
        cases = {
            "timed, nothing accepted yet": ([], "4.8", comment(timestamp=now - 100), None, now - 100),
            "untimed, nothing accepted yet": ([], "4.8", comment(file="linux-version.txt"), None, None),
            "the same signature again": ([comment(timestamp=now - 100)], "4.8", comment(timestamp=now - 100), None,
                                         now - 100),
            "replay of an older signature after a newer one": (
                [comment(timestamp=now - 100)], "4.8", comment(timestamp=now - 200),
                (lines.signed_replay(now - 200, now - 100), False), now - 100),
            "a rollback to an older version, newly signed": (
                [comment(timestamp=now - 100)], "4.6", comment(timestamp=now - 50), None, now - 50),
            "untimed after a timed one": ([comment(timestamp=now - 100)], "4.8", comment(file="linux-version.txt"),
                                          (lines.signed_untimed(now - 100), False), now - 100),
            "expired": ([], "4.8", comment(timestamp=now - 2 * day, expires=now - 10),
                        (lines.signed_expired(now - 10), True), None),
            "not yet expired": ([], "4.8", comment(timestamp=now - 100, expires=now + 3600), None, now - 100),
            "signed two days ahead of the clock": ([], "4.8", comment(timestamp=now + 2 * day),
                                                   (lines.signed_in_future(now + 2 * day), True), None),
            "signed an hour ahead of the clock": ([], "4.8", comment(timestamp=now + 3600), None, AHEAD),
            "signed version disagrees": ([], "4.8", comment(timestamp=now, version="4.9"),
                                         (lines.signed_version_differs("4.9", "4.8"), False), None),
            "signed digest disagrees": ([], "4.8", comment(timestamp=now, sha256="0" * 64),
                                        (lines.signed_digest_differs("0" * 64, digest), False), None),
            "malformed size": ([], "4.8", comment(timestamp=now, size="12k"),
                               (lines.signed_field_malformed("size", "12k"), False), None),
            "every field, as publish-build writes them": (
                [], "4.8", comment(timestamp=now, expires=now + 7 * day, size=len(BUILD), version="4.8",
                                   sha256=digest.upper(), file="linux-version.txt") + "\thashed", None, now),
        }
        for name, (earlier, version, final, refusal, recorded) in cases.items():
            with self.subTest(name):
                self.fresh_local()
                for accepted in earlier:
                    self.publish_signed(manifest=f"4.7|{digest}\n".encode(), comment=accepted)
                    self.assertEqual(self.run_updater().lines[-1], UP_TO_DATE)
                    self.server.reset()
                self.publish_signed(manifest=f"{version}|{digest}\n".encode(), comment=final)
                before = int(time.time())
                result = self.run_updater()
                after = int(time.time())
                if refusal is None:
                    self.assertLines(result, self.staged_lines(version))
                    self.assertStaged(BUILD, version)
                else:
                    self.refused(result, *refusal)
                if recorded is AHEAD:
                    self.assertRecordedClock(before, after)
                else:
                    self.assertEqual(self.recorded_time(), recorded)

    def assertRecordedClock(self, before, after):
        """The time recorded is the client's clock during a run between `before` and `after`, less
        the lag."""
        recorded = self.recorded_time()
        self.assertIsNotNone(recorded)
        self.assertTrue(before - SIGNED_TIME_LAG <= recorded <= after - SIGNED_TIME_LAG,
                        f"recorded {recorded}, the run between {before} and {after}")

    def test_a_signature_dated_ahead_strands_no_client(self):
        """A manifest signed by a clock 20 hours ahead is accepted, and what is recorded is the
        client's own clock less the lag, not the date signed: the next release, signed a moment
        later by a right clock, is staged, and a replay of a signature made before the recorded
        time is still refused. What the rule gives up: a signature dated between the recorded time
        and the one ahead (an earlier one from the same wrong clock, say) is accepted, until a
        later signature moves the record on."""
        digest = sha256(BUILD)
        ahead = 20 * 3600
        # name: (the date of the next signature, given the time recorded after the one ahead;
        #        staged?; the time recorded afterwards, given the one before, or AHEAD)
        cases = {
            "the next release, signed a moment later by a right clock": (
                lambda recorded: int(time.time()), True, lambda recorded, signed_at: signed_at),
            "a replay of a signature made before the recorded time": (
                lambda recorded: recorded - 1, False, lambda recorded, signed_at: recorded),
            "an earlier signature of the clock that is ahead, made a minute before": (
                lambda recorded: int(time.time()) + ahead - 60, True, lambda recorded, signed_at: AHEAD),
        }
        for name, (next_signed_at, staged, recorded_after) in cases.items():
            with self.subTest(name):
                self.fresh_local()
                self.publish_signed(manifest=f"4.7|{digest}\n".encode(), comment=comment(timestamp=int(time.time()) + ahead))
                before = int(time.time())
                self.assertEqual(self.run_updater().lines[-1], UP_TO_DATE)
                self.assertRecordedClock(before, int(time.time()))
                recorded = self.recorded_time()

                self.server.reset()
                signed_at = next_signed_at(recorded)
                self.publish_signed(comment=comment(timestamp=signed_at))
                before = int(time.time())
                result = self.run_updater()
                after = int(time.time())
                if staged:
                    self.assertLines(result, self.staged_lines("4.8"))
                    self.assertStaged(BUILD, "4.8")
                else:
                    self.refused(result, lines.signed_replay(signed_at, recorded))
                expected = recorded_after(recorded, signed_at)
                if expected is AHEAD:
                    self.assertRecordedClock(before, after)
                else:
                    self.assertEqual(self.recorded_time(), expected)

    def test_the_verified_bytes_are_parsed_whatever_charset_is_declared(self):
        manifest = f"4.8-\u00fc|{sha256(BUILD)}\n".encode()
        self.publish_signed(manifest=manifest, comment=comment(timestamp=int(time.time()), version="4.8-\u00fc"))
        self.server.routes[MANIFEST] = srv.text(manifest, charset="ISO-8859-1")
        self.assertLines(self.run_updater(), self.staged_lines("4.8-\u00fc"))
        self.assertStaged(BUILD, "4.8-\u00fc")

    def test_the_record_of_the_newest_signing_time(self):
        now = int(time.time())
        self.publish_signed(comment=comment(timestamp=now))
        cases = {
            "malformed": (b"1765000000 \n", lines.signed_time_malformed(self.signed_time), False),
            "half a line": (b"17650", lines.signed_time_malformed(self.signed_time), False),
            "empty": (b"", lines.signed_time_malformed(self.signed_time), False),
            "a folder": (None, lines.signed_time_unreadable(self.signed_time), True),
        }
        for name, (contents, description, prefix) in cases.items():
            with self.subTest(name):
                self.fresh_local()
                self.publish_signed(comment=comment(timestamp=now))
                if contents is None:
                    os.makedirs(self.signed_time)
                else:
                    self.write(self.signed_time, contents)
                self.refused(self.run_updater(), description, prefix)
                if contents is None:
                    self.assertTrue(os.path.isdir(self.signed_time))
                else:
                    self.assertEqual(self.read(self.signed_time), contents, "never reset")

    def test_a_signing_time_that_cannot_be_recorded_is_a_refusal(self):
        self.publish_signed(comment=comment(timestamp=int(time.time())))
        os.makedirs(self.path("updates"))
        preexec = None
        if os.geteuid() == 0:
            open_up(self.root)
            preexec = as_nobody_preexec()
        os.chmod(self.local, 0o555)
        self.addCleanup(os.chmod, self.local, 0o755)
        result = self.run_updater(preexec=preexec)
        # A local folder that cannot take the signing time cannot take the status record either.
        self.assertTrue(result.lines[-1].startswith(lines.STATUS_RECORD_FAILED), repr(result))
        result.lines.pop()
        self.refused(result, lines.signed_time_unrecordable(self.signed_time), True)
        self.assertFalse(os.path.exists(self.signed_time))

    def test_a_server_sending_more_than_the_signed_size_is_stopped(self):
        size = 1 << 20
        for name, reply_of in {"endless, no length": None,
                               "announcing more": lambda: srv.reply(200, b"y" * (size + 1),
                                                                    content_type="application/octet-stream")}.items():
            with self.subTest(name):
                self.fresh_local()
                self.publish_signed(comment=comment(timestamp=int(time.time()), size=size))
                sent = [0]
                self.server.routes["/updates/Korvix.lin"] = reply_of() if reply_of else counting_endless(sent)
                result = self.run_updater(timeout=60)
                self.assertLines(result, [NOTHING_PENDING, self.versions_line("4.7", "4.8"), self.download_line("4.8"),
                                          lines.longer_than_signed(size)])
                self.assertEqual(os.listdir(self.path("updates")), [], "the partial download is removed")
                self.assertEqual(self.read(self.path("version")), b"4.7\n")
                if reply_of is None:
                    time.sleep(0.5)  # the server notices the closed connection
                    # What the client read, plus the two sockets' buffers on loopback.
                    self.assertGreater(sent[0], size)
                    self.assertLess(sent[0], size + 4 * 1024 * 1024, f"{sent[0]} bytes sent")
                    print(f"\n  endless body: {sent[0] - size} bytes sent past the signed size", flush=True)

    def test_a_staging_folder_too_small_for_the_signed_size(self):
        updates = self.path("updates")
        small_tmpfs(self, updates, 64 * 1024)
        self.publish_signed(comment=comment(timestamp=int(time.time()), size=len(BUILD)))
        result = self.run_updater()
        free = os.statvfs(updates).f_bavail * os.statvfs(updates).f_frsize
        self.assertLines(result, [NOTHING_PENDING, self.versions_line("4.7", "4.8"), self.download_line("4.8"),
                                  lines.too_little_space(updates, len(BUILD)).format(free=free)])
        self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE], "nothing downloaded")
        self.assertEqual(os.listdir(updates), [])
        self.assertEqual(self.read(self.path("version")), b"4.7\n")
