"""KORVIX_CA_BUNDLE when the project is configured: empty, an absolute path, or a path beginning
with ./ (a file in the updater's own folder, where the release archive installs it) are accepted;
any other relative path, which would be read from wherever the updater was started, and a folder
are refused with one error."""
import sys
import unittest

import lines
from test_base_url import configure

URL = "-DKORVIX_BASE_URL=https://updates.example.test/updates"
TARGET = "korvix_settings_release"


class CaBundleTest(unittest.TestCase):
    def test_ca_bundles(self):
        cases = {
            # name: (the setting, the refusal, or None when accepted)
            "empty": ("", None),
            "absolute": ("/usr/share/korvix/ca.pem", None),
            "beside the updater": ("./ca.pem", None),
            "relative to the working folder": ("pki/ca.pem", lines.ca_bundle_refused(TARGET, "pki/ca.pem")),
            "up from the working folder": ("../ca.pem", lines.ca_bundle_refused(TARGET, "../ca.pem")),
            "the updater's folder itself": ("./", lines.ca_bundle_refused(TARGET, "./")),
            "up from the updater's folder": ("./../ca.pem", lines.ca_bundle_refused(TARGET, "./../ca.pem")),
            "up from a folder beside the updater": ("./certs/../../ca.pem",
                                                    lines.ca_bundle_refused(TARGET, "./certs/../../ca.pem")),
            "a folder beside the updater": ("./certs/", lines.ca_bundle_not_a_file(TARGET, "./certs/")),
        }
        for name, (setting, refusal) in cases.items():
            with self.subTest(name):
                done = configure(URL, f"-DKORVIX_CA_BUNDLE={setting}")
                if refusal is None:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    continue
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(done.stderr.count("CMake Error"), 1, done.stderr)
                self.assertIn(refusal, " ".join(done.stderr.split()), "CMake wraps its messages")


if __name__ == "__main__":
    sys.exit(unittest.main())
