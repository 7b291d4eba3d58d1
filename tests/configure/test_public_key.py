"""Configuring with KORVIX_PUBLIC_KEY: anything but a minisign Ed25519 public key (the
56-character base64 line of minisign -G) is refused at configure time, before anything is built;
a real key made by minisign, or two of them, are accepted."""
import os
import subprocess
import sys
import tempfile
import unittest

import lines

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
KEYS = os.environ.get("KORVIX_TEST_KEYS", "")
BASE_URL = "https://updates.example.test/updates"


def configure(key):
    with tempfile.TemporaryDirectory(prefix="configure-") as build:
        return subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-DKORVIX_BUILD_TESTS=OFF", f"-DKORVIX_BASE_URL={BASE_URL}",
                               f"-DKORVIX_PUBLIC_KEY={key}"], capture_output=True, text=True, timeout=300)


class PublicKeyTest(unittest.TestCase):
    def test_keys(self):
        if not KEYS:
            self.skipTest("KORVIX_TEST_KEYS is set by ctest")
        keys = []
        for name in ("first", "second"):
            with open(os.path.join(KEYS, f"{name}.pub")) as f:
                keys.append(next(line.strip() for line in f if line.startswith("RW")))
        key = keys[0]
        # name: (the setting, the key refused or None)
        cases = {
            "a key made by minisign": (key, None),
            "two keys": (f"{keys[0]};{keys[1]}", None),
            "four characters short": (key[:-4], key[:-4]),
            "one character more": (key + "A", key + "A"),
            "padding instead of the last character": (key[:-1] + "=", key[:-1] + "="),
            "not the Ed algorithm": ("RWA" + key[3:], "RWA" + key[3:]),
            "a character outside base64": (key[:10] + "*" + key[11:], key[:10] + "*" + key[11:]),
            "a good key beside a bad one": (f"{key};{key[:-4]}", key[:-4]),
        }
        for name, (value, refused) in cases.items():
            with self.subTest(name):
                done = configure(value)
                if refused is None:
                    self.assertEqual(done.returncode, 0, done.stderr)
                else:
                    self.assertNotEqual(done.returncode, 0)
                    self.assertIn(lines.not_a_public_key("korvix_settings_release", refused), " ".join(done.stderr.split()),
                                  "CMake wraps its messages")


if __name__ == "__main__":
    sys.exit(unittest.main())
