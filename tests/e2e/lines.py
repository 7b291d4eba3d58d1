"""The updater's console lines, as the end-to-end tests, the crash harness and the benchmark expect
them: the one place where a test learns what the program prints."""

NOTHING_PENDING = "No pending updates to process."
NOT_RUNNING = "Korvix is not running."
STOPPED = "Korvix stopped successfully."
UP_TO_DATE = "Already up-to-date. Nothing to do."
MALFORMED = "Remote metadata malformed (expecting 'version|sha256')."
FINAL_LINE = ("Download and verify complete. The updater will copy the file to ~/.korvix on the next run "
              "(or you can run it now to process).")


def versions(local, remote):
    return f"Local version: {local}  Remote version: {remote}"


def download(version, base_url):
    return f"New version available: {version}. Downloading from {base_url}/Korvix.lin ..."


def updated(version):
    return f"Updated local version.txt -> {version}"


def found(pid):
    return f"Korvix process found (PID={pid}), terminating..."


def still_alive(pid):
    return f"Process {pid} still alive. Killing forcefully."


def installed(final, app, done):
    """The three lines of a successful installation."""
    return [f"Copied {final} -> {app}", f"Set execute permission for {app}", f"Renamed {final} -> {done}"]


def staged(version, local, base_url):
    """Every line of a run that finds nothing pending and stages `version`."""
    return [NOTHING_PENDING, versions(local, version), download(version, base_url), updated(version), FINAL_LINE]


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
