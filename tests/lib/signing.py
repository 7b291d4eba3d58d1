"""Signatures made by the real minisign with the key pairs made when the tests were configured
(KORVIX_TEST_KEYS), for the signed-release tests and the harnesses run with a key."""
import os
import subprocess
import tempfile

KEYS = os.environ.get("KORVIX_TEST_KEYS", "")


def sign(data, key="first", legacy=False, comment="timestamp:1765000000\tfile:linux-version.txt"):
    """The .minisig file that minisign writes for `data`, with `comment` as its trusted comment."""
    with tempfile.TemporaryDirectory(prefix="sign-") as folder:
        message = os.path.join(folder, "linux-version.txt")
        with open(message, "wb") as f:
            f.write(data)
        subprocess.run(["minisign", "-S", *(["-l"] if legacy else []), "-s", os.path.join(KEYS, f"{key}.key"),
                        "-m", message, "-t", comment], check=True, capture_output=True, timeout=30)
        with open(message + ".minisig", "rb") as f:
            return f.read()


def comment(**fields):
    """A trusted comment in minisign's form, fields separated by tabs."""
    return "\t".join(f"{name}:{value}" for name, value in fields.items())
