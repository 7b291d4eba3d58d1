"""What the updater asks a cache for: the build and its control file under the digest they must
have, the signature under its manifest's digest, and, when a pair of cached copies disagrees,
the server's own copies once, past every cache. A cache is played here by replies that depend on
the query; tests/e2e/test_behind_a_cache.py runs the same against a real one."""
import os
import time

import lines
import server as srv
from harness import SIGNED_UPDATER, UpdaterTest, sha256
from signing import KEYS, comment, sign
from test_delta import CONTROL, zsync_control
from test_signed import SIGNATURE
from workspace import Workspace

DELTA_UPDATER = os.environ.get("KORVIX_UPDATER_DELTA", "")
MANIFEST = "/updates/linux-version.txt"
BUILD_PATH = "/updates/Korvix.lin"
OLD = os.urandom(200 * 1024)
NEW = OLD[:1000] + b"changed" + OLD[1007:]


def past_caches(fresh, cached):
    """A cache's answer: `cached` for a URL it holds, `fresh` (the server's) for a one-off query."""
    def handler(conn, request):
        return (fresh if "fresh=" in request["target"] else cached)(conn, request)
    return handler


class CacheKeysTest(UpdaterTest):
    def use(self, binary):
        """This case runs another build of the updater, in a workspace of its own."""
        if not binary:
            self.skipTest("the updater builds are set by ctest")
        self.workspace.remove()
        self.workspace = Workspace(binary, "updater-e2e-")
        self.addCleanup(self.workspace.remove)
        self.root, self.local, self.home = self.workspace.root, self.workspace.local, self.workspace.home
        self.fake, self.fake_log, self.updater = self.workspace.fake, self.workspace.fake_log, self.workspace.updater

    def test_each_request_names_what_it_expects(self):
        manifest = f"4.8|{sha256(NEW).upper()}\n".encode()
        digest = f"?sha256={sha256(NEW)}"
        cases = {
            "plain": (UpdaterTest.updater_binary, [MANIFEST, BUILD_PATH + digest]),
            "signed": (SIGNED_UPDATER, [MANIFEST, f"{SIGNATURE}?sha256={sha256(manifest)}", BUILD_PATH + digest]),
            "delta": (DELTA_UPDATER, [MANIFEST, CONTROL + digest, BUILD_PATH + digest]),
        }
        for name, (binary, targets) in cases.items():
            with self.subTest(name):
                self.use(binary)
                self.server.reset()
                self.set_local_version("4.7\n")
                self.write(self.path("app"), OLD, 0o755)
                self.manifest(srv.reply(200, manifest))
                self.server.routes[BUILD_PATH] = srv.ranged(NEW)
                self.server.routes[CONTROL] = srv.reply(200, zsync_control(NEW))
                if name == "signed":
                    self.server.routes[SIGNATURE] = srv.reply(200, sign(manifest))
                self.assertLines(self.run_updater(), self.staged_lines("4.8"))
                self.assertStaged(NEW, "4.8")
                self.assertEqual(self.server.targets_requested(), targets)
                self.assertEqual(self.server.paths_requested(), [t.split("?")[0] for t in targets],
                                 "a static server sees the same files asked for as before")

    def test_a_pair_of_different_moments_heals_in_the_same_run(self):
        """Signed: the cache holds a manifest and a signature of different publications."""
        old_manifest = f"4.8|{sha256(OLD)}\n".encode()
        new_manifest = f"4.9|{sha256(NEW)}\n".encode()
        cases = {
            "old manifest, new signature": (old_manifest, sign(new_manifest)),
            "new manifest, old signature": (new_manifest, sign(old_manifest)),
            "signature not yet there (a cached 404)": (new_manifest, None),
        }
        for name, (cached_manifest, cached_signature) in cases.items():
            with self.subTest(name):
                self.use(SIGNED_UPDATER if KEYS else "")
                self.server.reset()
                self.set_local_version("4.7\n")
                self.manifest(past_caches(srv.reply(200, new_manifest), srv.reply(200, cached_manifest)))
                stale = srv.reply(404, b"no") if cached_signature is None else srv.reply(200, cached_signature)
                self.server.routes[SIGNATURE] = past_caches(srv.reply(200, sign(new_manifest)), stale)
                self.server.routes[BUILD_PATH] = srv.reply(200, NEW)
                self.assertLines(self.run_updater(), self.staged_lines("4.9"))
                self.assertStaged(NEW, "4.9")
                targets = self.server.targets_requested()
                self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE, MANIFEST, SIGNATURE, BUILD_PATH])
                self.assertTrue(all("fresh=" in t for t in targets[2:4]), targets)
                self.assertTrue(targets[3].startswith(f"{SIGNATURE}?sha256={sha256(new_manifest)}&fresh="), targets)

    def test_a_stale_manifest_whose_build_was_replaced_stages_the_current_build(self):
        """The cache still holds the manifest of 4.8, but no longer its build, which the server replaced by 4.9."""
        for name, binary in {"plain": UpdaterTest.updater_binary, "signed": SIGNED_UPDATER, "delta": DELTA_UPDATER}.items():
            with self.subTest(name):
                self.use(binary)
                self.server.reset()
                self.set_local_version("4.7\n")
                old_manifest = f"4.8|{sha256(OLD)}\n".encode()
                new_manifest = f"4.9|{sha256(NEW)}\n".encode()
                self.manifest(past_caches(srv.reply(200, new_manifest), srv.reply(200, old_manifest)))
                self.server.routes[SIGNATURE] = past_caches(srv.reply(200, sign(new_manifest)), srv.reply(200, sign(old_manifest)))
                self.server.routes[BUILD_PATH] = srv.reply(200, NEW)
                result = self.run_updater()
                self.assertLines(result, [lines.NOTHING_PENDING, self.versions_line("4.7", "4.8"), self.download_line("4.8"),
                                          self.download_line("4.9"), lines.updated("4.9"), lines.FINAL_LINE])
                self.assertStaged(NEW, "4.9")
                self.assertIn(f"{BUILD_PATH}?sha256={sha256(NEW)}", self.server.targets_requested())

    def test_a_stale_signed_manifest_whose_build_grew_stages_the_current_build(self):
        """The build the server has now is longer than the size the cached manifest's signature gives."""
        self.use(SIGNED_UPDATER if KEYS else "")
        self.set_local_version("4.7\n")
        longer = NEW + os.urandom(5000)
        old_manifest = f"4.8|{sha256(OLD)}\n".encode()
        new_manifest = f"4.9|{sha256(longer)}\n".encode()
        now = int(time.time())
        self.manifest(past_caches(srv.reply(200, new_manifest), srv.reply(200, old_manifest)))
        self.server.routes[SIGNATURE] = past_caches(
            srv.reply(200, sign(new_manifest, comment=comment(timestamp=now, size=len(longer)))),
            srv.reply(200, sign(old_manifest, comment=comment(timestamp=now - 60, size=len(OLD)))))
        self.server.routes[BUILD_PATH] = srv.reply(200, longer)
        self.assertLines(self.run_updater(), [lines.NOTHING_PENDING, self.versions_line("4.7", "4.8"),
                                              self.download_line("4.8"), self.download_line("4.9"), lines.updated("4.9"),
                                              lines.FINAL_LINE])
        self.assertStaged(longer, "4.9")

    def test_a_stale_manifest_of_another_version_than_the_one_here_is_no_update(self):
        """This client staged 4.9 already; the cache still announces 4.8, whose build the server replaced."""
        self.set_local_version("4.9\n")
        self.manifest(past_caches(srv.reply(200, f"4.9|{sha256(NEW)}\n".encode()),
                                  srv.reply(200, f"4.8|{sha256(OLD)}\n".encode())))
        self.server.routes[BUILD_PATH] = srv.reply(200, NEW)
        self.assertLines(self.run_updater(), [lines.NOTHING_PENDING, self.versions_line("4.9", "4.8"),
                                              self.download_line("4.8"), lines.UP_TO_DATE])
        self.assertEqual(self.server.paths_requested(), [MANIFEST, BUILD_PATH, MANIFEST])
        self.assertFalse(self.exists("tmp"))
        self.assertFalse(self.exists("final"))
        self.assertEqual(self.read(self.path("version")), b"4.9\n")

    def test_a_real_mismatch_is_reported_after_one_look_at_the_server(self):
        self.set_local_version("4.7\n")
        self.publish("4.8", NEW, digest=sha256(OLD))
        result = self.run_updater()
        self.assertEqual(result.lines[-1], lines.mismatch(sha256(OLD), sha256(NEW)), repr(result))
        self.assertEqual(len(result.lines), 4, repr(result))
        self.assertEqual(self.server.paths_requested(), [MANIFEST, BUILD_PATH, MANIFEST])
        self.assertIn("fresh=", self.server.targets_requested()[2])
        self.assertFalse(self.exists("tmp"))
