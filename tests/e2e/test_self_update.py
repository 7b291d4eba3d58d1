"""The updater's update of itself: an updater built with public keys takes a build of itself that
the verified manifest announces (updater_version, updater_sha256 and updater_size in the trusted
comment) only once its digest, machine and embedded version are the announced ones and it has
qualified, an up-to-date run against the live server in a scratch copy of the local folder; then
it renames it over its own executable and keeps the old one as korvix_updater.prev. Every build
here is a real updater (tests/CMakeLists.txt: version 1 is the signed updater, trusting "first"
and "second"; version 2 trusts "first" and "next"; 2.1 is built for a server on a second port; one
cannot qualify; three of version 2 trust no key that signs: none, "next" alone, and a forged keys
note without keys), and every signature is made by the real minisign, as publish-build would."""
import os
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

import lines
import server as srv
import status_record
from harness import PKI, SIGNED_UPDATER, UpdaterTest, as_nobody_preexec, can_drop_privileges, open_up, sha256, small_tmpfs
from lines import NOT_RUNNING, NOTHING_PENDING, UP_TO_DATE
from signing import KEYS, comment, sign
from test_build_platform import EM_AARCH64, Elf

V1 = SIGNED_UPDATER
V2 = os.environ.get("KORVIX_UPDATER_SELF_V2", "")
MOVED = os.environ.get("KORVIX_UPDATER_SELF_MOVED", "")
UNQUALIFIED = os.environ.get("KORVIX_UPDATER_SELF_UNQUALIFIED", "")
KEYLESS = os.environ.get("KORVIX_UPDATER_SELF_KEYLESS", "")
NEXT_ONLY = os.environ.get("KORVIX_UPDATER_SELF_NEXT_ONLY", "")
FORGED = os.environ.get("KORVIX_UPDATER_SELF_FORGED", "")
TIMEOUT = int(os.environ.get("KORVIX_TEST_TIMEOUT", "2"))
MOVED_PORT = int(os.environ.get("KORVIX_TEST_MOVED_PORT", "0"))
PUBLISHER = os.environ.get("KORVIX_PUBLISHER", "")
if PUBLISHER:
    sys.path.insert(0, PUBLISHER)

MANIFEST = "/updates/linux-version.txt"
SIGNATURE = "/updates/linux-version.txt.minisig"
BUILD_PATH = "/updates/Korvix.lin"
UPDATER = "/updates/korvix_updater"
BUILD = os.urandom(60000)
SCRIPT = b"#!/bin/sh\nexit 1\n"
DAY = 86400


def read(path):
    with open(path, "rb") as f:
        return f.read()


def embedded_version(path):
    from korvix_publish.updater_build import read_updater_build
    return read_updater_build(path).version


class SelfUpdateTest(UpdaterTest):
    updater_binary = V1

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not all((V1, V2, MOVED, UNQUALIFIED, KEYLESS, NEXT_ONLY, FORGED, KEYS, PUBLISHER)):
            raise unittest.SkipTest("the updater builds and keys are named by ctest")
        cls.v1, cls.v2, cls.moved, cls.unqualified = (read(p) for p in (V1, V2, MOVED, UNQUALIFIED))
        cls.v1_version = embedded_version(V1)

    def setUp(self):
        super().setUp()
        self.fresh("4.8")

    # The local folder and the publication
    def fresh(self, local_version):
        """A local folder with version 1 of the updater alone and `local_version` recorded."""
        self.reset_local()
        shutil.rmtree(self.local)
        os.makedirs(self.local)
        shutil.copy2(V1, self.updater)
        self.set_local_version(local_version + "\n")

    def publish(self, updater, version, served=None, app="4.8", build=BUILD, key="first", server=None,
                **extra_fields):
        """The application's `build` as `app`, and the updater build `updater` announced as `version`
        (its digest and size signed), the server sending `served` in its place; signed with `key`."""
        server = server or self.server
        manifest = f"{app}|{sha256(build)}\n".encode()
        fields = dict(timestamp=int(time.time()), size=len(build), version=app, sha256=sha256(build),
                      updater_version=version, updater_sha256=sha256(updater), updater_size=len(updater))
        fields.update(extra_fields)
        signature = sign(manifest, key=key, comment=comment(**fields))
        server.routes[MANIFEST] = srv.reply(200, manifest)
        server.routes[SIGNATURE] = srv.reply(200, signature)
        server.routes[BUILD_PATH] = srv.reply(200, build, content_type="application/octet-stream")
        server.routes[UPDATER] = srv.reply(200, updater if served is None else served,
                                           content_type="application/octet-stream")
        return manifest, signature

    def serve_first_then(self, first_pair, later_pair):
        """The manifest and its signature: `first_pair` (as publish returns it) at the first request
        of each, `later_pair` at every later one (the candidate's qualifying run among them)."""
        asked = {MANIFEST: 0, SIGNATURE: 0}

        def told(path, index):
            def handler(conn, request):
                asked[path] += 1
                srv.reply(200, (first_pair if asked[path] == 1 else later_pair)[index])(conn, request)
            return handler
        self.server.routes[MANIFEST] = told(MANIFEST, 0)
        self.server.routes[SIGNATURE] = told(SIGNATURE, 1)

    @property
    def previous(self):
        return self.updater + ".prev"

    @property
    def record_file(self):
        return os.path.join(self.local, "updater-refused.txt")

    def record(self):
        """The record of the refused build: (digest, refusal, time, reason)."""
        digest, refusal, at, reason = read(self.record_file).decode().rstrip("\n").split(" ", 3)
        return digest, refusal, int(at), reason

    def set_record_time(self, at):
        digest, refusal, _, reason = self.record()
        self.write(self.record_file, f"{digest} {refusal} {at} {reason}\n")

    # Expected outcomes
    def up_to_date_lines(self, version="4.8"):
        return [NOTHING_PENDING, self.versions_line(version, version), UP_TO_DATE]

    def assertReplaced(self, new):
        self.assertEqual(read(self.updater), new, "the executable is the new build")
        self.assertEqual(stat.S_IMODE(os.stat(self.updater).st_mode), 0o755)
        self.assertEqual(read(self.previous), self.v1, "the old build is kept")
        self.assertNoScratch()

    def assertKept(self, mode=0o755):
        self.assertEqual(read(self.updater), self.v1, "the old executable stays")
        self.assertEqual(stat.S_IMODE(os.stat(self.updater).st_mode), mode)
        self.assertFalse(os.path.exists(self.previous))
        self.assertNoScratch()

    def assertNoScratch(self):
        left = [n for n in os.listdir(self.local) if n.startswith(".")]
        self.assertEqual(left, [], "no scratch copy or download is left in the local folder")

    def user_agents(self):
        with self.server.lock:
            return [r["headers"].get("user-agent") for r in self.server.requests]

    # The cases
    def test_a_new_build_qualifies_and_replaces_the_executable(self):
        v2_digest = sha256(self.v2)
        cases = {"the application up to date": "4.8", "the application's build staged in the same run": "4.7"}
        for name, local in cases.items():
            with self.subTest(name):
                self.fresh(local)
                self.publish(self.v2, "2.0.0")
                result = self.run_updater()
                staged = local != "4.8"
                application = self.staged_lines("4.8", local) if staged else self.up_to_date_lines()
                self.assertLines(result, application + [lines.updater_updated(self.v1_version, "2.0.0")])
                self.assertReplaced(self.v2)
                targets = self.server.targets_requested()
                self.assertEqual(self.server.paths_requested(),
                                 [MANIFEST, SIGNATURE] + ([BUILD_PATH] if staged else []) + [UPDATER, MANIFEST, SIGNATURE],
                                 "the qualifying run asks for the manifest and its signature once")
                self.assertIn(f"{UPDATER}?sha256={v2_digest}", targets, "asked for under its digest")
                # The new build, with the application's version the copy of version.txt names, saying
                # that it qualifies (never counted as an install).
                new_agent = f"korvix_updater/2.0.0 Korvix/4.8 (Linux {os.uname().machine})"
                qualifying_agent = new_agent[:-1] + "; qualifying)"
                self.assertEqual(self.user_agents()[-2:], [qualifying_agent] * 2, "the qualifying run is the new build")
                if staged:
                    self.assertStaged(BUILD, "4.8")
                else:
                    self.assertFalse(os.path.exists(os.path.join(self.home, ".korvix")), "HOME is not the candidate's")
                self.assertEqual(self.fake_calls(), [], "no process utility is run, by either build")
                self.assertEqual(sorted(os.listdir(self.local)),
                                 ["korvix_updater", "korvix_updater.prev", "korvix_updater.prom", "signed-time.txt", "updates",
                                  "version.txt"])

                # The next run is the new build, and finds nothing more to download.
                self.server.reset()
                self.publish(self.v2, "2.0.0")
                result = self.run_updater()
                installed = [NOT_RUNNING] + self.install_lines() if staged else [NOTHING_PENDING]
                self.assertLines(result, installed + [self.versions_line("4.8", "4.8"), UP_TO_DATE])
                self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE])
                self.assertEqual(self.user_agents(), [new_agent] * 2)

    def test_refused_builds_are_never_downloaded_again(self):
        v2 = self.v2
        elf = Elf(self.v1)
        other = EM_AARCH64 if elf.machine() != EM_AARCH64 else 62
        foreign = Elf(v2).with_machine(other)
        # name: (the build signed, the version announced, the bytes served, the reason)
        cases = {
            "for another machine": (foreign, "2.0.0", foreign,
                                    lines.updater_other_machine(Elf(foreign).platform(), elf.platform())),
            "an embedded version other than the announced": (self.moved, "2.0.0", self.moved,
                                                             lines.updater_embedded_version("2.1.0")),
            "not an updater build (a script)": (SCRIPT, "2.0.0", SCRIPT, lines.UPDATER_NOT_A_BUILD),
        }
        for name, (signed, version, served, reason) in cases.items():
            with self.subTest(name):
                self.fresh("4.8")
                self.publish(signed, version, served)
                result = self.run_updater()
                self.assertLines(result, self.up_to_date_lines() + [lines.updater_not_updated(version, reason)])
                self.assertKept()
                self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE, UPDATER], "nothing is run")
                digest, refusal, at, recorded = self.record()
                self.assertEqual((digest, refusal, recorded), (sha256(signed), "refused", reason))

                # The next runs leave that build alone, without a download.
                self.server.reset()
                self.publish(signed, version, served)
                result = self.run_updater()
                self.assertLines(result, self.up_to_date_lines() + [
                    lines.updater_not_updated(version, lines.updater_refused_before(reason, at))])
                self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE])
                self.assertKept()

                # A build of another digest is tried afresh (the build with a byte appended, which
                # an ELF executable ignores).
                self.server.reset()
                self.publish(v2 + b"\0", "2.0.0")
                self.assertEqual(self.run_updater().lines[-1], lines.updater_updated(self.v1_version, "2.0.0"))
                self.assertEqual(read(self.updater), v2 + b"\0")

    def test_a_truncated_build_is_not_recorded(self):
        # Announced shorter than signed, its body is never read: a cache or an upload in progress
        # may be at fault, not the build, so the next run asks again (one request, no body).
        v2 = self.v2
        for run in range(2):
            self.server.reset()
            self.publish(v2, "2.0.0", v2[:-4096])
            self.assertLines(self.run_updater(), self.up_to_date_lines() + [lines.updater_not_updated(
                "2.0.0", lines.updater_download_failed(lines.shorter_than_signed_text(len(v2) - 4096, len(v2))))])
            self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE, UPDATER])
            self.assertFalse(os.path.exists(self.record_file))
            self.assertKept()

    def test_a_build_that_cannot_qualify_is_tried_again_a_day_later(self):
        version = "2.0.0-unqualified"
        self.publish(self.unqualified, version)
        result = self.run_updater()
        # Its certificate authority does not exist: its check of the manifest fails.
        failed = lines.updater_not_updated(version, lines.updater_unqualified(0, lines.version_info_failure("")))
        self.assertEqual(result.lines[:3], self.up_to_date_lines(), repr(result))
        self.assertEqual(len(result.lines), 4, repr(result))
        self.assertTrue(result.lines[3].startswith(failed), repr(result))
        self.assertEqual(result.rc, 0)
        self.assertKept()
        digest, refusal, at, reason = self.record()
        self.assertEqual((digest, refusal), (sha256(self.unqualified), "unqualified"))
        self.assertEqual(lines.updater_not_updated(version, reason), result.lines[3])

        # The next runs of the same day leave it alone.
        for _ in range(2):
            self.server.reset()
            self.publish(self.unqualified, version)
            result = self.run_updater()
            self.assertLines(result, self.up_to_date_lines() + [
                lines.updater_not_updated(version, lines.updater_retried_later(reason, at))])
            self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE], "no download")

        # A day later it is downloaded and run once more.
        self.set_record_time(at - DAY - 1)
        self.server.reset()
        self.publish(self.unqualified, version)
        result = self.run_updater()
        self.assertTrue(result.lines[-1].startswith(failed), repr(result))
        self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE, UPDATER])
        self.assertGreaterEqual(self.record()[2], at)
        self.assertKept()

    def test_an_announcement_without_digest_or_size_is_not_followed(self):
        # name: (a field left out, a field's value replaced, text added to the comment); a malformed
        # or repeated updater field costs the application nothing: the manifest is believed.
        cases = {
            "no updater_sha256": ("updater_sha256", {}, ""),
            "no updater_size": ("updater_size", {}, ""),
            "a size of 0": (None, {"updater_size": 0}, ""),
            "a size past 64 bits": (None, {"updater_size": "99999999999999999999"}, ""),
            "a size not a number": (None, {"updater_size": "12MB"}, ""),
            "a digest not 64 hexadecimal digits": (None, {"updater_sha256": sha256(self.v2)[:-1] + "g"}, ""),
            "the size given twice": (None, {}, f"\tupdater_size:{len(self.v2)}"),
        }
        for name, (missing, replaced, added) in cases.items():
            with self.subTest(name):
                self.fresh("4.8")
                self.server.reset()
                manifest = f"4.8|{sha256(BUILD)}\n".encode()
                fields = dict(timestamp=int(time.time()), updater_version="2.0.0", updater_sha256=sha256(self.v2),
                              updater_size=len(self.v2))
                if missing:
                    del fields[missing]
                fields.update(replaced)
                self.server.routes[MANIFEST] = srv.reply(200, manifest)
                self.server.routes[SIGNATURE] = srv.reply(200, sign(manifest, comment=comment(**fields) + added))
                self.assertLines(self.run_updater(), self.up_to_date_lines() + [
                    lines.updater_not_updated("2.0.0", lines.UPDATER_INCOMPLETE)])
                self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE])
                self.assertKept()

    def test_a_read_only_updater_folder(self):
        if not can_drop_privileges():
            self.skipTest("a folder read-only for the updater takes a run as another user (root only)")
        self.fresh("4.7")
        # The signing time is recorded already (a run records only a newer one, which takes a
        # writable folder); the staging folder stays writable.
        self.write(os.path.join(self.local, "signed-time.txt"), f"{int(time.time()) - 5}\n")
        self.publish(self.v2, "2.0.0", timestamp=int(time.time()) - 5)
        os.makedirs(self.path("updates"))
        open_up(self.root)
        os.chmod(self.local, 0o555)
        self.addCleanup(os.chmod, self.local, 0o755)
        result = self.run_updater(preexec=as_nobody_preexec())
        # Nor can the status record be written there.
        self.assertTrue(result.lines[-1].startswith(lines.STATUS_RECORD_FAILED), repr(result))
        self.assertEqual(result.lines[:-2], self.staged_lines("4.8"), repr(result))
        self.assertTrue(result.lines[-2].startswith(
            lines.updater_not_updated("2.0.0", lines.updater_folder_unwritable(self.local))), repr(result))
        self.assertEqual(result.rc, 0)
        self.assertStaged(BUILD, "4.8")
        self.assertKept(mode=0o777)
        self.assertNotIn(UPDATER, self.server.paths_requested(), "nothing downloaded")

    def test_a_local_folder_too_small_for_the_signed_size(self):
        shutil.rmtree(self.local)
        small_tmpfs(self, self.local, len(self.v1) + 256 * 1024)
        shutil.copy2(V1, self.updater)
        self.set_local_version("4.8\n")
        self.publish(self.v2, "2.0.0")
        result = self.run_updater()
        # The free space as the run found it, before it wrote its status record.
        os.unlink(os.path.join(self.local, status_record.FILE_NAME))
        free = os.statvfs(self.local).f_bavail * os.statvfs(self.local).f_frsize
        self.assertLines(result, self.up_to_date_lines() + [lines.updater_not_updated(
            "2.0.0", lines.updater_too_little_space(self.local, len(self.v2)).format(free=free))])
        self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE], "nothing downloaded")
        self.assertKept()

    def test_a_qualifying_run_never_updates_itself(self):
        # The run of version 1 is told of version 2; every later request is told of a version 3,
        # which the qualifying run of version 2 must leave alone.
        third = self.v2 + b"\0\0"
        first_pair = self.publish(self.v2, "2.0.0")
        later_pair = self.publish(third, "3.0.0")
        self.serve_first_then(first_pair, later_pair)
        self.server.routes[UPDATER] = srv.reply(200, self.v2, content_type="application/octet-stream")
        result = self.run_updater()
        self.assertLines(result, self.up_to_date_lines() + [lines.updater_updated(self.v1_version, "2.0.0")])
        self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE, UPDATER, MANIFEST, SIGNATURE],
                         "one download, by the run of version 1")
        self.assertReplaced(self.v2)
        # Outside a qualifying run, version 2 does follow the announcement of version 3.
        self.server.reset()
        served = self.v2 + b"\1\1"
        self.publish(third, "3.0.0", served=served)
        result = self.run_updater()
        self.assertEqual(result.lines[-1], lines.updater_not_updated(
            "3.0.0", lines.updater_digest(sha256(served), sha256(third))))

    def test_the_qualifying_run_holds_nothing_of_the_updater(self):
        # Seen from the server while the candidate asks for the manifest: its descriptors past the
        # standard three, and its HOME and PATH.
        manifest, signature = self.publish(self.v2, "2.0.0")
        scratch_prefix = os.path.join(self.local, ".korvix_updater.qualifying-")
        seen = {}

        def descriptors(pid, first):
            found = set()
            for name in os.listdir(f"/proc/{pid}/fd"):
                if int(name) >= first:
                    try:
                        st = os.stat(f"/proc/{pid}/fd/{name}")
                    except OSError:
                        continue
                    found.add((st.st_dev, st.st_ino))
            return found

        def inspect(conn, request):
            for pid in (p for p in os.listdir("/proc") if p.isdigit()):
                try:
                    if not os.readlink(f"/proc/{pid}/exe").startswith(scratch_prefix):
                        continue
                    status = read(f"/proc/{pid}/status").decode()
                    parent = next(l.split()[1] for l in status.splitlines() if l.startswith("PPid:"))
                    seen["shared"] = descriptors(pid, 3) & descriptors(parent, 0)
                    seen["environment"] = dict(v.split("=", 1) for v in read(f"/proc/{pid}/environ").decode().split("\0") if v)
                except OSError:
                    continue
            srv.reply(200, manifest)(conn, request)
        self.server.routes[MANIFEST] = inspect
        result = self.run_updater()
        self.assertEqual(result.lines[-1], lines.updater_updated(self.v1_version, "2.0.0"), repr(result))
        self.assertIn("shared", seen, "the qualifying run was seen")
        self.assertEqual(seen["shared"], set(), "no descriptor of the updater reaches the qualifying run")
        self.assertTrue(seen["environment"]["HOME"].startswith(scratch_prefix))
        self.assertTrue(seen["environment"]["PATH"].startswith(scratch_prefix))

    def test_a_key_rotation(self):
        # Version 1 trusts {first, second}; version 2, signed with first, trusts {first, next}.
        self.fresh("4.7")
        self.publish(self.v2, "2.0.0", key="first")
        self.assertLines(self.run_updater(), self.staged_lines("4.8") + [lines.updater_updated(self.v1_version, "2.0.0")])
        # From now on the publisher signs with next only: clients on version 2 go on updating.
        newer = os.urandom(61000)
        self.server.reset()
        self.publish(self.v2, "2.0.0", app="4.9", build=newer, key="next")
        self.assertLines(self.run_updater(), [NOT_RUNNING] + self.install_lines() + self.staged_lines("4.9", "4.8")[1:])
        self.assertStaged(newer, "4.9")
        # A client still on version 1 does not know the key.
        self.fresh("4.8")
        self.publish(self.v2, "2.0.0", app="4.9", build=newer, key="next")
        result = self.run_updater()
        self.assertEqual(result.lines[0], NOTHING_PENDING)
        self.assertEqual(len(result.lines), 2, repr(result))
        self.assertTrue(result.lines[1].startswith(lines.version_info_failure(lines.UNKNOWN_KEY)), repr(result))
        self.assertKept()

    def test_a_server_that_moves(self):
        if not MOVED_PORT:
            self.skipTest("KORVIX_TEST_MOVED_PORT is set by ctest")
        moved = srv.TestServer(MOVED_PORT, PKI)
        moved.start()
        self.addCleanup(moved.stop)
        # Version 2.1 is built for the new server; the old one announces it.
        self.publish(self.moved, "2.1.0")
        # The new server does not serve yet: the build cannot qualify.
        result = self.run_updater()
        reason = lines.updater_unqualified(0, lines.version_info_failure(
            lines.request_status(moved.base_url, "linux-version.txt", 404, "Not Found")))
        self.assertLines(result, self.up_to_date_lines() + [lines.updater_not_updated("2.1.0", reason)])
        self.assertKept()
        # Once it serves the same manifest (and a day has passed), the build qualifies against it.
        self.set_record_time(self.record()[2] - DAY - 1)
        self.server.reset()
        moved.reset()
        manifest, signature = self.publish(self.moved, "2.1.0")
        moved.routes[MANIFEST] = srv.reply(200, manifest)
        moved.routes[SIGNATURE] = srv.reply(200, signature)
        self.assertLines(self.run_updater(), self.up_to_date_lines() + [lines.updater_updated(self.v1_version, "2.1.0")])
        self.assertEqual(moved.paths_requested(), [MANIFEST, SIGNATURE], "the qualifying run asks the new server")
        self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE, UPDATER])
        self.assertReplaced(self.moved)
        # The next runs ask the new server only.
        self.server.reset()
        moved.reset()
        moved.routes[MANIFEST] = srv.reply(200, manifest)
        moved.routes[SIGNATURE] = srv.reply(200, signature)
        self.assertLines(self.run_updater(), self.up_to_date_lines())
        self.assertEqual(self.server.paths_requested(), [])
        self.assertEqual(moved.paths_requested(), [MANIFEST, SIGNATURE])

    # The faults each case below mends: the build taken or refused on the wrong grounds, a failed
    # replacement, the qualifying run's downloads, and its processes.
    def test_a_build_that_trusts_no_signing_key_is_refused_for_good(self):
        # name: (the build, whether its qualifying run (which, keyless, asks for the manifest alone) is
        # needed to tell)
        cases = {
            "built without keys (it believes any manifest)": (KEYLESS, False),
            "trusting another key than the one that signs": (NEXT_ONLY, False),
            "a keys note without the keys (verifies nothing)": (FORGED, True),
        }
        for name, (path, runs) in cases.items():
            with self.subTest(name):
                self.fresh("4.8")
                self.server.reset()
                build = read(path)
                self.publish(build, "2.0.0")
                result = self.run_updater()
                self.assertLines(result, self.up_to_date_lines() + [
                    lines.updater_not_updated("2.0.0", lines.UPDATER_TRUSTS_NO_KEY)])
                self.assertEqual(self.server.paths_requested(),
                                 [MANIFEST, SIGNATURE, UPDATER] + ([MANIFEST] if runs else []))
                self.assertKept()
                digest, refusal, at, reason = self.record()
                self.assertEqual((digest, refusal, reason), (sha256(build), "refused", lines.UPDATER_TRUSTS_NO_KEY))
                # Days later, still left alone.
                self.set_record_time(at - 3 * DAY)
                self.server.reset()
                self.publish(build, "2.0.0")
                self.assertLines(self.run_updater(), self.up_to_date_lines() + [lines.updater_not_updated(
                    "2.0.0", lines.updater_refused_before(lines.UPDATER_TRUSTS_NO_KEY, at - 3 * DAY))])
                self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE])

    def test_a_proof_of_another_key_is_tried_again_a_day_later(self):
        # The manifest is signed anew with "next" (which version 2 trusts too) between the run of
        # version 1, which verifies "first", and its qualifying run: no fault of the build.
        def key_id(name):
            # minisign leaves out leading zeros; the updater writes all 16 digits.
            return read(os.path.join(KEYS, f"{name}.pub")).decode().splitlines()[0].split()[-1].zfill(16)
        first_pair = self.publish(self.v2, "2.0.0", key="first")
        later_pair = self.publish(self.v2, "2.0.0", key="next")
        self.serve_first_then(first_pair, later_pair)
        reason = lines.updater_verified_with_another_key(key_id("next"), key_id("first"))
        self.assertLines(self.run_updater(), self.up_to_date_lines() + [lines.updater_not_updated("2.0.0", reason)])
        self.assertKept()
        self.assertEqual(self.record()[1:4:2], ("unqualified", reason))

    def test_what_was_served_in_place_of_the_build_is_tried_again_a_day_later(self):
        v2 = self.v2
        tampered = bytearray(v2)
        tampered[len(v2) // 2] ^= 0xFF
        tampered = bytes(tampered)
        # name: (the bytes served, the reason)
        cases = {
            "one byte changed": (tampered, lines.updater_digest(sha256(tampered), sha256(v2))),
            "bytes appended (longer than signed)": (v2 + b"\0" * 4096, lines.updater_longer_than_signed(len(v2))),
        }
        for name, (served, reason) in cases.items():
            with self.subTest(name):
                self.fresh("4.8")
                self.server.reset()
                self.publish(v2, "2.0.0", served)
                self.assertLines(self.run_updater(), self.up_to_date_lines() + [lines.updater_not_updated("2.0.0", reason)])
                self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE, UPDATER], "nothing is run")
                self.assertKept()
                digest, refusal, at, recorded = self.record()
                self.assertEqual((digest, refusal, recorded), (sha256(v2), "failed", reason))
                # The same day: left alone, without a download.
                self.server.reset()
                self.publish(v2, "2.0.0", served)
                self.assertLines(self.run_updater(), self.up_to_date_lines() + [
                    lines.updater_not_updated("2.0.0", lines.updater_retried_later(reason, at))])
                self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE])
                # A day later, the healed server's build is taken.
                self.set_record_time(at - DAY - 1)
                self.server.reset()
                self.publish(v2, "2.0.0")
                self.assertEqual(self.run_updater().lines[-1], lines.updater_updated(self.v1_version, "2.0.0"))
                self.assertReplaced(v2)

    def test_a_failed_replacement_keeps_the_previous_build_and_waits_a_day(self):
        if os.geteuid() != 0 or not shutil.which("chattr"):
            self.skipTest("an executable that cannot be replaced takes chattr +i (root)")
        # The build an earlier update replaced stays the way back until a new one stands.
        older = b"an older updater build"
        self.write(self.previous, older, 0o755)
        if subprocess.run(["chattr", "+i", self.updater], capture_output=True, timeout=30).returncode != 0:
            self.skipTest("this file system has no immutable flag")
        self.addCleanup(subprocess.run, ["chattr", "-i", self.updater], capture_output=True, timeout=30)
        self.publish(self.v2, "2.0.0")
        result = self.run_updater()
        self.assertEqual(result.lines[:-1], self.up_to_date_lines(), repr(result))
        failed = lines.updater_not_updated("2.0.0", lines.updater_replacement_failed("cannot rename "))
        self.assertTrue(result.lines[-1].startswith(failed), repr(result))
        self.assertEqual(read(self.updater), self.v1)
        self.assertEqual(read(self.previous), older, "korvix_updater.prev is kept")
        self.assertNoScratch()
        self.assertFalse(os.path.exists(self.previous + ".new"))
        digest, refusal, at, reason = self.record()
        self.assertEqual((digest, refusal), (sha256(self.v2), "failed"))
        # The same day: no download, no qualifying run.
        self.server.reset()
        self.publish(self.v2, "2.0.0")
        self.assertLines(self.run_updater(), self.up_to_date_lines() + [
            lines.updater_not_updated("2.0.0", lines.updater_retried_later(reason, at))])
        self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE])
        # A day later, with the executable replaceable again.
        subprocess.run(["chattr", "-i", self.updater], check=True, timeout=30)
        self.set_record_time(at - DAY - 1)
        self.server.reset()
        self.publish(self.v2, "2.0.0")
        self.assertEqual(self.run_updater().lines[-1], lines.updater_updated(self.v1_version, "2.0.0"))
        self.assertReplaced(self.v2)

    def test_what_a_killed_replacement_leaves_is_ended_by_the_next_run(self):
        # The states a kill between the replacement's steps leaves, each beside the build an
        # earlier update kept; the next run (of whichever build stands) finishes or undoes it.
        older = b"an older updater build"
        kept = self.previous + ".new"
        copy_cut_short = os.path.join(self.local, ".korvix_updater.prev.new.new-Ab12Cd")
        # name: (the executable, what stands at korvix_updater.prev.new, the copy to it cut short
        # (where links cannot be made), korvix_updater.prev after the run)
        cases = {
            "killed before the new build stood": (self.v1, "link", False, older),
            "killed once the new build stood": (self.v2, self.v1, False, self.v1),
            "killed during the copy of the running build": (self.v1, None, True, older),
        }
        for name, (executable, standing, cut_short, previous) in cases.items():
            with self.subTest(name):
                self.fresh("4.8")
                self.write(self.updater, executable, 0o755)
                self.write(self.previous, older, 0o755)
                if standing == "link":
                    os.link(self.updater, kept)
                elif standing is not None:
                    self.write(kept, standing, 0o755)
                if cut_short:
                    self.write(copy_cut_short, self.v1[:4096], 0o600)
                # A manifest that announces no updater build: the run only ends what it finds.
                self.server.reset()
                manifest = f"4.8|{sha256(BUILD)}\n".encode()
                self.server.routes[MANIFEST] = srv.reply(200, manifest)
                self.server.routes[SIGNATURE] = srv.reply(200, sign(manifest, comment=comment(
                    timestamp=int(time.time()), size=len(BUILD), version="4.8", sha256=sha256(BUILD))))
                self.assertLines(self.run_updater(), self.up_to_date_lines())
                self.assertEqual(read(self.updater), executable)
                self.assertEqual(read(self.previous), previous)
                self.assertFalse(os.path.exists(kept))
                self.assertNoScratch()

    def test_a_replacement_killed_at_each_step_loses_no_build(self):
        # SIGKILL (strace's fault injection) on entering the n-th call of each step the
        # replacement takes, for every n until the run goes through; where links cannot be made
        # (link fails), the running build is copied aside instead.
        strace = shutil.which("strace")
        if not strace:
            self.skipTest("strace is in the test packages")
        if subprocess.run([strace, "-qq", "-o", "/dev/null", "true"], capture_output=True, timeout=30).returncode != 0:
            self.skipTest("processes cannot be traced here")
        older = b"an older updater build"
        kept = self.previous + ".new"
        # name: (the injection that makes links impossible, the calls killed at)
        cases = {
            "with links": ([], ("link", "rename", "fsync")),
            "where links cannot be made": (["-e", "inject=link:error=EPERM"], ("rename", "fsync", "copy_file_range")),
        }
        for name, (no_links, calls) in cases.items():
            for call in calls:
                for n in range(1, 40):
                    with self.subTest(name, call=call, n=n):
                        self.fresh("4.8")
                        self.write(self.previous, older, 0o755)
                        self.server.reset()
                        self.publish(self.v2, "2.0.0")
                        argv = [strace, "-qq", "-o", "/dev/null", "-e", "trace=link,rename,fsync,copy_file_range",
                                *no_links, "-e", f"inject={call}:signal=SIGKILL:when={n}", self.updater]
                        # LeakSanitizer cannot work under ptrace; the runs that follow keep it.
                        traced_env = {"ASAN_OPTIONS": ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"),
                                                                              "detect_leaks=0")))}
                        result = self.run_updater(argv=argv, extra_env=traced_env)
                        went_through = result.rc == 0
                        if went_through:
                            self.assertEqual(result.lines[-1], lines.updater_updated(self.v1_version, "2.0.0"),
                                             repr(result))
                        # At that instant: either build whole in place, and the old one kept.
                        executable = read(self.updater)
                        self.assertIn(executable, (self.v1, self.v2))
                        self.assertEqual(stat.S_IMODE(os.stat(self.updater).st_mode), 0o755)
                        self.assertIn(read(self.previous), (older, self.v1))
                        if executable == self.v2:
                            self.assertIn(self.v1, (read(self.previous), os.path.exists(kept) and read(kept)))
                        # The next runs, of whichever build stands, end it.
                        for _ in range(3):
                            if self.run_updater().lines[-1:] == [UP_TO_DATE]:
                                break
                        self.assertEqual(read(self.updater), self.v2)
                        self.assertEqual(read(self.previous), self.v1)
                        self.assertFalse(os.path.exists(kept))
                        self.assertNoScratch()
                    if went_through:
                        break
                else:
                    self.fail(f"{name}: the run killed at {call} never went through")

    def test_the_qualifying_run_leaves_a_release_announced_meanwhile_alone(self):
        # The run of version 1 is told of 4.8, which it has; the qualifying run, of 4.9 with a
        # rollout cap, which a real run downloads or draws for.
        newer = os.urandom(61000)
        first_pair = self.publish(self.v2, "2.0.0")
        later_pair = self.publish(self.v2, "2.0.0", app="4.9", build=newer, rollout_max=50)
        self.serve_first_then(first_pair, later_pair)
        result = self.run_updater()
        self.assertLines(result, self.up_to_date_lines() + [lines.updater_not_updated("2.0.0", lines.UPDATER_RELEASE_MOVED)])
        self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE, UPDATER, MANIFEST, SIGNATURE],
                         "the qualifying run downloads no release")
        self.assertFalse(os.path.exists(self.record_file), "nothing recorded: the next run tries again")
        self.assertKept()
        self.assertFalse(os.path.exists(os.path.join(self.local, "rollout-seed")))
        # The next run stages the release (announced to every install now) and qualifies the build.
        self.server.reset()
        self.publish(self.v2, "2.0.0", app="4.9", build=newer)
        result = self.run_updater()
        self.assertLines(result, self.staged_lines("4.9", "4.8") + [lines.updater_updated(self.v1_version, "2.0.0")])
        self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE, BUILD_PATH, UPDATER, MANIFEST, SIGNATURE])
        self.assertReplaced(self.v2)

    def test_the_candidate_runs_in_its_scratch_folder_as_a_process_group_of_its_own(self):
        scratch_prefix = os.path.join(self.local, ".korvix_updater.qualifying-")
        # name: (whether the candidate is stopped, so that it outlasts its time limit, the line)
        cases = {
            "ending by itself": (False, lines.updater_updated(self.v1_version, "2.0.0")),
            "killed at its time limit": (True, lines.updater_not_updated("2.0.0", lines.updater_not_ended(9 * TIMEOUT))),
        }
        for name, (stopped, last) in cases.items():
            with self.subTest(name):
                self.fresh("4.8")
                self.server.reset()
                manifest, _ = self.publish(self.v2, "2.0.0")
                seen = {}

                def inspect(conn, request):
                    for pid in (int(p) for p in os.listdir("/proc") if p.isdigit()):
                        try:
                            if os.readlink(f"/proc/{pid}/exe").startswith(scratch_prefix):
                                seen.update(pid=pid, cwd=os.readlink(f"/proc/{pid}/cwd"), group=os.getpgid(pid))
                        except OSError:
                            continue
                    if "pid" in seen:
                        # A process of the candidate's group, which must end with it.
                        try:
                            straggler = subprocess.Popen(["sleep", "120"], process_group=seen["pid"])
                            seen["straggler"] = straggler
                            self.addCleanup(lambda: straggler.poll() is None and (straggler.kill(), straggler.wait()))
                        except (OSError, subprocess.SubprocessError):
                            pass
                        if stopped:
                            os.kill(seen["pid"], signal.SIGSTOP)
                    srv.reply(200, manifest)(conn, request)
                self.server.routes[MANIFEST] = inspect
                result = self.run_updater()
                self.assertEqual(result.lines[-1], last, repr(result))
                self.assertIn("pid", seen, "the qualifying run was seen")
                self.assertTrue(seen["cwd"].startswith(scratch_prefix) and not seen["cwd"].endswith("/app"),
                                f"its working folder is its scratch folder: {seen['cwd']}")
                self.assertEqual(seen["group"], seen["pid"], "it leads a process group of its own")
                self.assertIn("straggler", seen)
                try:
                    seen["straggler"].wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.fail("a process of the candidate's group outlived it")
                self.assertEqual(seen["straggler"].returncode, -signal.SIGKILL)
                self.assertNoScratch()

    def test_a_run_started_with_sigchld_ignored_still_waits_for_its_candidate(self):
        # Ignored, SIGCHLD would have the kernel reap the candidate, which then cannot be waited
        # for, and whose process id (its group's) is free for another process when it is killed.
        self.publish(self.v2, "2.0.0")
        result = self.run_updater(preexec=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
        self.assertLines(result, self.up_to_date_lines() + [lines.updater_updated(self.v1_version, "2.0.0")])
        self.assertReplaced(self.v2)

    def test_the_publisher_reads_the_embedded_version(self):
        from korvix_publish.updater_build import read_updater_build
        script = os.path.join(self.root, "script")
        self.write(script, SCRIPT, 0o755)
        stripped = os.path.join(self.root, "stripped")
        shutil.copy2(V2, stripped)
        if shutil.which("strip"):
            subprocess.run(["strip", "--strip-all", stripped], check=True, timeout=60)
        cases = {V1: (True, self.v1_version), V2: (True, "2.0.0"), MOVED: (True, "2.1.0"), stripped: (True, "2.0.0"),
                 script: (False, None)}
        for path, expected in cases.items():
            with self.subTest(os.path.basename(path)):
                self.assertEqual(tuple(read_updater_build(path)), expected)


if __name__ == "__main__":
    unittest.main()
