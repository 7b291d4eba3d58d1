"""The updater's console lines, as the end-to-end tests, the crash harness, the power-cut suites
and the benchmark expect them: the one place where a test learns what the program prints. A line
that ends in a failure's description is its fixed beginning here (the description comes from the
code that failed)."""
import time

NOTHING_PENDING = "No pending updates to process."
NOT_RUNNING = "Korvix is not running."
STOPPED = "Korvix stopped successfully."
UP_TO_DATE = "Already up-to-date. Nothing to do."
ANOTHER_RUN = "Another korvix_updater run is in progress. Nothing to do."
MALFORMED = "Remote metadata malformed (expecting 'version|sha256')."
FINAL_LINE = ("Download and verify complete. The updater will copy the file to ~/.korvix on the next run "
              "(or you can run it now to process).")

# The beginnings of the lines that report a handled failure, each followed by its description.
UPDATES_DIR_FAILED = "Failed to create updates dir: "
INSTALL_FAILED = "Error while processing pending update: "
STOP_FAILED = "Error while killing Korvix: "
VERSION_INFO_FAILED = "Failed to read version info: "
DOWNLOAD_FAILED = "Download failed: "
DIGEST_FAILED = "Failed to compute sha256: "
MOVE_FAILED = "Failed to move downloaded file into place: "
VERSION_WRITE_FAILED = "Failed to write local version file: "
MISMATCH = "SHA256 mismatch! expected: "
BUILD_CHECK_FAILED = "Failed to check the downloaded build: "
STATUS_RECORD_FAILED = "Failed to write the status record: "
# Every handled failure's line begins with one of these.
FAILURES = (UPDATES_DIR_FAILED, INSTALL_FAILED, STOP_FAILED, VERSION_INFO_FAILED, DOWNLOAD_FAILED, DIGEST_FAILED,
            MOVE_FAILED, VERSION_WRITE_FAILED, MISMATCH, BUILD_CHECK_FAILED, STATUS_RECORD_FAILED)
# On standard error, before the description of a failure nothing handles (status 2).
UNHANDLED = "korvix_updater: error: "

# The fixed beginnings of the other lines, in the order a run prints them: what the crash harness
# tells a run's progress by.
FOUND = "Korvix process found (PID="
STILL_ALIVE = "Process "
COPIED = "Copied "
EXECUTABLE = "Set execute permission for "
RENAMED = "Renamed "
VERSIONS = "Local version: "
DOWNLOADING = "New version available: "
UPDATED = "Updated local version.txt -> "
# The transient progress line on a terminal, and how it names the announced total.
PROGRESS = "Downloading: "


def progress_total(mebibytes):
    return f" of {mebibytes:.1f} MiB ("


def mismatch(expected, got):
    return f"{MISMATCH}{expected} got: {got}"


def versions(local, remote):
    return f"{VERSIONS}{local}  Remote version: {remote}"


def download(version, base_url):
    return f"{DOWNLOADING}{version}. Downloading from {base_url}/Korvix.lin ..."


def updated(version):
    return f"{UPDATED}{version}"


def found(pid):
    return f"{FOUND}{pid}), terminating..."


def still_alive(pid):
    return f"{STILL_ALIVE}{pid} still alive. Killing forcefully."


def installed(final, app, done):
    """The three lines of a successful installation."""
    return [f"{COPIED}{final} -> {app}", f"{EXECUTABLE}{app}", f"{RENAMED}{final} -> {done}"]


def staged(version, local, base_url):
    """Every line of a run that finds nothing pending and stages `version`."""
    return [NOTHING_PENDING, versions(local, version), download(version, base_url), updated(version), FINAL_LINE]


# Builds that cannot run here, and metered connections.
MACHINE_NAMES = {3: "i386", 62: "x86-64", 40: "ARM", 183: "AArch64", 243: "RISC-V", 20: "PowerPC", 21: "PowerPC64"}


def platform(machine, bits, big_endian=False):
    """An ELF platform as the updater names it: "x86-64 (64-bit, little-endian)"."""
    name = MACHINE_NAMES.get(machine, f"ELF machine {machine}")
    return f"{name} ({bits}-bit, {'big' if big_endian else 'little'}-endian)"


def other_machine(version, build, here):
    return f"Build {version} cannot run here: it is for {build} and this machine is {here}. It is not staged."


def missing_interpreter(version, build, interpreter):
    return (f"Build {version} cannot run here: it is for {build} with the program interpreter {interpreter}, "
            "which this machine does not have. It is not staged.")


def metered_wait(version):
    return f"New version available: {version}. The download waits for an unmetered connection."


# Signed releases: the refusals of a manifest whose signature verified, and the size of its build.
def version_info_failure(description):
    return f"Failed to read version info: {description}"


def utc(seconds):
    """A time as the updater writes it."""
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))


def signed_replay(signed, newest):
    return (f"the manifest is signed at {utc(signed)}, before the one accepted before ({utc(newest)}): "
            "an older manifest served again")


def signed_untimed(newest):
    return f"the manifest's signature has no signing time, but one signed at {utc(newest)} was accepted before"


def signed_expired(expires):
    """The start of the line: the client's clock follows."""
    return f"the manifest expired at {utc(expires)} (the clock here says "


def signed_in_future(signed):
    """The start of the line: the client's clock follows."""
    return f"the manifest is signed at {utc(signed)}, more than a day after the clock here ("


def signed_version_differs(signed, manifest):
    return f"the signed version {signed} differs from the manifest's {manifest}"


def signed_digest_differs(signed, manifest):
    return f"the signed digest {signed} differs from the manifest's {manifest}"


def signed_field_malformed(name, value):
    return f"the signature's trusted comment has a malformed {name} field: '{value}'"


def signed_time_malformed(path):
    return f"{path} is malformed: it does not hold a signing time (decimal seconds and a line feed)"


def signed_time_unreadable(path):
    """The start of the line: the system's error text follows."""
    return f"cannot read {path}"


def signed_time_unrecordable(path):
    """The start of the line: the system's error text follows."""
    return f"cannot record the signing time in {path}: "


def longer_than_signed(size):
    return f"Download failed: the server sends more than the build's signed size of {size} bytes"


def too_little_space(folder, size):
    """The line, with the free bytes in place of {free}."""
    return f"Download failed: {folder} has {{free}} bytes free, too few for the build's signed size of {size} bytes"


# Resumable downloads (KORVIX_RESUME_DOWNLOADS).
def resuming(first, size):
    """A range answer accepted: the download goes on from byte `first`."""
    return f"Resuming the download at byte {first} of {size}."


def interrupted(have, size, seconds):
    """The start of the line of a connection that dropped within a run; the failure follows."""
    return f"Download interrupted at byte {have} of {size}, resuming in {seconds} s: "


def kept(have, size):
    """After "Download failed: ...", when bytes are kept for the next run."""
    return f"Kept {have} of {size} bytes; the next run resumes the download."


# scripts/publish-build: its refusals (on standard error, after the prefix) and its reports.
PUBLISH_USAGE = "Usage: publish-build [OPTION]... VERSION BUILD_FILE UPDATES_FOLDER"


def refusal(text):
    return f"publish-build: {text}"


def published(version, digest, folder, signed=False, delta=False):
    return (f"published {version} ({digest}) in {folder}" + (", signed" if signed else "")
            + (", with a zsync control file" if delta else ""))


def wrong_key(signature_key_id, known_key_ids):
    return refusal(f"the new signature (key id {signature_key_id}) does not verify with the public key(s) given "
                   f"(key id {', '.join(known_key_ids)}): clients built with them would refuse the manifest; "
                   "sign with the matching secret key")


SIGN_NEEDS_PUBLIC_KEY = refusal("--sign needs --public-key FILE, the public key the clients were built with, "
                                "to check the new signature")
PUBLIC_KEY_NEEDS_SIGN = refusal("--public-key checks a new signature: it needs --sign")


def stale_signature(folder):
    return refusal(f"{folder}/linux-version.txt.minisig is left from a signed release: clients that check "
                   "signatures would refuse this unsigned manifest; publish with --sign (or remove the "
                   "signature first if no client checks one)")


def same_version(version, old_digest):
    return refusal(f"{version} is already published with another build (sha256 {old_digest}): clients on {version} "
                   "would not update to this one; publish it as a new version, or use --force")


def replaced_version(version, old_digest):
    return refusal(f"replacing {version} (sha256 {old_digest}) with another build (--force): clients on {version} "
                   "will not update to it")


def unreachable_folder(path, mode):
    return refusal(f"{path} is mode {mode:04o}: the web server (another user) cannot reach the files below it; "
                   f"chmod o+x {path}")


def live_match(url):
    return f"checked {url}: the live files match what was published"


def live_stale_manifest(url, served, expected):
    return refusal(f'--check: {url}/linux-version.txt serves "{served}" instead of "{expected}": a stale cache in '
                   "front of the server, or URL is not the folder published")


def live_differs(url, name):
    return refusal(f"--check: {url}/{name} differs from the {name} published: a stale cache in front of the "
                   "server, or URL is not the folder published")


def live_status(url, name, status):
    return refusal(f"--check: {url}/{name}: HTTP status {status}: a wrong path? URL is the clients' base URL, "
                   "the folder published")


def relative_ca_bundle(target, path):
    """CMake's refusal, with its line breaks made single spaces."""
    return (f"{target}: the CA bundle must be an absolute path (got '{path}'): the file is read on each user's "
            "machine at every run, so it must be shipped there; leave it empty for the system's trusted authorities")


def manifest_request_failed(base_url, why):
    """A run's line when the manifest's request fails."""
    return f"Failed to read version info: GET {base_url}/linux-version.txt failed: {why}"


# publisher/adoption-report: a title, a block per day, then its notes; and its refusals.
ADOPTION_EMPTY = "No log lines to report on."
ADOPTION_BUILDS = "Build sizes, against which a download counts as completed:"


def _plural(count, noun):
    return f"{count} {noun}" + ("" if count == 1 else "s")


def adoption_title(first, last, shown, total, files):
    days = _plural(total, "day") if shown == total else f"the last {shown} of {total} days"
    return f"Adoption by day (UTC), {first} to {last}: {days} in {_plural(files, 'log file')}"


def adoption_row(label, *cells):
    """A row of a day's tables: the label, then each cell right-aligned."""
    return ("  " + f"{label:<20} " + "".join(f"{c:>11}" for c in cells)).rstrip()


ADOPTION_VERSIONS = adoption_row("Version", "Installs", "Share")
ADOPTION_DOWNLOADS = adoption_row("Downloads", "Started", "Completed")
ADOPTION_NO_INSTALLS = "  No installs by the updater"


def adoption_version(version, installs, share=""):
    """A version's row (share as printed, "40.0%"); "other" has no share."""
    return adoption_row(version, str(installs), share)


def adoption_newest(version, share, installs):
    return f"  On the newest version ({version}): {share} of {_plural(installs, 'install')} by the updater"


def adoption_downloads(kind, started, completed):
    return adoption_row(kind, str(started), str(completed))


def adoption_signatures(count):
    return adoption_row("Signature fetches", str(count))


def adoption_build(build, size, given=False):
    return f"  {build}: {size} bytes, " + ("given with --build-size" if given else "its largest full answer")


def adoption_unknown_size(build):
    return (f"  {build}: size unknown (no full answer), so none of its downloads counts as completed; give it "
            "with --build-size DIGEST=BYTES")


def adoption_malformed(count, places, more=0):
    """places: (file name, line number) of the first ones."""
    where = ", ".join(f"{name} line {number}" for name, number in places)
    return f"Skipped {_plural(count, 'malformed line')}: {where}" + (f" and {more} more" if more else "")


def adoption_damaged(name, line):
    return f"{name}: the compressed data is damaged or cut short after line {line}; the lines before it are counted"


def adoption_picture(path):
    return f"Adoption picture: {path}"


def adoption_unreadable(path, why):
    """On standard error, status 1."""
    return f"adoption-report: cannot read {path}: {why}"
