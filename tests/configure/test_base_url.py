"""Configuring without KORVIX_BASE_URL: the updater has no default server, so configuring without
one, or with an empty one, stops before anything is built, with one line (CMake's only error) that
says what to set; a URL that is not an https:// URL of an /updates folder is refused as before, and
a good one is accepted."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

import lines

SOURCE = os.path.join(HERE, "..", "..")
CMAKE = os.environ.get("KORVIX_CMAKE", "cmake")


def configure(*arguments):
    with tempfile.TemporaryDirectory(prefix="configure-") as build:
        return subprocess.run([CMAKE, "-S", SOURCE, "-B", build, "-DKORVIX_BUILD_TESTS=OFF", *arguments],
                              capture_output=True, text=True, timeout=300)


class BaseUrlTest(unittest.TestCase):
    def test_base_urls(self):
        good = "https://updates.example.test/updates"
        cases = {
            # name: (arguments, the refusal, or None when accepted)
            "not given": ((), lines.BASE_URL_NOT_SET),
            "given empty": (("-DKORVIX_BASE_URL=",), lines.BASE_URL_NOT_SET),
            "not HTTPS": (("-DKORVIX_BASE_URL=http://updates.example.test/updates",),
                          lines.base_url_refused("korvix_settings_release", "http://updates.example.test/updates")),
            "a trailing /": ((f"-DKORVIX_BASE_URL={good}/",),
                             lines.base_url_refused("korvix_settings_release", f"{good}/")),
            "an HTTPS URL of /updates": ((f"-DKORVIX_BASE_URL={good}",), None),
        }
        for name, (arguments, refusal) in cases.items():
            with self.subTest(name):
                done = configure(*arguments)
                if refusal is None:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    continue
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(done.stderr.count("CMake Error"), 1, done.stderr)
                if refusal == lines.BASE_URL_NOT_SET:
                    self.assertIn(refusal, [line.strip() for line in done.stderr.splitlines()], "one line, unwrapped")
                else:
                    self.assertIn(refusal, " ".join(done.stderr.split()), "CMake wraps its messages")


if __name__ == "__main__":
    sys.exit(unittest.main())
