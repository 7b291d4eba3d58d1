"""The updater's console lines, as the end-to-end tests, the crash harness, the power-cut suites
and the benchmark expect them: the one place where a test learns what the program prints. A line
that ends in a failure's description is its fixed beginning here (the description comes from the
code that failed)."""

NOTHING_PENDING = "No pending updates to process."
NOT_RUNNING = "Korvix is not running."
STOPPED = "Korvix stopped successfully."
UP_TO_DATE = "Already up-to-date. Nothing to do."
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
# Every handled failure's line begins with one of these.
FAILURES = (UPDATES_DIR_FAILED, INSTALL_FAILED, STOP_FAILED, VERSION_INFO_FAILED, DOWNLOAD_FAILED, DIGEST_FAILED,
            MOVE_FAILED, VERSION_WRITE_FAILED, MISMATCH)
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
