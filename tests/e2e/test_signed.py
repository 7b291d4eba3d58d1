"""Signed releases: an updater built with minisign public keys believes a manifest only once its
signature, made by the real minisign with keys made when the tests were configured, verifies."""
import os
import subprocess
import tempfile

import server as srv
from harness import UpdaterTest, sha256
from lines import NOT_RUNNING, NOTHING_PENDING, VERSION_INFO_FAILED

SIGNED_UPDATER = os.environ.get("KORVIX_UPDATER_SIGNED", "")
KEYS = os.environ.get("KORVIX_TEST_KEYS", "")
BUILD = os.urandom(120000)
MANIFEST = "/updates/linux-version.txt"
SIGNATURE = "/updates/linux-version.txt.minisig"
CHANGED = "the manifest's signature does not verify: the manifest was changed after it was signed"
MALFORMED = "the manifest's signature is malformed: "


def sign(data, key="first", legacy=False, comment="timestamp:1765000000\tfile:linux-version.txt"):
    """The .minisig file that minisign writes for `data`."""
    with tempfile.TemporaryDirectory(prefix="sign-") as folder:
        message = os.path.join(folder, "linux-version.txt")
        with open(message, "wb") as f:
            f.write(data)
        subprocess.run(["minisign", "-S", *(["-l"] if legacy else []), "-s", os.path.join(KEYS, f"{key}.key"),
                        "-m", message, "-t", comment], check=True, capture_output=True, timeout=30)
        with open(message + ".minisig", "rb") as f:
            return f.read()


class SignedTest(UpdaterTest):
    updater_binary = SIGNED_UPDATER

    def setUp(self):
        if not SIGNED_UPDATER or not KEYS:
            self.skipTest("KORVIX_UPDATER_SIGNED and KORVIX_TEST_KEYS are set by ctest")
        super().setUp()
        self.set_local_version("4.7\n")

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
        lines = signature.split(b"\n")
        altered_comment = b"\n".join([lines[0], lines[1], lines[2].replace(b"timestamp", b"Timestamp"), lines[3], b""])
        cases = {
            "signature missing (404)": (good, srv.reply(404, b"no"), f"GET {self.server.base_url}/linux-version.txt"
                                        ".minisig failed: HTTP status 404 Not Found"),
            "signed by another key": (good, sign(good, key="other"), "the manifest is signed by an unknown key (key id "),
            "manifest altered by one byte": (good.replace(b"4.8", b"4.9"), signature, CHANGED),
            "manifest with a newline added": (good + b"\n", signature, CHANGED),
            "trusted comment altered": (good, altered_comment, "the manifest's signature does not verify: its trusted "
                                                               "comment was changed after signing"),
            "truncated signature file": (good, signature[:100], MALFORMED),
            "garbage signature file": (good, os.urandom(200).replace(b"\n", b"x"), MALFORMED),
            "over-size signature file": (good, signature + b"x" * 5000, f"GET {self.server.base_url}/linux-version.txt"
                                         ".minisig failed: the response is larger than the limit of 4096 bytes"),
        }
        for name, (manifest, reply, description) in cases.items():
            with self.subTest(name):
                self.reset_local()
                self.set_local_version("4.7\n")
                self.publish_signed(manifest=manifest, signature=b"")
                self.server.routes[SIGNATURE] = reply if callable(reply) else srv.reply(200, reply)
                result = self.run_updater()
                self.assertEqual(len(result.lines), 2, repr(result))
                self.assertEqual(result.lines[0], NOTHING_PENDING)
                self.assertTrue(result.lines[1].startswith(f"{VERSION_INFO_FAILED}{description}"), repr(result))
                self.assertEqual(result.rc, 0)
                self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE], "no download")
                self.assertEqual(os.listdir(self.path("updates")), [], "nothing staged")
                self.assertEqual(self.read(self.path("version")), b"4.7\n")

    def test_a_pending_build_is_installed_before_a_refused_manifest(self):
        pending = b"an earlier, verified build"
        self.write(self.path("final"), pending, 0o644)
        self.publish_signed(signature=sign(b"something else"))
        result = self.run_updater()
        self.assertEqual(result.lines[:4], [NOT_RUNNING] + self.install_lines(), repr(result))
        self.assertEqual(result.lines[4:], [f"{VERSION_INFO_FAILED}{CHANGED}"])
        self.assertEqual(self.read(self.path("app")), pending)
