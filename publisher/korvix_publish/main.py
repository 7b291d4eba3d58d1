"""The entry: the options, then a publication or a re-signing, each as the steps it takes; one line
for a refusal and the exit status.

A publication writes everything that goes live first beside its place as a temporary file in the
updates folder (the build, the updater build, the control file, the signature, the manifest),
then checks it, and only when every check passes renames it into place: build, updater build,
control file, signature, manifest last, so a client never reads a manifest that announces a build that is not wholly there. A
refused publication leaves the folder as it was. A client that reads between two of the renames
sees the new signature with the old manifest and asks for the pair once more, past any cache. For
the cache headers of each file behind a CDN, and what to purge, see docs/caching.md.

The signature's trusted comment holds the fields clients check (signed_fields.py):
  timestamp:SECONDS expires:SECONDS size:BYTES version:VERSION sha256:DIGEST
  [updater_version:VERSION updater_sha256:DIGEST updater_size:BYTES] file:linux-version.txt hashed
(separated by tabs; times in seconds since 1970). The updater's fields name the updater build
published as korvix_updater (updater_release.py): given with --updater, kept from the signature
published when --updater is not given, left out with --updater none. Clients refuse a manifest signed before the
newest one they accepted, one whose expiry has passed, and a build longer than its size; so a
signature is never made with a date before the one published (checks.later_than_published), nor,
with --check, by a clock ahead of the server's (live.check_clock).

--resign signs the manifest already published again, with a new timestamp and expiry, and
replaces only linux-version.txt.minisig: the build and the manifest are not touched (the build is
read to check that it is the one the manifest names), nor the updater build the published
signature names, which the new one names too (korvix_updater is read to check that it is that
build). Run it on the signing host on a schedule
well inside the expiry, e.g. daily with the default of 7 days.
"""
import os
import signal
import subprocess
import sys
import time

from . import checks, live, signing
from .checks import utc_text
from . import updater_release
from .manifest import (BUILD, CONTROL_FILE, MANIFEST, SIGNATURE, UPDATER, check_version, manifest_bytes, parse_manifest,
                       sha256_of)
from .options import USAGE, parse, readable_file
from .refusal import LIVE_DIFFERS, PREFIX, PUBLISHED, REFUSED, HelpAsked, Refused
from .signed_fields import trusted_comment
from .workspace import Workspace

ZSYNCMAKE_TIMEOUT = 3600


def sign_manifest(options, manifest_path, signature_path, version, digest, size, updater=None):
    """The signature of the manifest, dated now, naming the updater build `updater` (its fields)
    when there is one; returns its expiry."""
    now = int(time.time())
    expires = now + options.lifetime
    comment = trusted_comment({"timestamp": now, "expires": expires, "size": size, "version": version,
                               "sha256": digest, **(updater or {})})
    signing.sign(options.secret_key, manifest_path, signature_path, comment)
    return expires


def make_control_file(workspace, build_path):
    """Korvix.lin.zsync for delta updates, made from the build as staged."""
    try:
        done = subprocess.run(["zsyncmake", "-u", BUILD, "-f", BUILD, "-o", CONTROL_FILE, build_path],
                              cwd=workspace.scratch, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=ZSYNCMAKE_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired):
        done = None
    if done is None or done.returncode != 0:
        raise Refused("zsyncmake could not make the control file")
    return workspace.in_scratch(CONTROL_FILE)


def check_signing_options(options):
    signing.check_public_key_files(options.public_keys)
    if options.secret_key and not options.public_keys:
        raise Refused(f"{options.signing_option} needs --public-key FILE, the public key the clients were built with, "
                      "to check the new signature")
    if not options.secret_key and options.public_keys:
        raise Refused("--public-key checks a new signature: it needs --sign")
    if options.updater is not None and (options.resign or not options.secret_key):
        raise Refused("--updater needs --sign: the updater build is named in the new signature (--resign keeps the "
                      "one published)")


def updater_line(updater, how):
    return f"{how} korvix_updater {updater['updater_version']} ({updater['updater_sha256']})"


def withdraw_updater(folder, withdrawn):
    """After the manifest is in place, with --updater none: the updater build no signature names
    any more is removed (a client that read the signature before asks for it no more than once:
    it fails that download and reads the new signature on its next run)."""
    if withdrawn:
        print(f"withdrew korvix_updater {withdrawn}: the signature names no updater build, and clients keep the one "
              "they have", flush=True)
    try:
        os.unlink(os.path.join(folder, UPDATER))
    except FileNotFoundError:
        pass
    except OSError as error:
        print(f"{PREFIX}cannot remove {folder}/{UPDATER}: {error.strerror}; no client asks for it any more",
              file=sys.stderr, flush=True)


def publish(options):
    if len(options.arguments) != 3:
        raise Refused("usage: publish-build [OPTION]... VERSION BUILD_FILE UPDATES_FOLDER (see --help)")
    version, build, folder = options.arguments
    check_version(version)
    if not readable_file(build):
        raise Refused(f"cannot read the build file {build}")
    checks.writable_folder(folder)
    folder_real, way = checks.served_way(folder, options.served_root)
    signed = bool(options.secret_key)
    withdraw = options.updater == updater_release.WITHDRAW
    kept, withdrawn = None, None
    if signed:
        checks.later_than_published(folder)
        if options.updater is None:
            kept = updater_release.published(folder)
        elif withdraw:
            withdrawn = updater_release.published_version(folder)

    with Workspace(folder) as workspace:
        if signed and options.check_url:
            live.check_clock(options.check_url, workspace.scratch)
        build_path, digest, size = workspace.stage(BUILD, build)
        updater, new_updater = kept, []
        if options.updater is not None and not withdraw:
            # The version signed is the one the bytes published embed, read from the copy.
            updater_path, updater_digest, updater_size = workspace.stage(UPDATER, options.updater)
            updater = updater_release.fields(updater_release.embedded_version(updater_path, options.updater),
                                             updater_digest, updater_size)
            new_updater = [(updater_path, UPDATER)]

        # The manifest, its signature and the control file are made in the scratch folder, so a
        # signature that cannot be made (a wrong password, say) publishes nothing.
        manifest = workspace.in_scratch(MANIFEST)
        with open(manifest, "wb") as f:
            f.write(manifest_bytes(version, digest))
        if signed:
            sign_manifest(options, manifest, workspace.in_scratch(SIGNATURE), version, digest, size, updater)
        made = [(CONTROL_FILE, make_control_file(workspace, build_path))] if options.delta else []
        made += [(SIGNATURE, workspace.in_scratch(SIGNATURE))] if signed else []
        made.append((MANIFEST, manifest))

        # What goes live, in the order of the renames: the builds first, the manifest last.
        staged = [(build_path, BUILD)] + new_updater + [(workspace.stage(name, path)[0], name) for name, path in made]

        if signed:
            signing.check_signature(manifest, workspace.in_scratch(SIGNATURE), options.public_keys)
        else:
            checks.no_stale_signature(folder)
        warning = checks.version_is_new(folder, version, digest, options.force)
        if warning:
            print(PREFIX + warning, file=sys.stderr, flush=True)
        checks.readable_by_others(staged, folder_real, way)

        workspace.go_live(staged)
        print(f"published {version} ({digest}) in {folder}" + (", signed" if signed else "")
              + (", with a zsync control file" if options.delta else ""), flush=True)
        if updater:
            print(updater_line(updater, "published" if new_updater else "kept"), flush=True)
        if withdraw:
            withdraw_updater(folder, withdrawn)

        if not options.check_url:
            return PUBLISHED
        names = [MANIFEST] + ([SIGNATURE] if signed else []) + ([CONTROL_FILE] if options.delta else [])
        queries = {}
        if updater:
            # Asked for as clients ask for it, under its digest.
            names.append(UPDATER)
            queries[UPDATER] = f"?sha256={updater['updater_sha256']}"
        problems = live.check_live(options.check_url, folder, names, workspace.scratch, f"{version}|{digest}",
                                   queries)
        for line in problems:
            print(line, file=sys.stderr, flush=True)
        if problems:
            return LIVE_DIFFERS
        print(f"checked {options.check_url}: the live files match what was published", flush=True)
        return PUBLISHED


def resign(options):
    if len(options.arguments) != 1 or options.delta:
        raise Refused("usage: publish-build --resign SECRET_KEY_FILE --public-key FILE [--expires DURATION] "
                      "UPDATES_FOLDER")
    folder = options.arguments[0]
    checks.writable_folder(folder)
    published_build = os.path.join(folder, BUILD)
    if not (os.path.isfile(os.path.join(folder, MANIFEST)) and os.path.isfile(published_build)):
        raise Refused(f"{folder} holds no published build ({MANIFEST} and {BUILD}) to re-sign")
    with Workspace(folder) as workspace:
        # The bytes signed are the manifest's bytes as published, read once.
        manifest = workspace.in_scratch(MANIFEST)
        try:
            with open(os.path.join(folder, MANIFEST), "rb") as f:
                data = f.read()
        except OSError as error:
            raise Refused(f"cannot read {folder}/{MANIFEST}: {error.strerror}")
        with open(manifest, "wb") as f:
            f.write(data)
        version, digest, has_bar = parse_manifest(data)
        if not has_bar or len(digest) != 64:
            raise Refused(f"{folder}/{MANIFEST} is not a manifest (version|sha256)")
        try:
            size = os.stat(published_build).st_size
            published_digest = sha256_of(published_build)
        except OSError as error:
            raise Refused(f"cannot read {published_build}: {error.strerror}")
        if published_digest != digest:
            raise Refused(f"{folder}/{BUILD} is not the build that {MANIFEST} names: publish it again instead")
        checks.later_than_published(folder)
        updater = updater_release.published(folder)
        signature = workspace.in_scratch(SIGNATURE)
        expires = sign_manifest(options, manifest, signature, version, digest, size, updater)
        signing.check_signature(manifest, signature, options.public_keys)
        workspace.go_live([(workspace.stage(SIGNATURE, signature)[0], SIGNATURE)])
        print(f"re-signed {version} ({digest}) in {folder}, expires {utc_text(expires)}", flush=True)
        if updater:
            print(updater_line(updater, "kept"), flush=True)
        return PUBLISHED


def _leave_cleanly(signal_number, frame):
    # SIGTERM or SIGHUP: the temporary files are removed on the way out.
    raise SystemExit(128 + signal_number)


def main(argv):
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="surrogateescape")  # names and versions as the bytes they are
    signal.signal(signal.SIGTERM, _leave_cleanly)
    signal.signal(signal.SIGHUP, _leave_cleanly)
    try:
        options = parse(argv)
        check_signing_options(options)
        return resign(options) if options.resign else publish(options)
    except HelpAsked:
        sys.stdout.write(USAGE)
        return PUBLISHED
    except Refused as refusal:
        print(PREFIX + str(refusal), file=sys.stderr, flush=True)
        return REFUSED
