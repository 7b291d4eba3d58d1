"""What is published and the manifest's text: the names clients fetch, "VERSION|sha256", the
checks a version must pass for clients to read it back as it was written, and digests."""
import hashlib
import os

from .refusal import Refused

BUILD = "Korvix.lin"
CONTROL_FILE = "Korvix.lin.zsync"
MANIFEST = "linux-version.txt"
SIGNATURE = "linux-version.txt.minisig"
UPDATER = "korvix_updater"  # the updater's own build, named in the signature (updater_release.py)

# What clients trim around the version and the digest (and what the shell's [[:space:]] is).
WHITE_SPACE = " \t\n\v\f\r"
BLOCK = 1 << 20


def check_version(version):
    """Refuses a version clients would read back otherwise, or not at all."""
    if "|" in version:
        raise Refused("the version may not contain '|': it separates the version from the digest")
    if "\n" in version or "\r" in version:
        raise Refused("the version may not contain a line break")
    if not version.strip(WHITE_SPACE):
        raise Refused("the version is empty")
    if version.strip(WHITE_SPACE) != version:
        raise Refused("the version may not begin or end with white space (clients trim it)")
    if any(0xdc80 <= ord(c) <= 0xdcff for c in version):
        raise Refused("the version is not UTF-8 text: clients show it, and compare it as text")
    if not version.isprintable() or any(c.isspace() for c in version):
        raise Refused("the version may hold only printable characters, no blanks: clients show it on one line")


def manifest_bytes(version, digest):
    return os.fsencode(f"{version}|{digest}\n")


def lower_hex(text):
    return text.translate(str.maketrans("ABCDEF", "abcdef"))


def parse_manifest(data):
    """(version, digest, whether the first line has a '|') of a manifest's bytes, read as clients
    read its first line: the version trimmed, the digest without white space and in lower case."""
    line = os.fsdecode(data.split(b"\n", 1)[0])
    version, bar, digest = line.partition("|")
    return version.strip(WHITE_SPACE), lower_hex("".join(c for c in digest if c not in WHITE_SPACE)), bool(bar)


def read_published(folder):
    """(version, digest) of the manifest published in `folder`, or None when there is none."""
    path = os.path.join(folder, MANIFEST)
    if not os.path.isfile(path):
        return None
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None  # nothing a client could read either
    version, digest, _ = parse_manifest(data)
    return version, digest


def sha256_of(path):
    """The SHA-256 of the file's bytes, in lower-case hexadecimal."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(BLOCK), b""):
            digest.update(block)
    return digest.hexdigest()
