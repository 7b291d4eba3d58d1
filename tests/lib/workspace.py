"""A run's own world: a temporary root holding the updater's local folder (with a copy of the
updater), a home folder, and stand-in process utilities on PATH that record their calls.

Safety: the updater signals every process whose command line contains the application's name
(capitalised). A workspace's root never contains it, its HOME is its own, and its PATH holds only
the stand-ins (plus what the caller adds), so a run in it can reach no process it did not start.
Shared by the end-to-end tests, the crash harness and the benchmark.
"""
import os
import shutil
import tempfile

PATTERN = "Korvix"

# Stand-ins that record their arguments. pgrep answers what pgrep.out holds (one pid per line;
# "parent" stands for the pid of the updater that runs it) with the status in pgrep.status; ps
# answers 0 for the pids listed in alive. Only shell built-ins are used, since PATH may hold
# nothing else.
FAKE_PGREP = """#!/bin/sh
echo "pgrep $*" >> "$FAKE_LOG"
status=1
[ -f "$FAKE_DIR/pgrep.status" ] && read -r status < "$FAKE_DIR/pgrep.status"
[ -f "$FAKE_DIR/pgrep.out" ] && while IFS= read -r line; do [ "$line" = parent ] && line=$PPID; echo "$line"; done < "$FAKE_DIR/pgrep.out"
exit "$status"
"""
FAKE_KILL = """#!/bin/sh
echo "kill $*" >> "$FAKE_LOG"
exit 0
"""
FAKE_PS = """#!/bin/sh
echo "ps $*" >> "$FAKE_LOG"
while read -r pid; do [ "$pid" = "$2" ] && echo "  PID TTY          TIME CMD" && exit 0; done < "$FAKE_DIR/alive"
exit 1
"""


class Workspace:
    def __init__(self, updater, prefix, extra_path=(), parent=None):
        self.root = tempfile.mkdtemp(prefix=prefix, dir=parent)
        if PATTERN in self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            raise RuntimeError(f"the temporary folder {self.root} contains the process pattern {PATTERN}")
        self.local = os.path.join(self.root, "app")
        self.home = os.path.join(self.root, "home")
        self.fake = os.path.join(self.root, "fakebin")
        for folder in (self.local, self.home, self.fake):
            os.makedirs(folder)
        self.updater = os.path.join(self.local, "korvix_updater")
        shutil.copy2(updater, self.updater)
        self.fake_log = os.path.join(self.root, "calls.log")
        self.search_path = ":".join([self.fake, *extra_path])
        for name, script in (("pgrep", FAKE_PGREP), ("kill", FAKE_KILL), ("ps", FAKE_PS)):
            path = os.path.join(self.fake, name)
            with open(path, "w") as f:
                f.write(script)
            os.chmod(path, 0o755)
        self.set_processes([])

    def set_processes(self, pids, status=None, alive=()):
        """What the stand-in pgrep reports (status 0 when it lists pids, else 1) and which pids ps sees."""
        for name, text in (("pgrep.out", "".join(f"{p}\n" for p in pids)),
                           ("pgrep.status", str(status if status is not None else (0 if pids else 1))),
                           ("alive", "".join(f"{p}\n" for p in alive))):
            with open(os.path.join(self.fake, name), "w") as f:
                f.write(text)

    def calls(self):
        if not os.path.exists(self.fake_log):
            return []
        with open(self.fake_log) as f:
            return f.read().splitlines()

    def environment(self, path=None, extra=None):
        env = {k: v for k, v in os.environ.items() if k.startswith(("ASAN_", "UBSAN_", "LSAN_"))}
        env.update({"HOME": self.home, "PATH": path if path is not None else self.search_path, "LC_ALL": "C",
                    "FAKE_LOG": self.fake_log, "FAKE_DIR": self.fake,
                    # No system bus unless a test starts one: what the machine's NetworkManager
                    # says about its own connection never reaches a test.
                    "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(self.root, "no-system-bus")})
        env.update(extra or {})
        return env

    def path(self, name):
        return {
            "version": os.path.join(self.local, "version.txt"),
            "updates": os.path.join(self.local, "updates"),
            "tmp": os.path.join(self.local, "updates", "Korvix.lin.tmp"),
            "final": os.path.join(self.local, "updates", "Korvix.lin"),
            "done": os.path.join(self.local, "updates", "Korvix.done"),
            "app": os.path.join(self.home, ".korvix", "Korvix"),
        }[name]

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)
