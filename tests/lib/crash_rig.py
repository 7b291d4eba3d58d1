"""The crash harness's rig, which the power-cut harness builds on: a workspace, the test server
publishing one build after another, the runs of the updater, and what must hold at any instant of
them and once they converged (see tests/reliability/crash_harness.py)."""
import hashlib
import json
import os
import random
import re
import subprocess
import time

import harness
import lines as expected
import server as srv
import status_record
from lines import UP_TO_DATE
from signing import comment, sign
from workspace import Workspace

# The kept bytes of a download that did not finish, their record, and the record's temporary file.
KEPT_FILE = "Korvix.lin.part"
KEPT_RECORD = "Korvix.lin.part.info"
KEPT_RECORD_TEMPORARY = re.compile(r"^\.Korvix\.lin\.part\.info\.new-.{6}$")


class Rig:
    def __init__(self, args):
        self.rng = random.Random(args.seed)
        self.build_size = int(args.build_mib * 1024 * 1024)
        self.rate = args.rate_mib * 1024 * 1024
        self.delta = getattr(args, "delta", False)
        self.signed = getattr(args, "signed", False)
        self.resume = getattr(args, "resume", False)
        if self.signed:
            updater = harness.SIGNED_UPDATER
        else:
            updater = (os.environ.get("KORVIX_UPDATER_DELTA") if self.delta else
                       os.environ.get("KORVIX_UPDATER_RESUME") if self.resume else harness.UPDATER)
        # Signing times count up from a little before now, one second a publication.
        self.signing_time = int(time.time()) - 100000
        self.newest_seen = None  # the newest signing time seen recorded
        self.workspace = Workspace(updater, "updater-crash-")
        self.data = None
        self.root, self.local, self.home = self.workspace.root, self.workspace.local, self.workspace.home
        self.updater = self.workspace.updater
        self.builds = os.path.join(self.root, "builds")
        os.makedirs(self.builds)
        self.server = srv.TestServer(harness.PORT, harness.PKI)
        self.server.start()
        self.verified = {}  # digest -> version
        self.published = {}  # digest -> the build's bytes (with --resume)
        self.resumed = 0  # runs that resumed a download (with --resume)
        self.version = 0
        self.latest = None
        self.updates = os.path.join(self.local, "updates")
        self.app = os.path.join(self.home, ".korvix", "Korvix")

    def close(self):
        self.server.stop()
        self.workspace.remove()

    def set_processes(self, pids, alive=()):
        self.workspace.set_processes(pids, alive=alive)

    def publish(self):
        self.version += 1
        version = f"9.{self.version}"
        path = os.path.join(self.builds, version)
        if self.delta and self.data is not None:
            # The next build shares most blocks with the last one: a few bytes inserted near the
            # start and one region rewritten, so that a run fetches only some ranges.
            at = self.rng.randrange(len(self.data) // 2, len(self.data) - 8192)
            data = self.data[:100] + os.urandom(7) + self.data[100:at] + os.urandom(4096) + self.data[at + 4096:]
        elif self.resume:
            # Sizes differ, so that bytes kept of one build could not pass for the length of another.
            data = os.urandom(self.rng.randint(self.build_size // 2, self.build_size))
        else:
            data = os.urandom(self.build_size)
        self.data = data
        with open(path, "wb") as f:
            f.write(data)
        digest = hashlib.sha256(data).hexdigest()
        self.verified[digest] = version
        self.latest = (version, digest)
        manifest = f"{version}|{digest}\n".encode()
        self.server.routes["/updates/linux-version.txt"] = srv.text(manifest)
        if self.signed:
            self.signing_time += 1
            self.server.routes["/updates/linux-version.txt.minisig"] = srv.reply(200, sign(manifest, comment=comment(
                timestamp=self.signing_time, expires=self.signing_time + 200000, size=len(data), version=version,
                sha256=digest, file="linux-version.txt")))
        if self.delta:
            subprocess.run(["zsyncmake", "-u", "Korvix.lin", "-o", path + ".zsync", path], check=True,
                           capture_output=True, timeout=120)
            with open(path + ".zsync", "rb") as f:
                self.server.routes["/updates/Korvix.lin.zsync"] = srv.reply(200, f.read())
            self.server.routes["/updates/Korvix.lin"] = srv.ranged(data)
        elif self.resume:
            self.published[digest] = data
            self.server.routes["/updates/Korvix.lin"] = srv.Build(data, etag=f'"{version}"', rate=self.rate)
        else:
            self.server.routes["/updates/Korvix.lin"] = srv.serve_file(path, rate=self.rate, block=65536)

    def env(self):
        return self.workspace.environment()

    def run(self):
        started = time.monotonic()
        done = subprocess.run([self.updater], capture_output=True, timeout=120, env=self.env())
        return done.returncode, done.stdout.decode(errors="replace").splitlines(), time.monotonic() - started

    @staticmethod
    def digest_of(path):
        h = hashlib.sha256()
        with open(path, "rb") as f:
            while True:
                block = f.read(1 << 20)
                if not block:
                    return h.hexdigest()
                h.update(block)

    def invariants(self):
        """Violations of what must hold at any instant."""
        problems = []
        for label, path in (("installed executable", self.app),
                            ("pending build", os.path.join(self.updates, "Korvix.lin")),
                            ("installed build record", os.path.join(self.updates, "Korvix.done"))):
            if os.path.exists(path) and self.digest_of(path) not in self.verified:
                problems.append(f"{label} is not a verified build ({os.path.getsize(path)} bytes)")
        allowed = {"Korvix.lin.tmp", "Korvix.lin", "Korvix.done"}
        if self.resume:
            allowed |= {KEPT_FILE, KEPT_RECORD}
        extra = {name for name in os.listdir(self.updates)
                 if name not in allowed and not (self.resume and KEPT_RECORD_TEMPORARY.match(name))}
        if extra:
            problems.append(f"unexpected files in the staging folder: {sorted(extra)}")
        problems += self.signed_time_problems()
        problems += status_record.problems(self.local)
        if self.resume:
            problems += self.kept_bytes_problems()
        app_dir = os.path.dirname(self.app)
        if os.path.isdir(app_dir):
            others = [n for n in os.listdir(app_dir) if n != "Korvix"]
            if len(others) > 1 or any(not n.startswith(".Korvix.new-") for n in others):
                problems.append(f"unexpected files beside the executable: {others}")
        return problems

    def signed_time_problems(self, converged=False):
        """Violations of the record of the newest signing time: whole, never going back, never
        ahead of what was published, the newest once converged."""
        if not self.signed:
            return []
        path = os.path.join(self.local, "signed-time.txt")
        if not os.path.exists(path):
            return ["the signing time recorded before is gone"] if self.newest_seen is not None or converged else []
        with open(path, "rb") as f:
            contents = f.read()
        if not contents.endswith(b"\n") or not contents[:-1].isdigit():
            return [f"the recorded signing time is not whole: {contents!r}"]
        recorded = int(contents)
        problems = []
        if self.newest_seen is not None and recorded < self.newest_seen:
            problems.append(f"the recorded signing time went back from {self.newest_seen} to {recorded}")
        if recorded > self.signing_time:
            problems.append(f"the recorded signing time {recorded} was never published")
        if converged and recorded != self.signing_time:
            problems.append(f"converged with the signing time {recorded}, not the newest {self.signing_time}")
        self.newest_seen = max(recorded, self.newest_seen or 0)
        others = [n for n in os.listdir(self.local) if n.startswith(".signed-time.txt.new-")]
        if len(others) > 1:
            problems.append(f"unexpected files beside the signing time: {others}")
        return problems

    def kept_bytes_problems(self, contents=True):
        """Kept bytes are never longer than the build their record names (whose length the
        server announced) and, with `contents`, are its start."""
        kept = os.path.join(self.updates, KEPT_FILE)
        record = os.path.join(self.updates, KEPT_RECORD)
        if not os.path.exists(kept) or not os.path.exists(record):
            return []
        with open(record, "rb") as f:
            fields = dict(line.split(" ", 1) for line in f.read().decode(errors="replace").splitlines()[1:] if " " in line)
        build = self.published.get(fields.get("sha256", ""))
        if build is None:
            return [f"kept bytes recorded for a build never published: {fields}"]
        size = os.path.getsize(kept)
        if fields.get("size") != str(len(build)):
            return [f"the kept bytes' record gives {fields.get('size')} bytes for a build of {len(build)}"]
        if size > len(build):
            return [f"kept bytes ({size}) longer than their build ({len(build)})"]
        if contents:
            with open(kept, "rb") as f:
                if f.read() != build[:size]:
                    return [f"the {size} kept bytes are not the start of their build"]
        return []

    def status_record_problems(self, version):
        """Once converged, the status record says so: a run that found nothing newer (after it
        installed, or not), no failure in a row, the newest version installed and announced."""
        try:
            record = status_record.read(self.local)
        except status_record.NotWhole as error:
            return [f"the status record is not whole: {error}"]
        if record is None:
            return ["no status record"]
        said = (record.outcome, record.failures, record.installed, record.announced)
        if said[0] not in ("up_to_date", "installed") or said[1:] != (0, version, version):
            return [f"the converged status record says {said}"]
        return []

    def converge(self):
        """Clean runs until up to date; the violations of the converged state."""
        self.set_processes([])
        for _ in range(4):
            rc, lines, _ = self.run()
            if rc != 0:
                return [f"a clean run exited with {rc}: {lines}"]
            failures = [l for l in lines if l.startswith(expected.FAILURES)]
            if failures:
                return [f"a clean run reported {failures}"]
            self.resumed += sum(1 for l in lines if l.startswith(expected.RESUMING))
            if lines and lines[-1] == UP_TO_DATE:
                break
        else:
            return ["no convergence within four clean runs"]
        problems = self.signed_time_problems(converged=True)
        version, digest = self.latest
        problems += self.status_record_problems(version)
        if not os.path.exists(self.app) or self.digest_of(self.app) != digest:
            problems.append("the newest build is not installed")
        elif os.stat(self.app).st_mode & 0o111 != 0o111:
            problems.append("the installed build is not executable")
        with open(os.path.join(self.local, "version.txt"), "rb") as f:
            if f.read() != f"{version}\n".encode():
                problems.append("the newest version is not recorded")
        if set(os.listdir(self.updates)) != {"Korvix.done"}:
            problems.append(f"staging folder not idle: {sorted(os.listdir(self.updates))}")
        if os.listdir(os.path.dirname(self.app)) != ["Korvix"]:
            problems.append(f"leftovers beside the executable: {os.listdir(os.path.dirname(self.app))}")
        return problems

    def phase(self, lines):
        """Where the run was when it was killed, from what it printed and the files it left."""
        last = lines[-1] if lines else ""
        tmp = os.path.join(self.updates, "Korvix.lin.tmp")
        if not lines:
            # The copy is written beside the executable before the stopper runs.
            return "start / copy"
        if last.startswith((expected.FOUND, expected.STILL_ALIVE)):
            return "stopper waits"
        if last.startswith((expected.STOPPED, expected.NOT_RUNNING, expected.STOP_FAILED)):
            return "copy into place"
        if last.startswith(expected.COPIED):
            return "execute permission"
        if last.startswith(expected.EXECUTABLE):
            return "rename to done"
        if last.startswith((expected.RENAMED, expected.NOTHING_PENDING, expected.VERSIONS)):
            return "version check"
        if last.startswith(expected.DOWNLOADING):
            kept = os.path.join(self.updates, KEPT_FILE)
            if self.resume and os.path.exists(kept):
                return "download"
            if os.path.exists(tmp):
                return "download" if os.path.getsize(tmp) < self.build_size else "hashing / move into place"
            return "move into place / record version"
        if last.startswith(expected.UPDATED):
            return "final line"
        return "finished"


def finish_report(label, places, violations, report, path):
    """Prints where each interruption landed and the violations, and writes the report as JSON."""
    for name, count in places.items():
        print(f"  {label} {name}: {count}")
    print(f"violations: {len(violations)}")
    for line in violations[:20]:
        print("  " + line)
    if path:
        with open(path, "w") as f:
            json.dump(report, f, indent=2)
