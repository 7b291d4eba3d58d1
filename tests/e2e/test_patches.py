"""Patches and compressed builds (an updater with a key built in): a client with the old build
installed rebuilds the new one from a signed patch, a client without it fetches the build
compressed, and any patch or compressed file that does not hold ends in one line and the next way
in the same run. The builds are real Debian executables (consecutive releases, where a small fix
moves code all through the file), the patches and .xz files made by the publisher's own code."""
import lzma
import os
import shutil
import sys
import tempfile
import time
import unittest

import lines
import server as srv
import status_record
from harness import SignedUpdaterTest, sha256, small_tmpfs
from signing import comment, sign

sys.path.insert(0, os.environ.get("KORVIX_PUBLISHER", os.path.join(os.path.dirname(__file__), "..", "..", "publisher")))
from korvix_publish import patch_file  # noqa: E402  (the publisher's tools, beside the tests)

REAL_BUILDS = os.environ.get("KORVIX_REAL_BUILDS", os.path.join(os.path.dirname(__file__), "..", "data", "real-builds"))
MANIFEST = "/updates/linux-version.txt"
SIGNATURE = "/updates/linux-version.txt.minisig"
BUILD = "/updates/Korvix.lin"
XZ = "/updates/Korvix.lin.xz"
CONTROL = "/updates/Korvix.lin.zsync"
# The releases: (old, new) file names in REAL_BUILDS.
RELEASES = {"ssh u9 -> u10": ("ssh-9.2p1-2+deb12u9", "ssh-9.2p1-2+deb12u10"),
            "named u1 -> u3": ("named-9.18.49-1~deb12u1", "named-9.18.49-1~deb12u3")}
OTHER = "ssh-9.2p1-2+deb12u7"


def patch_path(old, new):
    return f"/updates/patches/{sha256(old)}-{sha256(new)}.kxpatch"


class Release:
    """An old and a new build with the new one's patch from the old and its .xz file, made once."""

    def __init__(self, folder, old, new):
        self.old, self.new = unpacked(folder, old), unpacked(folder, new)
        self.patch = made(folder, lambda out: patch_file.make_patch(self.path(folder, old), self.path(folder, new), out))
        self.xz = made(folder, lambda out: patch_file.compress_build(self.path(folder, new), out))

    @staticmethod
    def path(folder, name):
        return os.path.join(folder, name)


def unpacked(folder, name):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        with open(os.path.join(REAL_BUILDS, name + ".xz"), "rb") as f, open(path, "wb") as out:
            out.write(lzma.decompress(f.read()))
    with open(path, "rb") as f:
        return f.read()


def made(folder, make):
    fd, out = tempfile.mkstemp(dir=folder)
    os.close(fd)
    make(out)
    with open(out, "rb") as f:
        return f.read()


def damaged(data):
    """`data` with a byte in the middle of its streams changed."""
    middle = 32 + (len(data) - 32) // 2
    return data[:middle] + bytes([data[middle] ^ 0x55]) + data[middle + 1:]


class PatchCase(SignedUpdaterTest):
    releases = None
    folder = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not os.path.isdir(REAL_BUILDS):
            raise unittest.SkipTest(f"the real builds are not at {REAL_BUILDS} (KORVIX_REAL_BUILDS names them)")
        if not shutil.which("bsdiff"):
            raise unittest.SkipTest("the publisher makes patches with bsdiff (Debian package bsdiff)")
        cls.folder = tempfile.mkdtemp(prefix="patch-builds-")
        cls.releases = {name: Release(cls.folder, old, new) for name, (old, new) in RELEASES.items()}
        cls.other = unpacked(cls.folder, OTHER)

    @classmethod
    def tearDownClass(cls):
        if cls.folder:
            shutil.rmtree(cls.folder, ignore_errors=True)
        super().tearDownClass()

    def publish_release(self, release, patch=None, xz=None, signed_patch=None, signed_xz=None, control=None):
        """The manifest of `release.new`, signed with its size, its .xz file's length and its patch
        from the old build, which the server serves as `patch` and `xz` (the real ones unless
        given; False: no such file, a 404; a callable: the server's handler)."""
        new = release.new
        manifest = f"4.8|{sha256(new)}\n".encode()
        patches = f"{sha256(release.old)}:{len(release.patch) if signed_patch is None else signed_patch}"
        fields = dict(timestamp=int(time.time()), size=len(new), xz_size=len(release.xz) if signed_xz is None else signed_xz,
                      patches=patches)
        routes = self.server.routes
        routes[MANIFEST] = srv.reply(200, manifest)
        routes[SIGNATURE] = srv.reply(200, sign(manifest, comment=comment(**fields)))
        routes[BUILD] = srv.reply(200, new, content_type="application/octet-stream")
        for path, served in ((patch_path(release.old, new), release.patch if patch is None else patch),
                             (XZ, release.xz if xz is None else xz)):
            if served is not False:
                routes[path] = served if callable(served) else srv.reply(200, served, content_type="application/octet-stream")
        if control is not None:
            routes[CONTROL] = srv.reply(200, control)

    def install(self, build):
        self.write(self.path("app"), build, 0o755)

    def staged_by(self, between):
        """The lines of a run that stages 4.8 with `between` after the download line."""
        staged = self.staged_lines("4.8")
        return staged[:3] + between + staged[3:]

    def assertNothingLeft(self):
        self.assertEqual(sorted(os.listdir(self.path("updates"))), ["Korvix.lin"])


class PatchTest(PatchCase):
    def test_each_client_takes_its_cheapest_way(self):
        for name, release in self.releases.items():
            cases = {
                # name: (installed build, the way, bytes fetched, the requests after the manifest's pair)
                "the old build installed: by patch": (release.old, "patch", len(release.patch),
                                                      [patch_path(release.old, release.new)]),
                "no build installed: compressed": (None, "compressed download", len(release.xz), [XZ]),
                "another build installed: compressed": (self.other, "compressed download", len(release.xz), [XZ]),
            }
            for case, (installed, way, fetched, requests) in cases.items():
                with self.subTest(release=name, case=case):
                    self.reset_local()
                    self.set_local_version("4.7\n")
                    if installed is not None:
                        self.install(installed)
                    self.publish_release(release)
                    result = self.run_updater()
                    self.assertLines(result, self.staged_by([lines.fetched_by(way, fetched, len(release.new))]))
                    self.assertStaged(release.new, "4.8")
                    self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE] + requests)
                    self.assertNothingLeft()
                    record = status_record.read(self.local)
                    self.assertEqual((record.outcome, record.way, record.fetched), ("staged", way, fetched))

    def test_every_failure_falls_to_the_next_way_in_the_same_run(self):
        release = self.releases["ssh u9 -> u10"]
        old, new = release.old, release.new
        # A build of the new one's size but another digest, patched to and compressed.
        not_new = Release.path(self.folder, "not-new")
        self.write(not_new, damaged(new))
        wrong_patch = made(self.folder, lambda out: patch_file.make_patch(Release.path(self.folder, RELEASES["ssh u9 -> u10"][0]),
                                                                           not_new, out))
        other_xz = made(self.folder, lambda out: patch_file.compress_build(not_new, out))
        patch, xz = release.patch, release.xz
        cases = {
            # name: (installed, publish options, the ways that fail, the way that gives the build)
            "no patch on the server (404)": (old, dict(patch=False), ["patch"], "compressed download"),
            "a damaged patch": (old, dict(patch=damaged(patch)), ["patch"], "compressed download"),
            "a truncated patch": (old, dict(patch=patch[:len(patch) // 2]), ["patch"], "compressed download"),
            "an oversized patch": (old, dict(patch=patch + b"\0" * 4096), ["patch"], "compressed download"),
            "a truncated patch without a length": (old, dict(patch=srv.chunked([patch[:len(patch) // 2]])), ["patch"],
                                                   "compressed download"),
            "an oversized patch without a length": (old, dict(patch=srv.chunked([patch, b"\0" * 4096])), ["patch"],
                                                    "compressed download"),
            "a patch signed shorter than it is": (old, dict(signed_patch=len(patch) - 1), ["patch"], "compressed download"),
            "a patch whose header names another size": (old, dict(patch=patch[:24] + (len(new) + 1).to_bytes(8, "little") + patch[32:]),
                                                        ["patch"], "compressed download"),
            "a patch to another build (a wrong digest)": (old, dict(patch=wrong_patch, signed_patch=len(wrong_patch)), ["patch"],
                                                          "compressed download"),
            "no compressed build on the server (404)": (None, dict(xz=False), ["compressed download"], "full download"),
            "a damaged compressed build": (None, dict(xz=damaged(xz)), ["compressed download"], "full download"),
            "a truncated compressed build": (None, dict(xz=xz[:len(xz) // 2]), ["compressed download"], "full download"),
            "an oversized compressed build": (None, dict(xz=xz + b"\0" * 4096), ["compressed download"], "full download"),
            "a truncated compressed build without a length": (None, dict(xz=srv.chunked([xz[:len(xz) // 2]])),
                                                              ["compressed download"], "full download"),
            "an oversized compressed build without a length": (None, dict(xz=srv.chunked([xz, b"\0" * 4096])),
                                                               ["compressed download"], "full download"),
            "bytes after the compressed stream": (None, dict(xz=xz + b"\0" * 4, signed_xz=len(xz) + 4), ["compressed download"],
                                                  "full download"),
            "another build compressed (a wrong digest)": (None, dict(xz=other_xz, signed_xz=len(other_xz)), ["compressed download"],
                                                          "full download"),
            "a damaged patch and a damaged compressed build": (old, dict(patch=damaged(patch), xz=damaged(xz)),
                                                               ["patch", "compressed download"], "full download"),
        }
        for name, (installed, options, failing, way) in cases.items():
            with self.subTest(name):
                self.reset_local()
                self.set_local_version("4.7\n")
                if installed is not None:
                    self.install(installed)
                self.publish_release(release, **options)
                result = self.run_updater()
                fetched = {"compressed download": options.get("signed_xz", len(xz)), "full download": len(new)}[way]
                self.assertLinesStartWith(result, self.staged_by([lines.fell_back(w) for w in failing] +
                                                                 [lines.fetched_by(way, fetched, len(new))]))
                self.assertStaged(new, "4.8")
                asked = {"patch": patch_path(old, new), "compressed download": XZ}
                self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE] + [asked[w] for w in failing] +
                                 [{"compressed download": XZ, "full download": BUILD}[way]], "each way once")
                self.assertNothingLeft()

    def test_a_patch_from_the_build_installed_last(self):
        release = self.releases["named u1 -> u3"]
        self.install(self.other)
        self.write(self.path("done"), release.old, 0o755)
        self.publish_release(release)
        self.assertLines(self.run_updater(), self.staged_by([lines.fetched_by("patch", len(release.patch), len(release.new))]))
        self.assertStaged(release.new, "4.8")

    def test_a_stale_patch_file_goes(self):
        release = self.releases["named u1 -> u3"]
        self.write(os.path.join(self.path("updates"), "Korvix.lin.kxpatch"), b"left by a run that was killed")
        self.publish_release(release)
        self.assertLines(self.run_updater(), self.staged_by([lines.fetched_by("compressed download", len(release.xz),
                                                                              len(release.new))]))
        self.assertNothingLeft()

    def test_a_patch_without_room_leaves_the_compressed_build_its_turn(self):
        # The disk fills while the patch arrives (the server's handler fills it): the patch fits but
        # not the build beside it. Once the patch is gone there is room for the build alone, so the
        # compressed build is fetched in the same run.
        release = self.releases["ssh u9 -> u10"]
        new, patch = release.new, release.patch
        page = 4096
        pages = lambda size: -(-size // page) * page  # noqa: E731
        disk = pages(len(new)) + pages(len(patch)) + 64 * page
        updates = self.path("updates")
        small_tmpfs(self, updates, disk)
        filler = os.path.join(updates, "filler")
        served = srv.reply(200, patch, content_type="application/octet-stream")

        def filling(conn, request):
            self.write(filler, b"\0" * ((disk - pages(len(patch)) - (len(new) - len(patch) // 2)) // page * page))
            return served(conn, request)

        self.install(release.old)
        self.publish_release(release, patch=filling)
        result = self.run_updater()
        self.assertLinesStartWith(result, self.staged_by([lines.fell_back("patch"),
                                                          lines.fetched_by("compressed download", len(release.xz), len(new))]))
        self.assertIn("No space left on device", result.lines[3])
        self.assertStaged(new, "4.8")
        self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE, patch_path(release.old, new), XZ])
        self.assertEqual(sorted(os.listdir(updates)), ["Korvix.lin", "filler"])


class SignedDeltaPatchTest(PatchCase):
    """With delta updates too: the patch comes first, and the zsync delta only when its ranges cost
    less than the compressed build."""
    updater_binary = os.environ.get("KORVIX_UPDATER_SIGNED_DELTA", "")

    def setUp(self):
        if not self.updater_binary:
            self.skipTest("KORVIX_UPDATER_SIGNED_DELTA is set by ctest")
        super().setUp()

    def test_the_patch_then_the_compressed_build_before_a_costly_delta(self):
        from test_delta import zsync_control
        release = self.releases["ssh u9 -> u10"]
        control = zsync_control(release.new)
        cases = {"a patch for this install": (dict(), "patch", len(release.patch), [patch_path(release.old, release.new)]),
                 "no patch: the delta costs more than the compressed build": (dict(patch=False), "compressed download",
                                                                              len(release.xz),
                                                                              [patch_path(release.old, release.new), CONTROL, XZ])}
        for name, (options, way, fetched, requests) in cases.items():
            with self.subTest(name):
                self.reset_local()
                self.set_local_version("4.7\n")
                self.install(release.old)
                self.publish_release(release, control=control, **options)
                result = self.run_updater()
                self.assertLinesStartWith(result, self.staged_by(([lines.fell_back("patch")] if way != "patch" else []) +
                                                                 [lines.fetched_by(way, fetched, len(release.new))]))
                self.assertStaged(release.new, "4.8")
                self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE] + requests)

class SignedResumePatchTest(PatchCase):
    """With resumable downloads too: the bytes kept of the build beside the patch and compressed
    ways."""
    updater_binary = os.environ.get("KORVIX_UPDATER_SIGNED_RESUME", "")

    def setUp(self):
        if not self.updater_binary:
            self.skipTest("KORVIX_UPDATER_SIGNED_RESUME is set by ctest")
        super().setUp()

    def test_a_compressed_build_without_room_leaves_the_kept_bytes_their_turn(self):
        # Half the build is kept from an earlier run, the disk has room for the other half but not
        # for the whole build the compressed way writes: it falls back before fetching anything, and
        # the kept bytes are resumed.
        release = self.releases["ssh u9 -> u10"]
        new = release.new
        have = len(new) // 2
        self.assertGreater(len(new) - have, len(release.xz), "the kept bytes must cost more than the compressed build")
        updates = self.path("updates")
        small_tmpfs(self, updates, len(new) + 64 * 1024)
        self.write(os.path.join(updates, "Korvix.lin.part"), new[:have])
        self.write(os.path.join(updates, "Korvix.lin.part.info"),
                   f"korvix-kept-download 1\nsha256 {sha256(new)}\nsize {len(new)}\nvalidator \"build-1\"\n".encode())
        self.publish_release(release)
        build = srv.Build(new)
        self.server.routes[BUILD] = build
        result = self.run_updater()
        self.assertLinesStartWith(result, self.staged_by([lines.fell_back("compressed download"), lines.resuming(have, len(new)),
                                                          lines.fetched_by("full download", len(new) - have, len(new))]))
        self.assertStaged(new, "4.8")
        self.assertEqual(self.server.paths_requested(), [MANIFEST, SIGNATURE, BUILD])
        self.assertEqual([answer[:2] for answer in build.answers], [(206, have)])


if __name__ == "__main__":
    unittest.main()
