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
INSTALLED_RECORD_FAILED = "Failed to record the installed build "
STATUS_RECORD_FAILED = "Failed to write the status record: "
# Every handled failure's line begins with one of these.
FAILURES = (UPDATES_DIR_FAILED, INSTALL_FAILED, STOP_FAILED, VERSION_INFO_FAILED, DOWNLOAD_FAILED, DIGEST_FAILED,
            MOVE_FAILED, VERSION_WRITE_FAILED, MISMATCH, BUILD_CHECK_FAILED, INSTALLED_RECORD_FAILED,
            STATUS_RECORD_FAILED)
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


# A way to the build that failed, followed by why; the next way is tried in the same run.
FELL_BACK = "Fell back from the "
# The way that gave the build and what it fetched (when the manifest signs a patch or a compressed
# build).
FETCHED = "Fetched "


def fell_back(way):
    """The beginning of the line of a failed way ("patch", "compressed download")."""
    return f"{FELL_BACK}{way}: "


def fetched_by(way, fetched, size):
    return f"{FETCHED}{fetched} bytes for the build of {size} bytes, by {way}."


def mismatch(expected, got):
    return f"{MISMATCH}{expected} got: {got}"


def versions(local, remote):
    return f"{VERSIONS}{local}  Remote version: {remote}"


def download(version, base_url):
    return f"{DOWNLOADING}{version}. Downloading from {base_url}/Korvix.lin ..."


def updated(version):
    return f"{UPDATED}{version}"


def installed_recorded(version):
    """A build already installed, whose version a run could not record before: no download."""
    return f"The installed build already is {version}; recorded it in version.txt."


def installed_unrecorded(version, description):
    return f"{INSTALLED_RECORD_FAILED}{version} in version.txt: {description}"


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


# The descriptions the program's own failures give after a failure line's beginning. Where a
# system error follows, `error` is its text (strerror's, given by the test); without it, the start.
def system_failure(what, error=None):
    return what if error is None else f"{what}: {error}"


def cannot_write(path, error=None):
    return system_failure(f"cannot write {path}", error)


def cannot_read(path, error=None):
    return system_failure(f"cannot read {path}", error)


def cannot_flush(path, error=None):
    return system_failure(f"cannot flush {path} to disk", error)


def cannot_rename(source, target, error=None):
    return system_failure(f"cannot rename {source} to {target}", error)


def cannot_create_folder(path, error=None):
    return system_failure(f"cannot create folder {path}", error)


def cannot_create_beside(target, error=None):
    """The temporary file beside `target` (the installed executable, a record)."""
    return system_failure(f"cannot create a file beside {target}", error)


def cannot_open_for_writing(path, error=None):
    return system_failure(f"cannot open for writing {path}", error)


def cannot_start(program, error=None):
    return system_failure(f"cannot start {program}", error)


def cannot_write_output(error):
    return cannot_write("to standard output", error)


# A request that failed: "GET URL failed: " and why.
REQUEST = "GET "


def request_failed(url, why=""):
    return f"{REQUEST}{url} failed: {why}"


def http_status(status, reason=None):
    return f"HTTP status {status}" + (f" {reason}" if reason else "")


def no_data(seconds):
    """A server that sent nothing for the request time-out."""
    return f"no data from the server for {seconds} seconds"


def too_large(limit):
    """`limit` as the updater writes it: "4096 bytes", "1 MiB"."""
    return f"the response is larger than the limit of {limit}"


def proxy_refused(proxy, target, status):
    return (f"the proxy {proxy} refused the tunnel to {target}: {http_status(status)}"
            + (" (the proxy asks for credentials)" if status == 407 else ""))


def proxy_unreachable(proxy):
    """The start: the transport's reason follows."""
    return f"cannot connect to the proxy {proxy}"


def past_deadline(step_or_run, allowed):
    """`step_or_run`: "step" or "run"; `allowed`: its seconds after the run's start."""
    return f"the {step_or_run} has gone on past its deadline ({allowed} seconds after the run's start)"


PAST_DEADLINE = " has gone on past its deadline ("


# The refusals of a manifest's signature.
SIGNATURE_CHANGED = "the manifest's signature does not verify: the manifest was changed after it was signed"
COMMENT_CHANGED = "the manifest's signature does not verify: its trusted comment was changed after signing"
SIGNATURE_MALFORMED = "the manifest's signature is malformed: "
UNKNOWN_KEY = "the manifest is signed by an unknown key (key id "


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
    return f"{DOWNLOADING}{version}. The download waits for an unmetered connection."


# Signed releases: the refusals of a manifest whose signature verified, and the size of its build.
def version_info_failure(description):
    return f"{VERSION_INFO_FAILED}{description}"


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
    return f"{DOWNLOAD_FAILED}the server sends more than the build's signed size of {size} bytes"


def shorter_than_signed_text(announced, size):
    return f"the server announces {announced} bytes, fewer than the build's signed size of {size} bytes"


def shorter_than_signed(announced, size):
    return "Download failed: " + shorter_than_signed_text(announced, size)


def too_little_space(folder, size):
    """The line, with the free bytes in place of {free}."""
    return f"{DOWNLOAD_FAILED}{folder} has {{free}} bytes free, too few for the build's signed size of {size} bytes"


def too_little_space_announced(folder, announced):
    """Without a signed size: an announced length larger than the free space, {free} in its place."""
    return f"{DOWNLOAD_FAILED}{folder} has {{free}} bytes free, too few for the {announced} bytes the server announces"


# Resumable downloads (KORVIX_RESUME_DOWNLOADS).
RESUMING = "Resuming the download at byte "


def resuming(first, size):
    """A range answer accepted: the download goes on from byte `first`."""
    return f"{RESUMING}{first} of {size}."


def interrupted(have, size, seconds):
    """The start of the line of a connection that dropped within a run; the failure follows."""
    return f"Download interrupted at byte {have} of {size}, resuming in {seconds} s: "


def kept(have, size):
    """After "Download failed: ...", when bytes are kept for the next run."""
    return f"Kept {have} of {size} bytes; the next run resumes the download."


# After "Download failed: ..." for a write that found no room: what is kept, never more than before
# the run.
KEPT_NONE_NO_ROOM = "Kept none of the download, as there is no room for it; the next run starts it again."


def kept_no_room(have, size):
    return (f"Kept {have} of {size} bytes, no more than before this run, as there is no room for more; "
            "the next run resumes the download.")


def range_length_differs(base_url, announced, rest):
    """A range answer whose Content-Length is not the length of its Content-Range."""
    return (f"Download failed: GET {base_url}/Korvix.lin failed: the server announces {announced} bytes for the "
            f"{rest} bytes of its Content-Range")


def request_past_deadline(base_url, name, seconds):
    """The description of a request still going when the run's deadline, `seconds` after its start, passed."""
    return f"GET {base_url}/{name} failed: " + past_deadline("run", seconds)


# Failing statuses, a final redirect without Location among them.
def request_status(base_url, name, status, reason):
    """The description of a request that ended with a failing status."""
    return f"GET {base_url}/{name} failed: HTTP status {status} {reason}"


def download_failed(description):
    return f"{DOWNLOAD_FAILED}{description}"


# An installation that fails before any process is signalled.
def install_failed(description):
    return f"{INSTALL_FAILED}{description}"


def copy_failed(final, app, why):
    """The copy beside the executable cannot be written (a full disk, a file-size limit)."""
    return install_failed(f"cannot copy {final} beside {app}: {why}")


def done_is_a_folder(final, done):
    return install_failed(f"cannot rename {final} to {done}: Is a directory")


def copy_not_created(app, why):
    """No file can be made beside the executable (a folder the user may not write)."""
    return install_failed(f"cannot create a file beside {app}: {why}")


def executable_is_a_folder(app):
    return install_failed(f"cannot replace {app}: Is a directory")


def application_folder_unhandled(folder):
    """Standard error of a run whose application folder cannot be created."""
    return f"{UNHANDLED}cannot create folder {folder}: Not a directory\n"


# publisher/publish-build: its refusals (on standard error, after the prefix) and its reports.
PUBLISH_USAGE = "Usage: publish-build [OPTION]... VERSION BUILD_FILE UPDATES_FOLDER"


def refusal(text):
    return f"publish-build: {text}"


def shown(text):
    """A path or version as publish-build prints it: control characters as \\n, \\t, \\r or
    \\xNN, bytes that are not UTF-8 (read with surrogateescape) as \\xNN."""
    named = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}
    return "".join(named[c] if c in named else f"\\x{ord(c):02x}" if ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0
                   else f"\\x{ord(c) - 0xdc00:02x}" if 0xdc80 <= ord(c) <= 0xdcff else c for c in text)


def published(version, digest, folder, signed=False, delta=False, rollout=None):
    """`rollout`: what the signed rollout means at publishing (rollout_offered() and the like)."""
    return (f"published {shown(version)} ({digest}) in {shown(folder)}" + (", signed" if signed else "")
            + (f", {rollout}" if rollout else "") + (", with a zsync control file" if delta else ""))


def resigned(version, digest, folder):
    """The start of the line: the new expiry follows."""
    return f"re-signed {shown(version)} ({digest}) in {shown(folder)}, expires "


def rollout_kept(said):
    """The rollout part of published(...) when the live release is published again."""
    return f"{said} (the live release's rollout, kept)"


def live_already(version):
    """After published(...) with --rollout, when that release was live already."""
    return f"{version} was live already: installs on it keep it, and the ramp holds back only installs not yet on it"


def control_file_removed(folder):
    return f"removed {folder}/Korvix.lin.zsync: it described an earlier build (publish with --delta to keep one)"


def build_changed(path):
    return refusal(f"{path} changed while it was read: publish it once it is written whole")


# A killed publication, healed by the next command on the folder (its first line).
def undid(what, folder):
    """`what`: "publication of VERSION (SHA256)" or "re-signing of VERSION (SHA256)"."""
    return f"undid the interrupted {what} in {folder}: the release before it is live"


def completed(what, folder):
    return f"completed the interrupted {what} in {folder}: it is live"


def leftovers_removed(count, folder):
    return f"removed {count} temporary files of an interrupted publication in {folder}; the release live is unchanged"


# One publication at a time: the lock beside the folder.
def lock_busy(folder, lock):
    return refusal(f"another publication is in progress in {folder} (it holds {lock}): try again once it has ended, "
                   "or give --wait DURATION")


def lock_waiting(folder, wait):
    return refusal(f"waiting for the publication in progress in {folder} to end (at most {wait})")


def lock_timed_out(folder, lock, wait):
    return refusal(f"another publication in {folder} still holds {lock} after {wait}: try again once it has ended")


INTERRUPTED = refusal("interrupted: nothing was published, the folder is as it was")
VERSION_NOT_UTF8 = refusal("the version is not UTF-8 text: clients show it, and compare it as text")
VERSION_NOT_PRINTABLE = refusal("the version may hold only printable characters, no blanks: clients show it on one "
                                "line")


def version_published_before(version, folder, old_digest):
    return refusal(f"{version} was published in {folder} before with another build (sha256 {old_digest}): clients "
                   "that took it then would not update to this one; publish it as a new version, or use --force")


def updater_version_published_before(version, old_digest):
    return refusal(f"korvix_updater {version} was published before with another build (sha256 {old_digest}): clients "
                   "on it would never take this one; build it with a version of its own (KORVIX_UPDATER_VERSION), or "
                   "use --force")


def updater_without_keys(path):
    return refusal(f"the updater file {path} embeds no public key: clients that took it would believe any manifest; "
                   "build it with KORVIX_PUBLIC_KEY")


def updater_not_trusting_the_signer(path, key_ids, signer):
    return refusal(f"none of the keys the updater file {path} trusts (key id {', '.join(key_ids)}) made the new "
                   f"signature (key id {signer}): clients that took it would refuse every manifest signed so; build "
                   "it with the signing key's public key too")


def expires_within_a_day(expires_text, expires_at):
    return refusal(f"a signature of --expires {expires_text} would expire at {utc(expires_at)}, within a day: clients "
                   "would soon refuse the manifest as expired; give --expires 1d or more")


def live_expires_soon(expires_at):
    return refusal(f"--check: the live signature expires at {utc(expires_at)}, within 2 days: re-sign it "
                   "(publish-build --resign) before then, or clients stop updating")


def clock_behind_server(url, server_time):
    return refusal(f"--check: this machine's clock is more than 5 minutes behind the live server's "
                   f"({utc(server_time)} by {url}/linux-version.txt): a signature dated behind the clients' clocks "
                   "expires early for them, or at once; set this clock right before signing")


def wrong_key(signature_key_id, known_key_ids):
    return refusal(f"the new signature (key id {signature_key_id}) does not verify with the public key(s) given "
                   f"(key id {', '.join(known_key_ids)}): clients built with them would refuse the manifest; "
                   "sign with the matching secret key")


VERSION_WITH_BAR = refusal("the version may not contain '|': it separates the version from the digest")
VERSION_WITH_LINE_BREAK = refusal("the version may not contain a line break")
VERSION_EMPTY = refusal("the version is empty")
VERSION_WITH_OUTER_BLANKS = refusal("the version may not begin or end with white space (clients trim it)")


def unreadable_build(path):
    return refusal(f"cannot read the build file {path}")


def unwritable_folder(folder):
    return refusal(f"the updates folder {folder} is not a writable folder")


def not_the_named_build(folder):
    """--resign of a folder whose build is not the one its manifest names."""
    return refusal(f"{folder}/Korvix.lin is not the build that linux-version.txt names: publish it again instead")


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


def signature_ahead_of_clock(folder, signed_at):
    """A signature published with a date ahead of the publishing machine's clock."""
    return refusal(f"{folder}/linux-version.txt.minisig is signed at {utc(signed_at)}, ahead of this machine's "
                   "clock: a signature made now would be older, and clients that accepted that one would refuse it "
                   f"as an older manifest served again; set this clock right, or publish after {utc(signed_at)}")


def clock_ahead_of_server(url, server_time):
    """--check with --sign, when the publishing machine's clock is ahead of the live server's."""
    return refusal(f"--check: this machine's clock is more than 5 minutes ahead of the live server's "
                   f"({utc(server_time)} by {url}/linux-version.txt): a signature dated ahead of the clients' clocks "
                   "could make them refuse the next release; set this clock right before signing")


def live_match(url):
    return f"checked {url}: the live files match what was published"


def live_stale_manifest(url, served, expected):
    return refusal(f'--check: {url}/linux-version.txt serves "{served}" instead of "{expected}": a stale cache in '
                   "front of the server, or URL is not the folder published")


def live_differs(url, name, query=""):
    """`query`: what the file is asked for with, as clients ask for it ("?sha256=...")."""
    return refusal(f"--check: {url}/{name}{query} differs from the {name} published: a stale cache in front of the "
                   "server, or URL is not the folder published")


def live_status(url, name, status, query=""):
    return refusal(f"--check: {url}/{name}{query}: HTTP status {status}: a wrong path? URL is the clients' base URL, "
                   "the folder published")


# publish-build --delta: the compressed build and the patches from the builds kept.
def share_of_build(size, build_size):
    return f"{100 * size / build_size:.1f} %"


def compressed_published(size, build_size):
    return f"compressed Korvix.lin.xz: {size} bytes, {share_of_build(size, build_size)} of the build"


def patch_published(old_digest, size, build_size):
    return f"patch from {old_digest}: {size} bytes, {share_of_build(size, build_size)} of the build"


def patch_left_out(old_digest, size, compressed=True):
    return (f"no patch from {old_digest}: {size} bytes, no smaller than the "
            + ("compressed build" if compressed else "build"))


KEEP_BUILDS_NEEDS_DELTA = refusal("--keep-builds says how many builds --delta keeps for patches: it needs --delta")


def keep_builds_refused(value):
    return refusal(f"--keep-builds takes a whole number of builds from 0 to 999 (got '{value}')")


def delivery_not_named(folder, name, size):
    """--resign, when a file the published signature names is missing or of another length."""
    return refusal(f"{folder}/{name} is not the file of {size} bytes that linux-version.txt.minisig names: publish "
                   "the build again with --sign and --delta")


# publish-build and the updater build published beside the application's (korvix_updater).
UPDATER_NEEDS_SIGN = refusal("--updater needs --sign: the updater build is named in the new signature (--resign keeps "
                             "the one published)")


def unreadable_updater(path):
    return refusal(f"cannot read the updater file {path}")


def updater_not_executable(path):
    return refusal(f"the updater file {path} is not an ELF executable")


def updater_header_cut_short(path):
    return refusal(f"the updater file {path} is damaged: it has an ELF header that is cut short")


def updater_without_version(path):
    return refusal(f"the updater file {path} embeds no updater version (the ELF note of owner korvix_updater): "
                   "it is no korvix_updater build that clients could take")


def updater_version_not_one_word(path, version):
    return refusal(f"the updater file {path} embeds the version {version!r}: a signed updater_version is one word "
                   "of printable characters")


KEEP_OR_WITHDRAW = ("publish the updater again with --sign and --updater FILE, or withdraw it with --sign and "
                    "--updater none")


def updater_not_the_named_one(folder, version, digest, size):
    """A publication without --updater, or --resign, when korvix_updater is not the build the
    published signature names."""
    return refusal(f"{folder}/korvix_updater is not the updater build that linux-version.txt.minisig names "
                   f"({version}, sha256 {digest}, {size} bytes): {KEEP_OR_WITHDRAW}")


def updater_fields_malformed(folder):
    return refusal(f"{folder}/linux-version.txt.minisig names an updater build with fields missing or malformed "
                   f"(updater_version, updater_sha256, updater_size): {KEEP_OR_WITHDRAW}")


def updater_published(version, digest):
    """The line after published(...) when --updater names a file."""
    return f"published korvix_updater {version} ({digest})"


def updater_kept(version, digest):
    """The line after published(...) or resigned(...) when the updater build published stays."""
    return f"kept korvix_updater {version} ({digest})"


def updater_withdrawn(version):
    return (f"withdrew korvix_updater {version}: the signature names no updater build, and clients keep the one "
            "they have")


def live_updater_differs(url, digest):
    return refusal(f"--check: {url}/korvix_updater?sha256={digest} differs from the korvix_updater published: a stale "
                   "cache in front of the server, or URL is not the folder published")


def live_updater_status(url, digest, status):
    return refusal(f"--check: {url}/korvix_updater?sha256={digest}: HTTP status {status}: a wrong path? URL is the "
                   "clients' base URL, the folder published")


def relative_ca_bundle(target, path):
    """CMake's refusal, with its line breaks made single spaces."""
    return (f"{target}: the CA bundle must be an absolute path or one beginning with ./ for a file in the updater's "
            f"own folder (got '{path}'): the file is read on each user's machine at every run, so it must be shipped "
            "there; leave it empty for the system's trusted authorities")


def not_a_public_key(target, key):
    """CMake's refusal of a KORVIX_PUBLIC_KEY entry, with its line breaks made single spaces."""
    return (f"{target}: '{key}' is not a minisign Ed25519 public key (the 56-character base64 line that "
            "minisign -G writes)")


# Configuring without a base URL: the one line, which CMake prints unwrapped.
BASE_URL_NOT_SET = ("KORVIX_BASE_URL is not set: configure with -DKORVIX_BASE_URL=https://your.server/updates "
                    "(the HTTPS URL of your update folder, path /updates)")


def base_url_refused(target, url):
    """CMake's refusal of a base URL, with its line breaks made single spaces."""
    return f"{target}: the base URL must be an https:// URL whose path is /updates, without a trailing / (got '{url}')"


def ca_bundle_refused(target, path):
    """CMake's refusal of a CA bundle that is neither absolute nor beside the updater (./)."""
    return (f"{target}: the CA bundle must be an absolute path or one beginning with ./ for a file in the updater's "
            f"own folder (got '{path}')")


def ca_bundle_not_a_file(target, path):
    return f"{target}: the CA bundle must name a file, not a folder (got '{path}')"


def manifest_request_failed(base_url, why):
    """A run's line when the manifest's request fails."""
    return VERSION_INFO_FAILED + request_failed(f"{base_url}/linux-version.txt", why)


# publisher/adoption-report: a title, a block per day, then its notes; and its refusals.
ADOPTION_EMPTY = "No log lines to report on."
ADOPTION_BUILDS = "File sizes, against which a download counts as completed:"


def _plural(count, noun):
    return f"{count} {noun}" + ("" if count == 1 else "s")


def adoption_title(first, last, shown, total, files):
    days = _plural(total, "day") if shown == total else f"the last {shown} of {total} days"
    return f"Adoption by day (UTC), {first} to {last}: {days} in {_plural(files, 'log file')}"


def adoption_row(label, *cells):
    """A row of a day's tables: the label, then each cell right-aligned."""
    return ("  " + f"{label:<20} " + "".join(f"{c:>11}" for c in cells)).rstrip()


ADOPTION_VERSIONS = adoption_row("Version", "Installs", "Share")
ADOPTION_DOWNLOADS = adoption_row("Downloads", "Started", "Completed", "Bytes")
ADOPTION_WAYS = ("full", "range", "compressed", "patch")
ADOPTION_NO_INSTALLS = "  No installs by the updater"


def adoption_version(version, installs, share=""):
    """A version's row (share as printed, "40.0%"); "other" has no share."""
    return adoption_row(version, str(installs), share)


def adoption_newest(version, share, installs):
    return f"  On the newest version ({version}): {share} of {_plural(installs, 'install')} by the updater"


def adoption_downloads(way, started, completed, sent):
    return adoption_row(way, str(started), str(completed), str(sent))


def adoption_signatures(count):
    return adoption_row("Signature fetches", str(count))


def adoption_build(file, size, given=False):
    return f"  {file}: {size} bytes, " + ("given with --build-size" if given else "in the updates folder")


def adoption_unknown_size(file):
    return (f"  {file}: size unknown, so none of its downloads counts as completed; give the updates folder "
            "with --updates-folder (or a build's size with --build-size DIGEST=BYTES)")


def adoption_anonymous_build(file):
    """A build asked for without ?sha256=."""
    return (f"  {file}: no digest asked for, so which build it got is not known and none of its downloads "
            "counts as completed")


def adoption_unreadable_folder(manifest, why):
    """On standard error, status 1: --updates-folder's manifest cannot be read."""
    return f"adoption-report: cannot read {manifest}: {why}"


def adoption_malformed(count, places, more=0):
    """places: (file name, line number) of the first ones."""
    where = ", ".join(f"{name} line {number}" for name, number in places)
    return f"Skipped {_plural(count, 'malformed line')}: {where}" + (f" and {more} more" if more else "")


def adoption_cannot_write(picture, why=""):
    """The report's refusal of a picture it cannot write; without `why`, its start."""
    return f"adoption-report: cannot write {picture}: {why}"


def adoption_damaged(name, line):
    return f"{name}: the compressed data is damaged or cut short after line {line}; the lines before it are counted"


def adoption_picture(path):
    return f"Adoption picture: {path}"


def adoption_unreadable(path, why):
    """On standard error, status 1."""
    return f"adoption-report: cannot read {path}: {why}"


# The updater's update of itself (a build with a public key, a manifest that announces an updater
# build): the last line of a run that replaced the executable, or that did not, with its reasons.
def updater_updated(own, new):
    return f"Updated korvix_updater {own} -> {new}; the next run uses it."


def updater_not_updated(new, reason=""):
    """The line, or with an empty reason its fixed beginning."""
    return f"Did not update korvix_updater to {new}: {reason}"


def updater_digest(computed, signed):
    return f"its digest is {computed}, not the signed {signed}"


def updater_longer_than_signed(size):
    return f"the server sends more than the build's signed size of {size} bytes"


def updater_other_machine(build, here):
    return f"it cannot run here: it is for {build} and this machine is {here}"


def updater_embedded_version(version):
    return f"its embedded version is {version}"


def updater_download_failed(why):
    return f"the download failed: {why}"


UPDATER_NOT_A_BUILD = "it is not an updater build with an embedded version"
UPDATER_INCOMPLETE = "the signature does not name its updater_sha256 (64 hexadecimal digits) and updater_size"


def updater_unqualified(status, line):
    return f"its qualifying run ended with status {status} and the line: {line}"


def updater_not_ended(seconds):
    """A qualifying run killed, with its process group, at its time limit."""
    return f"its qualifying run did not end within {seconds} seconds"


def updater_refused_before(reason, at):
    """A later run's line for a build whose bytes were refused at `at`."""
    return f"{reason} (found at {utc(at)}; this build is not downloaded again)"


def updater_retried_later(reason, at):
    """A later run's line, the same day, for a build that did not qualify at `at`, or whose
    download was not the signed bytes, or that could not replace the executable."""
    return f"{reason} (at {utc(at)}; tried again from {utc(at + 86400)})"


UPDATER_TRUSTS_NO_KEY = "it trusts no key that signs this server's manifest"
UPDATER_RELEASE_MOVED = "a new release was announced during its qualifying run; the next run qualifies it again"


def updater_verified_with_another_key(key_id, signing_key_id):
    """A qualifying run that proved another key than the one that verified the updater's manifest."""
    return f"its qualifying run verified the manifest with the key {key_id}, not {signing_key_id}"


def updater_replacement_failed(why):
    """The reason when the build could not be renamed over the executable (the system's error
    text ends `why`)."""
    return f"it could not replace this executable: {why}"


def qualifying_release_moved(local, remote):
    """The last line of a qualifying run whose live manifest announces `remote` while its copy of
    version.txt says `local`."""
    return f"Qualifying run: the server now announces {remote}, not the {local} of this copy: a qualifying run downloads no release."


def updater_folder_unwritable(folder):
    """The start of the reason: the system's error text follows."""
    return f"cannot create a folder in {folder}: "


def updater_too_little_space(folder, size):
    """The reason, with the free bytes in place of {free}."""
    return f"{folder} has {{free}} bytes free, too few for the updater build's signed size of {size} bytes"


# The parts of a request's failure that say the server did not answer in time (libcurl's connect
# time-out, or the client's own wait for data).
TIMEOUT_WORDS = ("no data from the server for ", "Timeout was reached", "timed out")


def timed_out_version_info(line):
    """Whether `line` reports a manifest or signature that did not come in time."""
    return line.startswith(VERSION_INFO_FAILED) and any(words in line for words in TIMEOUT_WORDS)


# Staged rollouts: the line a run ends with, in place of the download line, when the release has
# not reached this install.
ROLLOUT_LATER = "This machine's turn in the rollout comes later: "


def percent(tenths):
    """A share as the updater writes it, from tenths of a percent: "30 %", "12.5 %"."""
    return f"{tenths // 10}{'' if tenths % 10 == 0 else f'.{tenths % 10}'} %"


def utc_minute(seconds):
    """A moment rounded up to its minute, as the updater writes a turn's time."""
    return time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime((seconds + 59) // 60 * 60))


def rollout_turn_later(version, tenths, turn):
    """A ramp that reaches this install at `turn` (seconds since 1970)."""
    return (f"{DOWNLOADING}{version}. {ROLLOUT_LATER}{percent(tenths)} of installs take it now, this machine from "
            f"about {utc_minute(turn)}.")


def rollout_at_cap(version, tenths):
    """The share held at the publisher's cap, below this install's draw."""
    return f"{DOWNLOADING}{version}. {ROLLOUT_LATER}{percent(tenths)} of installs take it now, the most the publisher allows for the time being."


def rollout_rising_to_cap(version, tenths, cap):
    """A ramp still rising, to a cap below this install's draw."""
    return (f"{DOWNLOADING}{version}. {ROLLOUT_LATER}{percent(tenths)} of installs take it now, rising to "
            f"{cap} %, the most the publisher allows for the time being.")


def rollout_halted(version):
    return f"{DOWNLOADING}{version}. Its rollout is halted: no more installs take it for now."


# A file to be read that is neither a regular file nor a folder (a FIFO, a device), after its name.
NOT_REGULAR_FILE = "not a regular file"


def rollout_seed_unusable(version, description):
    """A seed that cannot be used: the install waits for the release to reach every install."""
    return f"{DOWNLOADING}{version}. This machine takes it only once the rollout reaches every install: {description}"


def rollout_seed_malformed(path):
    return f"the rollout seed {path} is malformed: it does not hold a seed (32 hexadecimal digits and a line feed)"


def rollout_seed_unopenable(path, why):
    return f"cannot open the rollout seed {path}: {why}"


def rollout_seed_unreadable(path, why):
    return f"cannot read the rollout seed {path}: {why}"


# publish-build's staged rollouts: what a rollout means at publishing or re-signing, after the
# publication's line, and the refusals of its options.
ROLLOUT_HALTED = "rollout halted (no more installs take it)"


def rollout_offered(cap):
    return f"offered to {cap} % of installs"


def rollout_ramping(tenths, cap, reached_at):
    """A ramp still rising: the share now, and the moment it reaches the cap."""
    return f"rollout at {percent(tenths)} now, {cap} % by {utc(reached_at)}"


def rollout_max_refused(text):
    return refusal(f"--rollout-max takes a whole percentage from 0 to 100, with or without % (got '{text}'): "
                   "0 halts the rollout, 100 offers the build to every install")


def rollout_duration_refused(text):
    return refusal(f"--rollout takes a duration: a whole number greater than 0 with s, m, h, d or w (got '{text}')")


ROLLOUT_NEEDS_SIGN = refusal("--rollout and --rollout-max are signed fields: they need --sign (or --resign)")
RESIGN_KEEPS_RAMP = refusal("--resign keeps the published ramp (its start and duration): --rollout starts a new one, "
                            "with a new publication; --rollout-max sets a new cap")


# The release archive's install.sh: its lines on standard output, and the beginning of its one line
# on standard error when it fails (status 1).
INSTALL_SH_FAILED = "install.sh: "
INSTALL_SH_RUNS = "Running the updater twice, to install the application:"


def install_sh_installed(version, prefix, units):
    return f"Installed korvix_updater {version} in {prefix}, its units in {units}."


def install_sh_upgraded(version, prefix):
    return f"Upgraded korvix_updater in {prefix} to {version} (its records and ~/.korvix kept)."


def install_sh_enabled():
    return ("Enabled korvix-updater.timer: the updater runs every six hours while you are logged in; "
            "to run it when you are not:")


def install_sh_no_manager():
    return ["No systemd user manager answers here; to start the timer, run in your session:",
            "  systemctl --user daemon-reload",
            "  systemctl --user enable --now korvix-updater.timer",
            "and for it to run while you are not logged in:"]


def install_sh_linger(user):
    return f"  loginctl enable-linger {user}"


def install_sh_removed(prefix, purge=False):
    if purge:
        return f"Removed korvix_updater from {prefix}, its units, its records and ~/.korvix."
    return f"Removed korvix_updater from {prefix} and its units (its records and ~/.korvix kept; --purge removes them)."
