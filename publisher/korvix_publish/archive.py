"""publish-archive: puts the release archive that users install the updater from
(korvix_updater-VERSION-linux-ARCH.tar.gz, which the build's target archive makes) and its
minisign signature (the same name with .minisig) in the folder the web server serves as /updates.
Users fetch both, check the signature with the vendor's public key and run install.sh.

Nothing goes live unless every check passes: the archive is the build's (its name, one folder of
that name holding install.sh and the updater), the signature verifies with one of the public keys
given, and an archive already published under that name has the same bytes (a version's archive
never changes: users and caches may hold it). The archive is renamed into place before its
signature. A refusal is one line on standard error, status 1, and the folder is left as it was.
"""
import argparse
import os
import re
import signal
import sys
import tarfile
import time

from . import signing
from .adoption import printable
from .checks import writable_folder
from .lock import FolderLock
from .manifest import sha256_of
from .refusal import PUBLISHED, REFUSED, Refused
from .workspace import Workspace

PREFIX = "publish-archive: "
ARCHIVE_NAME = re.compile(r"(korvix_updater-[A-Za-z0-9][A-Za-z0-9.+~_-]*-linux-[A-Za-z0-9_]+)\.tar\.gz")
# What install.sh needs beside itself in the archive's folder.
REQUIRED = ("install.sh", "korvix_updater", "korvix_updater.1", "korvix-updater.service", "korvix-updater.timer")

USAGE = """\
Usage: publish-archive --sign SECRET_KEY_FILE --public-key FILE [--url BASE_URL] ARCHIVE UPDATES_FOLDER

Publishes ARCHIVE, the release archive korvix_updater-VERSION-linux-ARCH.tar.gz that
`cmake --build BUILD --target archive` makes, and its minisign signature ARCHIVE.minisig in
UPDATES_FOLDER, the folder the web server serves as /updates. A refusal is one line on standard
error, status 1, and the folder is left as it was.

Options:
  --sign SECRET_KEY_FILE  the minisign secret key to sign with; minisign asks for its password on
                          the terminal, or reads it from standard input
  --public-key FILE       a minisign public key (a .pub file, or any file of RW... lines) that
                          users check the signature with; repeatable, required: the new signature
                          must verify with one of them
  --url BASE_URL          the clients' base URL ending in /updates: prints the two lines to give
                          users, with the public key that verified
"""


class Usage(argparse.ArgumentParser):
    def error(self, message):
        raise Refused(f"{message} (--help shows the usage)")


def parse(argv):
    parser = Usage(prog="publish-archive", add_help=False)
    parser.add_argument("-h", "--help", action="store_true")
    parser.add_argument("--sign", required=False)
    parser.add_argument("--public-key", action="append", default=[])
    parser.add_argument("--url")
    parser.add_argument("archive", nargs="?")
    parser.add_argument("folder", nargs="?")
    options = parser.parse_args(argv)
    if options.help:
        return options
    if options.archive is None or options.folder is None:
        raise Refused("ARCHIVE and UPDATES_FOLDER are required (--help shows the usage)")
    if not options.sign or not options.public_key:
        raise Refused("--sign and --public-key are required: users check the archive's signature before they run it")
    if not (os.path.isfile(options.sign) and os.access(options.sign, os.R_OK)):
        raise Refused(f"cannot read the secret key file {options.sign}")
    signing.check_public_key_files(options.public_key)
    if options.url is not None and not re.fullmatch(r"https://[^\s\"'\\]+/updates", options.url):
        raise Refused(f"--url must be the https:// base URL ending in /updates (got {options.url})")
    return options


def check_archive(path):
    """The archive's name and its folder of that name (tar's paths checked: nothing outside it);
    returns the name and the folder."""
    name = os.path.basename(path)
    match = ARCHIVE_NAME.fullmatch(name)
    if not match:
        raise Refused(f"{name} is not named as the release archive (korvix_updater-VERSION-linux-ARCH.tar.gz)")
    top = match.group(1)
    try:
        with tarfile.open(path, "r:gz") as archive:
            members = archive.getmembers()
    except (OSError, tarfile.TarError, EOFError) as error:
        raise Refused(f"cannot read {path} as a gzip-compressed tar archive: {error}")
    names = set()
    for member in members:
        # A member's name reaches the terminal only as printable ASCII: the refusal stays one line.
        if (member.name != top and not member.name.startswith(top + "/")) or ".." in member.name.split("/"):
            raise Refused(f"{path} holds {printable(member.name)}, outside its folder {top}/")
        if not (member.isfile() or member.isdir()):
            raise Refused(f"{path} holds {printable(member.name)}, which is neither a file nor a folder")
        names.add(member.name)
    missing = [part for part in REQUIRED if f"{top}/{part}" not in names]
    if missing:
        raise Refused(f"{path} is not a release archive: {top}/ lacks {', '.join(missing)}")
    return name, top


def publish(options):
    name, top = check_archive(options.archive)
    folder = options.folder
    writable_folder(folder)
    published = os.path.join(folder, name)
    if os.path.exists(published) and sha256_of(published) != sha256_of(options.archive):
        raise Refused(f"{published} is already published with other bytes: an archive's name never changes its "
                      "contents (users and caches may hold it); give the new build a new version")
    # The folder's lock, as every command that writes it holds (publish-build's too).
    with FolderLock(folder, 120, "2m"), Workspace(folder) as workspace:
        staged, digest, size = workspace.stage(name, options.archive)
        signature = workspace.in_scratch(name + ".minisig")
        signing.sign(options.sign, staged, signature, f"timestamp:{int(time.time())}\tfile:{name}", what=name)
        signing.check_signature(staged, signature, options.public_key)
        staged_signature, _, _ = workspace.stage(name + ".minisig", signature)
        workspace.go_live([(staged, name), (staged_signature, name + ".minisig")])
    print(f"Published {name} ({size} bytes, sha256 {digest}) and {name}.minisig in {folder}", flush=True)
    if options.url:
        key = next(key for path in options.public_key for key in signing.public_keys_in(path)
                   if signing.verifies(published, published + ".minisig", key))
        print("Users install it with:")
        print(f"  curl -f --remote-name-all {options.url}/{name} {options.url}/{name}.minisig && "
              f"minisign -Vm {name} -P {key}")
        print(f"  tar xzf {name} && sh {top}/install.sh")
    return PUBLISHED


def _leave_cleanly(signal_number, frame):
    raise SystemExit(128 + signal_number)


def main(argv):
    signal.signal(signal.SIGTERM, _leave_cleanly)
    signal.signal(signal.SIGHUP, _leave_cleanly)
    try:
        options = parse(argv)
        if options.help:
            sys.stdout.write(USAGE)
            return PUBLISHED
        return publish(options)
    except Refused as refusal:
        print(PREFIX + str(refusal), file=sys.stderr, flush=True)
        return REFUSED
