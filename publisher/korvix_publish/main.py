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
  [updater_version:VERSION updater_sha256:DIGEST updater_size:BYTES]
  [rollout_start:SECONDS rollout_duration:SECONDS] [rollout_max:PERCENT] file:linux-version.txt hashed
(separated by tabs; times in seconds since 1970; the rollout's fields with --rollout and
--rollout-max, rollout.py). The updater's fields name the updater build
published as korvix_updater (updater_release.py): given with --updater, kept from the signature
published when --updater is not given, left out with --updater none. Clients refuse a manifest signed before the
newest one they accepted, one whose expiry has passed, and a build longer than its size; so a
signature is never made with a date before the one published (checks.later_than_published), nor,
with --check, by a clock ahead of the server's (live.check_clock).

--resign signs the manifest already published again, with a new timestamp and expiry and the
published rollout (its ramp kept, its cap replaced by --rollout-max), and replaces
linux-version.txt.minisig; then it writes the manifest again, the same bytes with a later
modification time, so that its validator (ETag, Last-Modified) changes: clients ask for the
signature under the manifest's digest and validator, so a cache hands out the new signature (a
halt, say) as soon as its copy of the manifest expires. The build is not touched (it is read to
check that it is the one the manifest names), nor the updater build the published signature
names, which the new one names too (korvix_updater is read to check that it is that build). Run
it on the signing host on a schedule well inside the expiry, e.g. daily with the default of 7
days.
"""
import os
import signal
import subprocess
import sys
import time

from . import checks, live, patches, publications, rollout, signing
from .checks import utc_text
from . import updater_release
from .manifest import (BUILD, CONTROL_FILE, MANIFEST, SIGNATURE, UPDATER, check_version, manifest_bytes, parse_manifest,
                       sha256_of)
from .options import USAGE, parse, readable_file
from .refusal import LIVE_DIFFERS, PREFIX, PUBLISHED, REFUSED, HelpAsked, Refused
from .signed_fields import fields_in, trusted_comment
from .workspace import Workspace

ZSYNCMAKE_TIMEOUT = 3600


def sign_manifest(options, manifest_path, signature_path, version, digest, size, now, staged_rollout, updater=None,
                  delivered=None):
    """The signature of the manifest, dated `now`, with the rollout `staged_rollout` (start,
    duration, cap; None for each one left out), naming the updater build `updater` (its fields)
    when there is one, and the compressed build and patches `delivered` (their fields, from
    patches.py) when there are; returns its expiry."""
    expires = now + options.lifetime
    comment = trusted_comment({"timestamp": now, "expires": expires, "size": size, "version": version,
                               "sha256": digest, **(delivered or patches.NONE), **(updater or {}),
                               **rollout.signed_values(*staged_rollout)})
    signing.sign(options.secret_key, manifest_path, signature_path, comment)
    return expires


def with_rollout(line, staged_rollout, now):
    """A report's line with what its rollout means now, when it has one."""
    said = rollout.summary(*staged_rollout, now)
    return line if said is None else f"{line}, {said}"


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
    if not options.secret_key and (options.rollout or options.rollout_max is not None):
        raise Refused("--rollout and --rollout-max are signed fields: they need --sign (or --resign)")
    if options.resign and options.rollout:
        raise Refused("--resign keeps the published ramp (its start and duration): --rollout starts a new one, "
                      "with a new publication; --rollout-max sets a new cap")
    if options.updater is not None and (options.resign or not options.secret_key):
        raise Refused("--updater needs --sign: the updater build is named in the new signature (--resign keeps the "
                      "one published)")


def updater_line(updater, how):
    return f"{how} korvix_updater {updater['updater_version']} ({updater['updater_sha256']})"


def write_scratch(workspace, name, text):
    path = workspace.in_scratch(name)
    with open(path, "w", encoding="ascii") as f:
        f.write(text)
    return path


def remove_live(folder, name):
    """Removes a live file that the manifest in place no longer names (clients that read an
    earlier manifest ask for it under a digest, which the store answers)."""
    try:
        os.unlink(os.path.join(folder, name))
    except FileNotFoundError:
        pass
    except OSError as error:
        print(f"{PREFIX}cannot remove {folder}/{name}: {error.strerror}; no client asks for it any more",
              file=sys.stderr, flush=True)


def retire(workspace, folder, record, now, keep):
    """After the manifest is in place: the store's files that no manifest a cache or a client may
    still hold names are removed (publications.py), but the `keep` builds the next publication
    makes patches from; then their publications leave the record. What cannot be done is said on
    standard error: the publication stands, and the next one tries again."""
    kept = publications.kept_builds(folder, record, keep, None)
    dropped, names = publications.retired(record, now, kept)
    problems = publications.remove(folder, names)
    if dropped:
        left = [p for p in record if p not in dropped]
        try:
            path = write_scratch(workspace, publications.RECORD, publications.text(left))
            workspace.go_live([(workspace.stage(publications.RECORD, path)[0], publications.RECORD)])
        except (OSError, Refused) as error:
            problems.append(f"{PREFIX}cannot rewrite {folder}/{publications.RECORD}: {error}")
    for line in problems:
        print(line, file=sys.stderr, flush=True)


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

        # With --delta, the compressed build and the patches from the builds kept, in the store.
        record = publications.read(folder)
        keep = patches.DEFAULT_KEEP if options.keep_builds is None else options.keep_builds
        delivery = patches.Delivery()
        if options.delta:
            kept = publications.kept_builds(folder, record, keep, digest)
            delivery = patches.prepare(workspace, folder, build_path, digest, size, kept)
        # The manifest, its signature and the control file are made in the scratch folder, so a
        # signature that cannot be made (a wrong password, say) publishes nothing.
        manifest = workspace.in_scratch(MANIFEST)
        with open(manifest, "wb") as f:
            f.write(manifest_bytes(version, digest))
        now = int(time.time())
        # A ramp starts at the signing time: from 0 % now to 100 % after --rollout.
        staged_rollout = ((now if options.rollout else None), options.rollout_seconds, options.rollout_max)
        if signed:
            sign_manifest(options, manifest, workspace.in_scratch(SIGNATURE), version, digest, size, now,
                          staged_rollout, updater, delivery.values)
        made = [(CONTROL_FILE, make_control_file(workspace, build_path))] if options.delta else []
        # The record of publications names what this one names, before the manifest does.
        if options.delta or publications.exists(folder):
            record.append(publications.Publication(now, digest, delivery.names))
            made.append((publications.RECORD, write_scratch(workspace, publications.RECORD, publications.text(record))))
        made += [(SIGNATURE, workspace.in_scratch(SIGNATURE))] if signed else []
        made.append((MANIFEST, manifest))

        # What goes live, in the order of the renames: the store's files (builds, compressed
        # builds, patches) first, then the builds, the manifest last.
        staged = ([(workspace.stage(name, path)[0], name) for path, name in delivery.store] + [(build_path, BUILD)]
                  + [(workspace.stage(name, path)[0], name) for path, name in delivery.live] + new_updater
                  + [(workspace.stage(name, path)[0], name) for name, path in made])

        if signed:
            signing.check_signature(manifest, workspace.in_scratch(SIGNATURE), options.public_keys)
        else:
            checks.no_stale_signature(folder)
        warning = checks.version_is_new(folder, version, digest, options.force)
        if warning:
            print(PREFIX + warning, file=sys.stderr, flush=True)
        checks.readable_by_others(staged, folder_real, way)

        workspace.go_live(staged)
        print(with_rollout(f"published {version} ({digest}) in {folder}" + (", signed" if signed else ""),
                           staged_rollout, now) + (", with a zsync control file" if options.delta else ""), flush=True)
        for line in delivery.lines:
            print(line, flush=True)
        if updater:
            print(updater_line(updater, "published" if new_updater else "kept"), flush=True)
        if withdraw:
            withdraw_updater(folder, withdrawn)
        if delivery.values["xz_size"] is None:
            remove_live(folder, patches.COMPRESSED)  # the signature names none: no client asks for it
        retire(workspace, folder, record, now, keep)

        if not options.check_url:
            return PUBLISHED
        names = [MANIFEST] + ([SIGNATURE] if signed else []) + ([CONTROL_FILE] if options.delta else [])
        queries = {}
        if signed:
            # The compressed build and the patches, as clients ask for them.
            delivered, queries = patches.named_files(delivery.values, digest)
            names += delivered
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
                      "[--rollout-max PERCENT] UPDATES_FOLDER")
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
        delivered = patches.published(folder, digest)
        # The ramp as published (its start and duration), the cap as given or as published.
        start, duration, cap = rollout.published_rollout(
            fields_in(signing.published_comment(os.path.join(folder, SIGNATURE)) or ""))
        staged_rollout = (start, duration, options.rollout_max if options.rollout_max is not None else cap)
        signature = workspace.in_scratch(SIGNATURE)
        now = int(time.time())
        expires = sign_manifest(options, manifest, signature, version, digest, size, now, staged_rollout, updater,
                                delivered)
        signing.check_signature(manifest, signature, options.public_keys)
        # The manifest written again after the signature, a second later than before at least (the
        # validators count whole seconds): a new validator, hence a new URL for the signature.
        staged_manifest = workspace.stage(MANIFEST, manifest)[0]
        try:
            moment = max(time.time(), os.stat(os.path.join(folder, MANIFEST)).st_mtime + 1)
            os.utime(staged_manifest, (moment, moment))
        except OSError as error:
            raise Refused(f"cannot date the manifest written again in {folder}: {error.strerror}")
        workspace.go_live([(workspace.stage(SIGNATURE, signature)[0], SIGNATURE), (staged_manifest, MANIFEST)])
        print(with_rollout(f"re-signed {version} ({digest}) in {folder}, expires {utc_text(expires)}", staged_rollout,
                           now), flush=True)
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
    except HelpAsked as asked:
        sys.stdout.write(USAGE)
        read = asked.options
        if read is not None and (read.rollout_seconds is not None or read.rollout_max is not None):
            sys.stdout.write("\n" + "\n".join(rollout.schedule(read.rollout_seconds, read.rollout_max, int(time.time())))
                             + "\n")
        return PUBLISHED
    except Refused as refusal:
        print(PREFIX + str(refusal), file=sys.stderr, flush=True)
        return REFUSED
