"""The status record (korvix_updater.prom in the local folder): what it says after each outcome of
a run, what it keeps across runs, that a failure nothing handles leaves the one before whole, that
node exporter's textfile collector reads it through a symbolic link; and the User-Agent that the
server sees, whatever version.txt holds."""
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import lines
import server as srv
import status_record
import test_metered as metered
from harness import SignedUpdaterTest, UpdaterTest, as_nobody_preexec, can_drop_privileges, sha256, small_tmpfs
from signing import comment, sign

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "publisher"))
from korvix_publish.adoption import application_version  # noqa: E402

BUILD = os.urandom(256 * 1024)
OTHER_BUILD = os.urandom(256 * 1024)
NODE_EXPORTER = shutil.which("prometheus-node-exporter") or shutil.which("node_exporter")


class StatusRecordTest(UpdaterTest):
    def record(self):
        """The record the last run left; the test fails when there is none or it is not whole."""
        record = status_record.read(self.local)
        self.assertIsNotNone(record, "a status record is written")
        return record

    def run_and_read(self, **options):
        """A run, and the record it left, whose time must lie within the run."""
        before = math.floor(time.time())
        result = self.run_updater(**options)
        after = math.ceil(time.time())
        record = self.record()
        self.assertEqual(result.rc, 0, repr(result))
        self.assertTrue(before <= record.run_time <= after, f"{before} <= {record.run_time} <= {after}")
        return result, record

    def assertRecord(self, record, outcome, failure=None, installed=None, announced=None, checked=True, failures=0):
        self.assertEqual((record.outcome, record.failure), (outcome, failure), record)
        if installed is not None:
            self.assertEqual(record.installed, installed, record)
        if announced is not None:
            self.assertEqual(record.announced, announced, record)
        self.assertEqual(record.last_check == record.run_time, checked, record)
        self.assertEqual(record.failures, failures, record)

    def stage_pending(self, version="4.8"):
        """A build left pending by an earlier run, version.txt naming it."""
        self.write(self.path("final"), BUILD, 0o644)
        self.set_local_version(version + "\n")

    def test_the_record_after_each_outcome(self):
        def up_to_date():
            self.set_local_version("4.8\n")
            self.publish("4.8", BUILD)

        def staged():
            self.set_local_version("4.7\n")
            self.publish("4.8", BUILD)

        def installed():
            self.stage_pending("4.8")
            self.publish("4.8", BUILD)

        def installed_and_staged():
            self.stage_pending("4.8")
            self.publish("4.9", OTHER_BUILD)

        def install_fails():
            self.stage_pending("4.8")
            self.publish("4.8", BUILD)
            os.makedirs(self.path("app"))  # a folder where the executable goes

        def mismatch():
            self.set_local_version("4.7\n")
            self.publish("4.8", BUILD, digest=sha256(b"another build"))

        def manifest_missing():
            self.set_local_version("4.7\n")

        def manifest_cut_short():
            self.set_local_version("4.7\n")
            self.manifest(srv.cut_short(b"4.8|", 100))

        def malformed_manifest():
            self.set_local_version("4.7\n")
            self.manifest(srv.text("no bar here\n"))

        def build_missing():
            self.set_local_version("4.7\n")
            self.publish("4.8", BUILD, build_reply=srv.reply(404, b"gone"))

        cases = {
            "up to date": (up_to_date, dict(outcome="up_to_date", installed="4.8", announced="4.8")),
            "staged": (staged, dict(outcome="staged", installed="4.7", announced="4.8")),
            "installed": (installed, dict(outcome="installed", installed="4.8", announced="4.8")),
            # Installed 4.8, then staged 4.9: the later outcome.
            "installed, then staged": (installed_and_staged, dict(outcome="staged", installed="4.8", announced="4.9")),
            "the installation fails": (install_fails, dict(outcome="failed", failure="install", installed="unknown",
                                                           announced="4.8", failures=1)),
            "a mismatch": (mismatch, dict(outcome="failed", failure="digest", installed="4.7", announced="4.8",
                                          failures=1)),
            "the manifest missing (404)": (manifest_missing, dict(outcome="failed", failure="status", installed="4.7",
                                                                  announced="unknown", checked=False, failures=1)),
            "the manifest cut short": (manifest_cut_short, dict(outcome="failed", failure="network", installed="4.7",
                                                                checked=False, failures=1)),
            "a malformed manifest": (malformed_manifest, dict(outcome="failed", failure="manifest", installed="4.7",
                                                              checked=False, failures=1)),
            "the build missing (404)": (build_missing, dict(outcome="failed", failure="status", installed="4.7",
                                                            announced="4.8", failures=1)),
        }
        for name, (arrange, expected) in cases.items():
            with self.subTest(name):
                self.reset_local()
                if os.path.isdir(self.path("app")):
                    os.rmdir(self.path("app"))
                arrange()
                result, record = self.run_and_read()
                self.assertFalse([l for l in result.lines if l.startswith(lines.STATUS_RECORD_FAILED)], repr(result))
                self.assertRecord(record, **expected)
                os.unlink(os.path.join(self.local, status_record.FILE_NAME))

    def test_failures_in_a_row_and_the_last_check_kept(self):
        self.set_local_version("4.8\n")
        self.publish("4.8", BUILD)
        _, first = self.run_and_read()
        self.assertRecord(first, "up_to_date", installed="4.8", announced="4.8")
        self.server.routes.clear()  # every request answered 404
        for count in (1, 2, 3):
            time.sleep(1.1)  # a run in another second than the check
            _, record = self.run_and_read()
            self.assertRecord(record, "failed", "status", installed="4.8", announced="4.8", checked=False, failures=count)
            self.assertEqual(record.last_check, first.run_time, "the time of the last completed check is kept")
        self.publish("4.8", BUILD)
        _, record = self.run_and_read()
        self.assertRecord(record, "up_to_date", installed="4.8", announced="4.8", failures=0)

    def test_a_failure_nothing_handles_leaves_the_record_before(self):
        self.set_local_version("4.8\n")
        self.publish("4.8", BUILD)
        self.run_and_read()
        path = os.path.join(self.local, status_record.FILE_NAME)
        before = self.read(path)
        # A pending build and a file where the application's folder goes: status 2.
        self.stage_pending("4.8")
        self.write(os.path.join(self.home, ".korvix"), b"not a folder")
        result = self.run_updater()
        self.assertEqual(result.rc, 2, repr(result))
        self.assertTrue(result.err.startswith(lines.UNHANDLED), repr(result))
        self.assertEqual(self.read(path), before)
        self.assertEqual([n for n in os.listdir(self.local) if status_record.TEMPORARY.match(n)], [])

    def test_a_run_that_cannot_take_the_lock_or_make_the_staging_folder_writes_none(self):
        self.write(self.path("updates"), b"a file where the staging folder goes")
        result = self.run_updater()
        self.assertEqual(result.rc, 1, repr(result))
        self.assertFalse(os.path.exists(os.path.join(self.local, status_record.FILE_NAME)))

    def test_a_record_that_cannot_be_written_is_reported(self):
        self.set_local_version("4.8\n")
        self.publish("4.8", BUILD)
        os.makedirs(os.path.join(self.local, status_record.FILE_NAME))  # a folder in the way of the rename
        result = self.run_updater()
        self.assertEqual(result.lines[:3], [lines.NOTHING_PENDING, self.versions_line("4.8", "4.8"), lines.UP_TO_DATE],
                         repr(result))
        self.assertEqual(len(result.lines), 4, repr(result))
        self.assertTrue(result.lines[3].startswith(lines.STATUS_RECORD_FAILED), repr(result))
        self.assertEqual(result.rc, 0)
        self.assertEqual([n for n in os.listdir(self.local) if status_record.TEMPORARY.match(n)], [],
                         "the temporary file is removed")

    def test_the_record_is_readable_by_everyone_and_asks_nothing_more(self):
        self.set_local_version("4.8\n")
        self.publish("4.8", BUILD)
        self.run_and_read()
        self.assertEqual(os.stat(os.path.join(self.local, status_record.FILE_NAME)).st_mode & 0o777, 0o644)
        self.assertEqual(self.server.paths_requested(), ["/updates/linux-version.txt"])

    def test_a_full_disk(self):
        self.set_local_version("4.7\n")
        self.publish("4.8", BUILD)
        small_tmpfs(self, self.path("updates"), 64 * 1024)
        result, record = self.run_and_read()
        # The build's announced length is larger than the free space: it fails before a byte is written.
        info = os.statvfs(self.path("updates"))
        self.assertEqual(result.lines[-1], lines.too_little_space_announced(self.path("updates"), len(BUILD)).format(
            free=info.f_bavail * info.f_frsize), repr(result))
        self.assertRecord(record, "failed", "disk", installed="4.7", announced="4.8", failures=1)

    @unittest.skipUnless(NODE_EXPORTER, "prometheus-node-exporter not installed")
    def test_node_exporter_reads_the_record_through_a_symbolic_link(self):
        self.set_local_version("4.7\n")
        self.publish("4.8", BUILD, digest=sha256(b"another build"))
        self.run_and_read()
        collected = os.path.join(self.root, "textfile")
        os.makedirs(collected)
        os.chmod(self.root, 0o755)  # reached by node exporter's user
        os.symlink(os.path.join(self.local, status_record.FILE_NAME), os.path.join(collected, status_record.FILE_NAME))
        port = srv.free_ports(1, avoid=self.server.port)[0]
        # As another user where the tests may switch, as node exporter runs on a real machine.
        preexec = as_nobody_preexec() if can_drop_privileges() else None
        exporter = subprocess.Popen([NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{port}",
                                     "--collector.disable-defaults", "--collector.textfile",
                                     f"--collector.textfile.directory={collected}"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    preexec_fn=preexec)
        self.addCleanup(metered.stop, exporter)
        metrics = None
        deadline = time.monotonic() + 20
        while metrics is None and time.monotonic() < deadline and exporter.poll() is None:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as answer:
                    metrics = answer.read().decode()
            except OSError:
                time.sleep(0.1)
        self.assertIsNotNone(metrics, "node exporter answered")
        self.assertIn('\nkorvix_updater_outcome{outcome="failed"} 1\n', metrics)
        self.assertIn('\nkorvix_updater_failure{kind="digest"} 1\n', metrics)
        self.assertIn('\nkorvix_updater_consecutive_failures 1\n', metrics)
        self.assertIn('korvix_updater_version_info{announced="4.8",installed="4.7",updater=', metrics)
        self.assertIn('\nnode_textfile_scrape_error 0\n', metrics)
        # Its time for staleness alerts, named by the link (the path in node exporter 1.5).
        self.assertRegex(metrics, rf'\nnode_textfile_mtime_seconds{{file="({re.escape(collected)}/)?{status_record.FILE_NAME}"}} ')

    # The User-Agent.
    def user_agents(self):
        return {r["headers"].get("user-agent") for r in self.server.requests}

    def test_the_user_agent_names_the_versions_and_the_machine_only(self):
        hostile = '4.7 "q" (p)\\\r\nX: 1\t\u00e9' + "9" * 500
        cases = {
            "an ordinary version": ("4.7\n".encode(), "4.7"),
            # Blanks, quotes, parentheses, a backslash, a line break, a colon, a tab and a letter past
            # ASCII (anything but an HTTP token's characters): one '_' each; at most 64 characters.
            "a hostile version": (hostile.encode(), "4.7__q___p___X__1__" + "9" * 45),
            "no version.txt": (None, "0.0.0"),
        }
        machine = os.uname().machine
        for name, (contents, shown) in cases.items():
            with self.subTest(name):
                self.reset_local()
                if contents is not None:
                    self.set_local_version(contents)
                self.publish("4.8", BUILD)
                result = self.run_updater()
                self.assertEqual(result.lines[-1], lines.FINAL_LINE, repr(result))
                agents = self.user_agents()
                self.assertEqual(len(agents), 1, f"one User-Agent for every request: {agents}")
                agent = agents.pop()
                updater = self.record().updater
                self.assertEqual(agent, f"korvix_updater/{updater} Korvix/{shown} (Linux {machine})")
                self.assertEqual(application_version(agent), shown, "the adoption report counts it")


class StatusRecordSignedTest(SignedUpdaterTest):
    def publish_signed(self, **fields):
        manifest = f"4.8|{sha256(BUILD)}\n".encode()
        self.server.routes["/updates/linux-version.txt"] = srv.reply(200, manifest)
        self.server.routes["/updates/Korvix.lin"] = srv.reply(200, BUILD, content_type="application/octet-stream")
        self.server.routes["/updates/linux-version.txt.minisig"] = srv.reply(200, sign(manifest, comment=comment(**fields)))

    def test_an_expired_signature_after_a_completed_check(self):
        now = int(time.time())
        self.set_local_version("4.8\n")
        self.publish_signed(timestamp=now - 200, expires=now + 100000)
        self.run_updater()
        first = status_record.read(self.local)
        self.assertEqual((first.outcome, first.last_check), ("up_to_date", first.run_time), first)
        time.sleep(1.1)
        self.publish_signed(timestamp=now - 100, expires=now - 10)
        result = self.run_updater()
        self.assertTrue(result.lines[-1].startswith(lines.VERSION_INFO_FAILED), repr(result))
        record = status_record.read(self.local)
        self.assertEqual((record.outcome, record.failure, record.failures), ("failed", "expired", 1), record)
        self.assertEqual(record.last_check, first.run_time, "the last completed check is the first run's")
        self.assertEqual((record.installed, record.announced), ("4.8", "4.8"), record)


class StatusRecordMeteredTest(UpdaterTest):
    """On a metered connection (NetworkManager's mock on a bus of the test's own, as in the metered
    suite): the outcome waiting_metered, a completed check, no failure."""

    @classmethod
    def setUpClass(cls):
        if shutil.which("dbus-daemon") is None or shutil.which("dbus-send") is None:
            raise unittest.SkipTest("dbus-daemon and dbus-send not installed (Debian packages dbus-daemon, dbus-bin)")
        cls.python = metered.dbusmock_python()
        if cls.python is None:
            raise unittest.SkipTest("python3-dbusmock not installed")
        super().setUpClass()

    def test_a_metered_connection(self):
        bus_folder = tempfile.mkdtemp(prefix="updater-bus-")
        self.addCleanup(shutil.rmtree, bus_folder, True)
        bus = metered.SystemBus(bus_folder)
        self.addCleanup(bus.stop)
        self.set_local_version("4.7\n")
        self.publish("4.8", BUILD)
        with metered.NetworkManagerMock(bus, self.python, "uint32:1"):
            result = self.run_updater(extra_env={"DBUS_SYSTEM_BUS_ADDRESS": bus.address})
        self.assertEqual(result.lines[-1], lines.metered_wait("4.8"), repr(result))
        record = status_record.read(self.local)
        self.assertEqual((record.outcome, record.failure, record.failures), ("waiting_metered", None, 0), record)
        self.assertEqual((record.installed, record.announced, record.last_check), ("4.7", "4.8", record.run_time), record)


if __name__ == "__main__":
    unittest.main()
