"""The updater's console lines, as the end-to-end tests, the crash harness and the benchmark expect
them: the one place where a test learns what the program prints."""

NOTHING_PENDING = "No pending updates to process."
NOT_RUNNING = "Korvix is not running."
STOPPED = "Korvix stopped successfully."
UP_TO_DATE = "Already up-to-date. Nothing to do."
ANOTHER_RUN = "Another korvix_updater run is in progress. Nothing to do."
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
