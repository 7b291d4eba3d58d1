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


# Builds that cannot run here, and metered connections.
CHECK_FAILED = "Failed to check the downloaded build:"  # followed by the failure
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
