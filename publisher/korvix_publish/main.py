"""The entry: the options, then a publication, a re-signing or a live check, each as the steps it
takes; one line for a refusal and the exit status.

Each holds the folder's lock (lock.py) from before it reads the folder to its end, and first heals
what a killed command left (journal.heal). A publication writes everything that goes live first as
a temporary file beside its place (the build and its extra files in the store under the build's
digest, the updater build there too, their live names, the signature, the manifest), then checks
it, and only when every check passes makes it live through the journal (journal.py): store files,
build, updater build, control file, signature, manifest last, so a client never reads a manifest
that announces a build that is not wholly there, and a kill at any instant is undone or completed
by the next command. A refused publication leaves the folder as it was. A client that reads
between two of the renames sees the new signature with the old manifest and asks for the pair once
more, past any cache. For the cache headers of each file behind a CDN, and what to purge, see
docs/caching.md.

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
with --check, by a clock ahead of the server's or behind it (live.check_clock); nor one that expires
within a day (checks.lasts_a_day).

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

from . import checks, history, journal, live, patches, publications, rollout, signing
from .checks import utc_text
from . import updater_release
from .lock import FolderLock
from .manifest import (BUILD, CONTROL_FILE, MANIFEST, SIGNATURE, UPDATER, check_version, manifest_bytes, parse_manifest,
                       read_published, sha256_of)
from .options import USAGE, parse, readable_file
from .refusal import (EXPIRES_SOON, INTERRUPTED, LIVE_DIFFERS, PREFIX, PUBLISHED, REFUSED, HelpAsked, Interrupted,
                      Refused, say)
from .signed_fields import fields_in, trusted_comment
from .workspace import BUILDS, Workspace, write_whole

ZSYNCMAKE_TIMEOUT = 3600
# --check: a live signature that expires sooner than this ends with EXPIRES_SOON, for a monitor.
EXPIRY_WARNING = 2 * 86400


def sign_manifest(options, manifest_path, signature_path, version, digest, size, now, staged_rollout, updater=None,
                  extra=None, server_time=None):
    """The signature of the manifest, dated `now`, with the rollout `staged_rollout` (start,
    duration, cap; None for each one left out), naming the updater build `updater` (its fields)
    when there is one and the `extra` fields of the build's extra files; returns its expiry."""
    expires = now + options.lifetime
    checks.lasts_a_day(expires, now, server_time, options.expires)
    comment = trusted_comment({"timestamp": now, "expires": expires, "size": size, "version": version,
                               "sha256": digest, **(updater or {}), **patches.NONE, **(extra or {}),
                               **rollout.signed_values(*staged_rollout)})
    signing.sign(options.secret_key, manifest_path, signature_path, comment)
    return expires


def with_rollout(line, staged_rollout, now, kept=False):
    """A report's line with what its rollout means now, when it has one."""
    said = rollout.summary(*staged_rollout, now)
    if said is None:
        return line
    return f"{line}, {said}" + (" (the live release's rollout, kept)" if kept else "")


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


def extra_files(options, workspace, build_path, digest, delivery):
    """The files made from the build that are published with it: (the file made in the scratch
    folder, its name in the store, its live name or None, the signed fields that name it). Each
    goes into the store before any live name and the manifest: with --delta, the control file,
    then the compressed build and the patches from the builds kept (`delivery`, patches.py)."""
    made = []
    if options.delta:
        made.append((make_control_file(workspace, build_path), f"{BUILDS}/{digest}.zsync", CONTROL_FILE, {}))
    return made + delivery.extras


def retire(folder, record, now, keep):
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
            write_whole(folder, publications.RECORD, publications.text(left).encode("ascii"))
        except Refused as error:
            problems.append(str(error))
    for line in problems:
        say(line, error=True)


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


def staged_rollout_of(options, folder, version, digest, now):
    """(start, duration, cap) to sign, and whether it is the live release's rollout kept: a new
    ramp starts at the signing time; the live version and build published again keep the
    published rollout (a halt stays a halt), a --rollout-max replacing its cap."""
    live_release = read_published(folder) == (version, digest)
    if options.rollout or not live_release:
        return ((now if options.rollout else None), options.rollout_seconds, options.rollout_max), False, live_release
    start, duration, cap = rollout.published_rollout(
        fields_in(signing.published_comment(os.path.join(folder, SIGNATURE)) or ""))
    kept = (start, duration, cap) != (None, None, None) and options.rollout_max is None
    return (start, duration, options.rollout_max if options.rollout_max is not None else cap), kept, live_release


def publish(options):
    if len(options.arguments) != 3:
        raise Refused("usage: publish-build [OPTION]... VERSION BUILD_FILE UPDATES_FOLDER (see --help)")
    version, build, folder = options.arguments
    check_version(version)
    if not readable_file(build):
        raise Refused(f"cannot read the build file {build}")
    checks.writable_folder(folder)
    folder_real, way = checks.served_way(folder, options.served_root)
    with FolderLock(folder, options.wait_seconds, options.wait), Workspace(folder) as workspace:
        journal.heal(folder)
        journal.adopt_live_release(folder)
        return _publish(options, version, build, folder, folder_real, way, workspace)


def _publish(options, version, build, folder, folder_real, way, workspace):
    signed = bool(options.secret_key)
    withdraw = options.updater == updater_release.WITHDRAW
    kept, withdrawn = None, None
    if signed:
        checks.later_than_published(folder)
        if options.updater is None:
            kept = updater_release.published(folder)
        elif withdraw:
            withdrawn = updater_release.published_version(folder)
    server_time = None
    if signed and options.check_url:
        server_time = live.check_clock(options.check_url, workspace.scratch)
    remembered = history.read(folder)

    build_path, digest, size = workspace.stage("build", build, whole=build)
    updater, updater_copy = kept, None
    if options.updater is not None and not withdraw:
        # The version signed is the one the bytes published embed, read from the copy.
        updater_copy, updater_digest, updater_size = workspace.stage("updater", options.updater,
                                                                    whole=options.updater)
        updater = updater_release.fields(updater_release.embedded_version(updater_copy, options.updater),
                                         updater_digest, updater_size)

    # With --delta, the compressed build and the patches from the builds kept in the store.
    record = publications.read(folder)
    keep = patches.DEFAULT_KEEP if options.keep_builds is None else options.keep_builds
    delivery = patches.Delivery()
    if options.delta:
        delivery = patches.prepare(workspace, folder, build_path, digest, size,
                                   publications.kept_builds(folder, record, keep, digest))
    # The manifest, its signature and the extra files are made in the scratch folder, so a
    # signature that cannot be made (a wrong password, say) publishes nothing.
    extras = extra_files(options, workspace, build_path, digest, delivery)
    manifest = workspace.in_scratch(MANIFEST)
    with open(manifest, "wb") as f:
        f.write(manifest_bytes(version, digest))
    now = int(time.time())
    staged_rollout, rollout_kept, live_release = staged_rollout_of(options, folder, version, digest, now)
    if signed:
        sign_manifest(options, manifest, workspace.in_scratch(SIGNATURE), version, digest, size, now, staged_rollout,
                      updater, {k: v for *_, fields in extras for k, v in fields.items()}, server_time)
        signing.check_signature(manifest, workspace.in_scratch(SIGNATURE), options.public_keys)
        if updater_copy:
            updater_release.check_trusts_the_signer(updater_copy, options.updater,
                                                    signing.signer_key_id(workspace.in_scratch(SIGNATURE)))
    else:
        checks.no_stale_signature(folder)
    warning = checks.version_is_new(folder, version, digest, options.force, remembered)
    if updater_copy:
        warning = checks.updater_version_is_new(updater["updater_version"], updater["updater_sha256"], options.force,
                                                remembered) or warning
    if warning:
        say(warning, error=True)

    # What goes live, in the order of the renames: the store first (the builds, their extra
    # files, the signature under the manifest's digest), the live names of the builds and their
    # extra files, the signature, the manifest last.
    what = f"publication of {version} ({digest})"
    publication = journal.Publication(folder, workspace, what)
    build_file = publication.store(build_path, f"{BUILDS}/{digest}")
    updater_file = (publication.store(updater_copy, f"{BUILDS}/{updater['updater_sha256']}")
                    if updater_copy else None)
    extra_live = []
    for made, store_name, live_name, _ in extras:
        staged_extra = workspace.stage(os.path.basename(store_name), made)[0]
        extra_live.append((publication.store(staged_extra, store_name), live_name))
    publication.live(build_file, BUILD)
    if updater_file:
        publication.live(updater_file, UPDATER)
    for source, live_name in extra_live:
        if live_name:
            publication.live(source, live_name)
    # The record of publications names what this one names, before the manifest does.
    if options.delta or publications.exists(folder):
        names = [f"{BUILDS}/{digest}"] + [store_name for _, store_name, *_ in extras]
        names += [f"{BUILDS}/{updater['updater_sha256']}"] if updater else []
        record.append(publications.Publication(now, digest, names))
        with open(workspace.in_scratch(publications.RECORD), "w", encoding="ascii") as f:
            f.write(publications.text(record))
        publication.file(workspace.stage(publications.RECORD, workspace.in_scratch(publications.RECORD))[0],
                         publications.RECORD)
    if signed:
        publication.signature(workspace.in_scratch(SIGNATURE), manifest)
    publication.file(workspace.stage(MANIFEST, manifest)[0], MANIFEST)
    if delivery.values["xz_size"] is None and os.path.lexists(os.path.join(folder, patches.COMPRESSED)):
        # The signature names no compressed build: clients of an earlier manifest ask for theirs
        # under its digest, which the store answers.
        publication.removals.append(patches.COMPRESSED)
    removed_control = not options.delta and os.path.lexists(os.path.join(folder, CONTROL_FILE))
    if removed_control:
        publication.removals.append(CONTROL_FILE)
    if withdraw:
        publication.removals.append(UPDATER)
    publication.remembered = [(history.BUILD_KIND, version, digest)] + (
        [(history.UPDATER_KIND, updater["updater_version"], updater["updater_sha256"])] if updater else [])

    staged_paths = [(os.path.join(folder, temporary), name) for temporary, name in publication.renames]
    checks.readable_by_others(staged_paths, folder_real, way)
    publication.commit()

    say(with_rollout(f"published {version} ({digest}) in {folder}" + (", signed" if signed else ""),
                     staged_rollout, now, rollout_kept) + (", with a zsync control file" if options.delta else ""))
    for line in delivery.lines:
        say(line)
    if options.rollout and live_release:
        say(f"{version} was live already: installs on it keep it, and the ramp holds back only installs not yet on it")
    if updater:
        say(updater_line(updater, "published" if updater_copy else "kept"))
    if withdraw and withdrawn:
        say(f"withdrew korvix_updater {withdrawn}: the signature names no updater build, and clients keep the one "
            "they have")
    if removed_control:
        say(f"removed {folder}/{CONTROL_FILE}: it described an earlier build (publish with --delta to keep one)")
    retire(folder, record, now, keep)

    if not options.check_url:
        return PUBLISHED
    names = [MANIFEST] + ([SIGNATURE] if signed else []) + ([CONTROL_FILE] if options.delta else [])
    queries = {CONTROL_FILE: f"?sha256={digest}"}
    if signed:
        # The compressed build and the patches, as clients ask for them.
        delivered, delivered_queries = patches.named_files(delivery.values, digest)
        names += delivered
        queries.update(delivered_queries)
    if updater:
        # Asked for as clients ask for it, under its digest.
        names.append(UPDATER)
        queries[UPDATER] = f"?sha256={updater['updater_sha256']}"
    return live_check(options.check_url, folder, names, workspace, f"{version}|{digest}", queries)


def live_check(check_url, folder, names, workspace, expected_manifest, queries):
    """The live check's lines and status: LIVE_DIFFERS for a file that differs, EXPIRES_SOON when
    they match but the live signature expires within EXPIRY_WARNING."""
    problems = live.check_live(check_url, folder, names, workspace.scratch, expected_manifest, queries)
    for line in problems:
        say(line[len(PREFIX):] if line.startswith(PREFIX) else line, error=True)
    if problems:
        return LIVE_DIFFERS
    say(f"checked {check_url}: the live files match what was published")
    expires = signing.expiry_of(os.path.join(folder, SIGNATURE)) if SIGNATURE in names else None
    if expires is not None and expires - time.time() < EXPIRY_WARNING:
        say(f"--check: the live signature expires at {utc_text(expires)}, within 2 days: re-sign it "
            "(publish-build --resign) before then, or clients stop updating", error=True)
        return EXPIRES_SOON
    return PUBLISHED


def check_only(options):
    """--check URL UPDATES_FOLDER: what the live server serves, against the folder."""
    folder = options.arguments[0]
    checks.writable_folder(folder)
    with FolderLock(folder, options.wait_seconds, options.wait), Workspace(folder) as workspace:
        journal.heal(folder)
        published = read_published(folder)
        if published is None:
            raise Refused(f"{folder} holds no published build ({MANIFEST}) to check")
        version, digest = published
        names = [MANIFEST] + [name for name in (SIGNATURE, CONTROL_FILE, UPDATER)
                              if os.path.isfile(os.path.join(folder, name))]
        queries = {CONTROL_FILE: f"?sha256={digest}"}
        delivered, delivered_queries = patches.named_files(patches.published(folder, digest), digest)
        names += delivered
        queries.update(delivered_queries)
        updater = updater_release.published_version_and_digest(folder)
        if updater:
            queries[UPDATER] = f"?sha256={updater[1]}"
        return live_check(options.check_url, folder, names, workspace, f"{version}|{digest}", queries)


def resign(options):
    if len(options.arguments) != 1 or options.delta:
        raise Refused("usage: publish-build --resign SECRET_KEY_FILE --public-key FILE [--expires DURATION] "
                      "[--rollout-max PERCENT] [--check URL] UPDATES_FOLDER")
    folder = options.arguments[0]
    checks.writable_folder(folder)
    with FolderLock(folder, options.wait_seconds, options.wait), Workspace(folder) as workspace:
        journal.heal(folder)
        journal.adopt_live_release(folder)
        return _resign(options, folder, workspace)


def _resign(options, folder, workspace):
    published_build = os.path.join(folder, BUILD)
    if not (os.path.isfile(os.path.join(folder, MANIFEST)) and os.path.isfile(published_build)):
        raise Refused(f"{folder} holds no published build ({MANIFEST} and {BUILD}) to re-sign")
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
    server_time = live.check_clock(options.check_url, workspace.scratch) if options.check_url else None
    updater = updater_release.published(folder)
    published_fields = fields_in(signing.published_comment(os.path.join(folder, SIGNATURE)) or "")
    # The ramp as published (its start and duration), the cap as given or as published.
    start, duration, cap = rollout.published_rollout(published_fields)
    staged_rollout = (start, duration, options.rollout_max if options.rollout_max is not None else cap)
    signature = workspace.in_scratch(SIGNATURE)
    now = int(time.time())
    # The compressed build and patches the signature names stay named, once their files are checked.
    delivered = patches.published(folder, digest)
    expires = sign_manifest(options, manifest, signature, version, digest, size, now, staged_rollout, updater,
                            {**checks.extra_fields_kept(published_fields), **delivered}, server_time)
    signing.check_signature(manifest, signature, options.public_keys)
    # The manifest written again after the signature, a second later than before at least (the
    # validators count whole seconds): a new validator, hence a new URL for the signature.
    staged_manifest = workspace.stage(MANIFEST, manifest)[0]
    try:
        moment = max(time.time(), os.stat(os.path.join(folder, MANIFEST)).st_mtime + 1)
        os.utime(staged_manifest, (moment, moment))
    except OSError as error:
        raise Refused(f"cannot date the manifest written again in {folder}: {error.strerror}")
    publication = journal.Publication(folder, workspace, f"re-signing of {version} ({digest})")
    publication.signature(signature, manifest)
    publication.file(staged_manifest, MANIFEST)
    publication.commit()
    say(with_rollout(f"re-signed {version} ({digest}) in {folder}, expires {utc_text(expires)}", staged_rollout, now))
    if updater:
        say(updater_line(updater, "kept"))
    if not options.check_url:
        return PUBLISHED
    names = [MANIFEST, SIGNATURE] + ([UPDATER] if updater else [])
    queries = {UPDATER: f"?sha256={updater['updater_sha256']}"} if updater else {}
    delivered_names, delivered_queries = patches.named_files(delivered, digest)
    names += delivered_names
    queries.update(delivered_queries)
    return live_check(options.check_url, folder, names, workspace, f"{version}|{digest}", queries)


def _leave_cleanly(signal_number, frame):
    # SIGTERM or SIGHUP: the temporary files are removed on the way out.
    raise SystemExit(128 + signal_number)


def _interrupted(signal_number, frame):
    raise Interrupted()


def main(argv):
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="surrogateescape")  # names and versions as the bytes they are
    signal.signal(signal.SIGTERM, _leave_cleanly)
    signal.signal(signal.SIGHUP, _leave_cleanly)
    signal.signal(signal.SIGINT, _interrupted)
    try:
        options = parse(argv)
        check_signing_options(options)
        if options.resign:
            return resign(options)
        if options.check_url and not options.secret_key and len(options.arguments) == 1:
            return check_only(options)
        return publish(options)
    except HelpAsked as asked:
        sys.stdout.write(USAGE)
        read = asked.options
        if read is not None and (read.rollout_seconds is not None or read.rollout_max is not None):
            sys.stdout.write("\n" + "\n".join(rollout.schedule(read.rollout_seconds, read.rollout_max, int(time.time())))
                             + "\n")
        return PUBLISHED
    except Refused as refusal:
        say(str(refusal), error=True)
        return REFUSED
    except Interrupted:
        if journal.committed:
            say(f"interrupted after the {journal.committed} was made: it is live; nothing more was done", error=True)
        else:
            say("interrupted: nothing was published, the folder is as it was", error=True)
        return INTERRUPTED
