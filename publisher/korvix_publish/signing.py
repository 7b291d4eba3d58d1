"""minisign: signing the manifest, checking the new signature with the keys the clients were
built with, key ids as the updater prints them, and the date of the signature already published."""
import base64
import binascii
import os
import re
import subprocess

from .refusal import Refused

PUBLIC_KEY_LINE = re.compile(r"RW[A-Za-z0-9+/]+=*")
# A password typed at the terminal has all the time it needs; nothing else waits this long.
SIGNING_TIMEOUT = 3600
VERIFY_TIMEOUT = 60


def public_keys_in(path):
    """The minisign public keys in a file: its lines "RW..." (a .pub file, or any file of them)."""
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    return [line.decode("ascii") for line in lines if PUBLIC_KEY_LINE.fullmatch(line.decode("latin-1"))]


def check_public_key_files(paths):
    for path in paths:
        if not (os.path.isfile(path) and os.access(path, os.R_OK)):
            raise Refused(f"cannot read the public key file {path}")
        if not public_keys_in(path):
            raise Refused(f"no minisign public key (a line RW...) in {path}")


def key_id(base64_text):
    """The key id in a public key or signature line as the updater prints it: the eight bytes after
    the two of the algorithm, most significant first, in upper-case hexadecimal."""
    try:
        data = base64.b64decode(base64_text.strip())
    except (binascii.Error, ValueError):
        return ""
    return data[2:10][::-1].hex().upper()


def sign(secret_key, manifest_path, signature_path, comment):
    """Writes the signature of the manifest, with `comment` as its trusted comment. minisign reads
    the key's password from the terminal or from standard input, which it shares with this tool."""
    try:
        done = subprocess.run(["minisign", "-S", "-s", os.path.abspath(secret_key), "-m", manifest_path,
                               "-x", signature_path, "-t", comment], stdout=subprocess.DEVNULL, timeout=SIGNING_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired):
        done = None
    if done is None or done.returncode != 0:
        raise Refused("minisign could not sign the manifest")


def verifies(manifest_path, signature_path, public_key):
    try:
        return subprocess.run(["minisign", "-V", "-q", "-P", public_key, "-m", manifest_path, "-x", signature_path],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=VERIFY_TIMEOUT).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def check_signature(manifest_path, signature_path, key_files):
    """The new signature verifies with one of the keys the clients were built with: signing with
    another key pair would make every client refuse the manifest."""
    known = []
    for path in key_files:
        for public_key in public_keys_in(path):
            if verifies(manifest_path, signature_path, public_key):
                return
            known.append(key_id(public_key))
    signed_by = signer_key_id(signature_path)
    raise Refused(f"the new signature (key id {signed_by}) does not verify with the public key(s) given "
                  f"(key id {', '.join(known)}): clients built with them would refuse the manifest; "
                  "sign with the matching secret key")


def signer_key_id(signature_path):
    """The key id of the key that made a signature file (its second line), "" when unreadable."""
    with open(signature_path, "rb") as f:
        lines = f.read().decode("latin-1").split("\n")
    return key_id(lines[1]) if len(lines) > 1 else ""


def expiry_of(signature_path):
    """The expiry in the trusted comment of a signature file ("expires:SECONDS"), or None."""
    comment = published_comment(signature_path)
    times = [word[len("expires:"):] for word in re.split(r"[ \t]+", comment or "") if word.startswith("expires:")]
    if len(times) != 1 or not re.fullmatch(r"[0-9]{1,20}", times[0]):
        return None
    return int(times[0])


def published_comment(signature_path):
    """The trusted comment of a signature file, as the updater reads it ("" when the file has no
    trusted comment line), or None when the file cannot be read."""
    try:
        with open(signature_path, "rb") as f:
            lines = f.read().decode("utf-8", "replace").split("\n")
    except OSError:
        return None
    prefix = "trusted comment: "
    return next((line[len(prefix):] for line in lines if line.startswith(prefix)), "")


def signing_time_of(signature_path):
    """The signing time in the trusted comment of a signature file ("timestamp:SECONDS", read as
    the updater reads it), or None when the file or the field is missing or malformed."""
    comment = published_comment(signature_path)
    if comment is None:
        return None
    times = [word[len("timestamp:"):] for word in re.split(r"[ \t]+", comment) if word.startswith("timestamp:")]
    if len(times) != 1 or not re.fullmatch(r"[0-9]{1,20}", times[0]):
        return None
    return int(times[0])
