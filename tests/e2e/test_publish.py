"""The publishing tool: what it refuses, and that clients stage what it publishes."""
import os
import subprocess
import unittest

import server as srv
from harness import UpdaterTest, sha256
from lines import FINAL_LINE, updated

PUBLISH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "publish-build")


class PublishTest(UpdaterTest):
    def publication(self, data):
        """An empty served folder and a build file holding `data`."""
        www = os.path.join(self.root, "www")
        os.makedirs(www)
        build = os.path.join(self.root, "build")
        self.write(build, data)
        return www, build

    def publish_tool(self, version, build, folder, *options):
        return subprocess.run([PUBLISH, *options, version, build, folder], capture_output=True, text=True, timeout=30)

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
    def test_a_signed_publication_verifies_with_minisign(self):
        www, build = self.publication(os.urandom(5000))
        keys = os.environ["KORVIX_TEST_KEYS"]
        done = self.publish_tool("5.2", build, www, "--sign", os.path.join(keys, "first.key"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(www)), ["Korvix.lin", "linux-version.txt", "linux-version.txt.minisig"])
        check = subprocess.run(["minisign", "-V", "-p", os.path.join(keys, "first.pub"), "-m",
                                os.path.join(www, "linux-version.txt")], capture_output=True, text=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stderr)
        self.assertIn("version:5.2 sha256:", check.stdout)
        # A key that cannot sign publishes nothing.
        empty = os.path.join(self.root, "empty")
        os.makedirs(empty)
        self.write(os.path.join(self.root, "bad.key"), b"not a key")
        refused = self.publish_tool("5.3", build, empty, "--sign", os.path.join(self.root, "bad.key"))
        self.assertNotEqual(refused.returncode, 0)
        self.assertEqual(os.listdir(empty), [])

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


if __name__ == "__main__":
    unittest.main()
