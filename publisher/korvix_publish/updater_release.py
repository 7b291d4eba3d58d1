"""The updater build published beside the application's, as korvix_updater in the updates folder:
the checks of the file given with --updater (an ELF executable that embeds its updater version,
read by updater_build.py, never typed), its fields in the trusted comment (updater_version,
updater_sha256, updater_size), and the one already published, which a publication without
--updater and a re-signing keep once its file is checked against the fields that name it.

Clients ask for it as BASE_URL/korvix_updater?sha256=<updater_sha256>, and take it only from a
verified signature that names it; a signature without the fields announces no updater build, and
clients then keep the one they have."""
import os
import re

from .manifest import SIGNATURE, UPDATER, sha256_of
from .refusal import Refused
from .signed_fields import UPDATER_FIELDS, fields_in
from .signing import published_comment
from .updater_build import MalformedBuild, embedded_key_ids, read_updater_build

# What --updater takes to withdraw the updater build published (a file of that name: ./none).
WITHDRAW = "none"

# A version that the trusted comment carries as it stands: one word of printable characters.
_ONE_WORD = re.compile(r"[^\s\x00-\x1f\x7f\ufffd]+")
_DIGEST = re.compile(r"[0-9a-fA-F]{64}")
_SIZE = re.compile(r"[0-9]{1,20}")


def embedded_version(path, named=None):
    """The updater version embedded in the file at `path`, once it is known to be an ELF
    executable; every other outcome is a refusal naming the file as `named` (the path the
    publisher gave, when `path` is a copy of it)."""
    named = path if named is None else named
    try:
        build = read_updater_build(path)
    except OSError as error:
        raise Refused(f"cannot read the updater file {named}: {error.strerror}")
    except MalformedBuild as error:
        # The reader names the file it read first: here "it", the file being the one named.
        why = str(error)
        why = "it " + why[len(path) + 1:] if why.startswith(path + " ") else why
        raise Refused(f"the updater file {named} is damaged: {why}")
    if not build.is_elf_executable:
        raise Refused(f"the updater file {named} is not an ELF executable")
    if build.version is None:
        raise Refused(f"the updater file {named} embeds no updater version (the ELF note of owner korvix_updater): "
                      "it is no korvix_updater build that clients could take")
    if not _ONE_WORD.fullmatch(build.version):
        raise Refused(f"the updater file {named} embeds the version {build.version!r}: a signed updater_version is "
                      "one word of printable characters")
    return build.version


def fields(version, digest, size):
    return {"updater_version": version, "updater_sha256": digest, "updater_size": size}


def published_version(folder):
    """The updater_version that the signature published in `folder` names, as it stands, or None."""
    versions = fields_in(published_comment(os.path.join(folder, SIGNATURE)) or "").get("updater_version", [])
    return versions[0] if versions else None


def published(folder):
    """The fields of the updater build that the signature published in `folder` names, once its
    file there is checked to be that build; None when the signature names none (or there is no
    signature). A signature that names it in part, or a file that is not the one named, is a
    refusal: signing again would announce a build that clients cannot take."""
    comment = published_comment(os.path.join(folder, SIGNATURE)) or ""
    found = fields_in(comment)
    if not any(name in found for name in UPDATER_FIELDS):
        return None
    values = {name: found.get(name, []) for name in UPDATER_FIELDS}
    how = "publish the updater again with --sign and --updater FILE, or withdraw it with --sign and --updater none"
    if (any(len(v) != 1 for v in values.values()) or not _ONE_WORD.fullmatch(values["updater_version"][0])
            or not _DIGEST.fullmatch(values["updater_sha256"][0]) or not _SIZE.fullmatch(values["updater_size"][0])):
        raise Refused(f"{folder}/{SIGNATURE} names an updater build with fields missing or malformed "
                      f"({', '.join(UPDATER_FIELDS)}): {how}")
    version, digest, size = (values[name][0] for name in UPDATER_FIELDS)
    digest = digest.lower()
    path = os.path.join(folder, UPDATER)
    try:
        matches = os.stat(path).st_size == int(size) and sha256_of(path) == digest
        matches = matches and read_updater_build(path).version == version
    except (OSError, MalformedBuild):
        matches = False
    if not matches:
        raise Refused(f"{folder}/{UPDATER} is not the updater build that {SIGNATURE} names ({version}, sha256 "
                      f"{digest}, {size} bytes): {how}")
    return fields(version, digest, int(size))


def published_version_and_digest(folder):
    """(updater_version, updater_sha256) that the signature published in `folder` names, or None."""
    found = fields_in(published_comment(os.path.join(folder, SIGNATURE)) or "")
    versions, digests = found.get("updater_version", []), found.get("updater_sha256", [])
    return (versions[0], digests[0].lower()) if len(versions) == 1 and len(digests) == 1 else None


def check_trusts_the_signer(path, named, signer_key_id):
    """An updater build that clients would take must trust the key that signs for them: one
    without keys would believe any manifest from then on, and one without the signing key would
    refuse every manifest signed as this one is. The key ids are those its keys note lists."""
    try:
        ids = embedded_key_ids(path)
    except (OSError, MalformedBuild) as error:
        raise Refused(f"cannot read the key ids the updater file {named} embeds: {error}")
    if not ids:
        raise Refused(f"the updater file {named} embeds no public key: clients that took it would believe any "
                      "manifest; build it with KORVIX_PUBLIC_KEY")
    if signer_key_id not in ids:
        raise Refused(f"none of the keys the updater file {named} trusts (key id {', '.join(ids)}) made the new "
                      f"signature (key id {signer_key_id}): clients that took it would refuse every manifest signed "
                      "so; build it with the signing key's public key too")
