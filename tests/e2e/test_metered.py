"""Metered connections: NetworkManager (python3-dbusmock's template) on a private system bus of the
tests' own, pointed at through DBUS_SYSTEM_BUS_ADDRESS for the updater alone. On a connection it
reports as metered, a run that would download says that the download waits and changes nothing."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from contextlib import nullcontext

import lines
from harness import UNCHECKED_UPDATER, UpdaterTest
from lines import NOTHING_PENDING

NM = "org.freedesktop.NetworkManager"
NM_OBJECT = "/org/freedesktop/NetworkManager"
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""
BUILD = os.urandom(64 * 1024)
START_LIMIT = 20  # seconds for the bus and the mock to come up on a loaded machine


def dbusmock_python():
    """An interpreter that can import dbusmock: this one, or the system's, where Debian installs it."""
    for python in dict.fromkeys([sys.executable, "/usr/bin/python3"]):
        if os.path.exists(python) and subprocess.run([python, "-c", "import dbusmock"], capture_output=True,
                                                     timeout=30).returncode == 0:
            return python
    return None


def wait_until(ready, what, limit=START_LIMIT):
    deadline = time.monotonic() + limit
    while not ready():
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} not ready within {limit} s")
        time.sleep(0.05)


def stop(process):
    """Ends a process the test started, by its handle."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=5)


class SystemBus:
    """A dbus-daemon with a configuration of its own, listening on a socket in `folder`. On it,
    NetworkManager can be started on demand (D-Bus activation), which only touches `started`."""

    def __init__(self, folder):
        self.socket = os.path.join(folder, "system_bus_socket")
        self.address = "unix:path=" + self.socket
        self.started = os.path.join(folder, "activated")
        services = os.path.join(folder, "services")
        os.makedirs(services)
        with open(os.path.join(services, NM + ".service"), "w") as f:
            f.write(f"[D-BUS Service]\nName={NM}\nExec={shutil.which('touch')} {self.started}\n")
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket=self.socket, services=services))
        self.log = os.path.join(folder, "bus.log")
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        wait_until(lambda: os.path.exists(self.socket) or self.process.poll() is not None, "dbus-daemon")
        if self.process.poll() is not None:
            with open(self.log) as log:
                raise RuntimeError("dbus-daemon ended at start: " + log.read())

    def send(self, destination, path, method, *arguments):
        """One dbus-send call on this bus; True when it was answered without an error."""
        completed = subprocess.run(["dbus-send", "--system", "--print-reply", "--reply-timeout=2000",
                                    "--dest=" + destination, path, method, *arguments],
                                   env={"DBUS_SYSTEM_BUS_ADDRESS": self.address, "PATH": os.environ["PATH"]},
                                   capture_output=True, timeout=10)
        return completed.returncode == 0

    def has_owner(self, name):
        completed = subprocess.run(["dbus-send", "--system", "--print-reply", "--reply-timeout=2000",
                                    "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                                   env={"DBUS_SYSTEM_BUS_ADDRESS": self.address, "PATH": os.environ["PATH"]},
                                   capture_output=True, timeout=10)
        return b"boolean true" in completed.stdout

    def stop(self):
        stop(self.process)


class NetworkManagerMock:
    """python3-dbusmock's NetworkManager template on `bus`, with `metered` (a dbus-send argument such
    as "uint32:1") as its Metered property, or without the property (as before NetworkManager 1.2).
    A context: the mock has left the bus when it ends."""

    def __init__(self, bus, python, metered=None):
        self.bus, self.python, self.metered = bus, python, metered

    def __enter__(self):
        self.process = subprocess.Popen([self.python, "-m", "dbusmock", "--system", "--template", "networkmanager"],
                                        env={"DBUS_SYSTEM_BUS_ADDRESS": self.bus.address, "PATH": os.environ["PATH"]},
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # Asked through the bus itself first, which starts nothing; the name is claimed before
            # the template's objects exist, so it is ready once they answer.
            wait_until(lambda: self.bus.has_owner(NM) or self.process.poll() is not None, "the NetworkManager mock")
            wait_until(lambda: self.bus.send(NM, NM_OBJECT, "org.freedesktop.DBus.Properties.Get", "string:" + NM,
                                             "string:Version"), "the NetworkManager mock's objects")
            if self.metered is not None and not self.bus.send(NM, NM_OBJECT, "org.freedesktop.DBus.Mock.AddProperty",
                                                              "string:" + NM, "string:Metered",
                                                              "variant:" + self.metered):
                raise RuntimeError("the mock did not take the Metered property")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *_):
        stop(self.process)
        wait_until(lambda: not self.bus.has_owner(NM), "the NetworkManager mock's leaving")


class SilentBus:
    """A socket that takes connections and never answers: a system bus that hangs."""

    def __init__(self, folder):
        self.address = "unix:path=" + os.path.join(folder, "silent_bus_socket")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.address[len("unix:path="):])
        self.listener.listen(8)

    def stop(self):
        self.listener.close()


class MeteredTest(UpdaterTest):
    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in ("dbus-daemon", "dbus-send") if shutil.which(tool) is None]
        if missing:
            raise unittest.SkipTest(f"{' and '.join(missing)} not installed (Debian packages dbus-daemon, dbus-bin)")
        cls.python = dbusmock_python()
        if cls.python is None:
            raise unittest.SkipTest("python3-dbusmock not installed")
        super().setUpClass()

    def setUp(self):
        super().setUp()
        self.bus_folder = tempfile.mkdtemp(prefix="updater-bus-")
        self.addCleanup(shutil.rmtree, self.bus_folder, True)
        self.bus = SystemBus(self.bus_folder)
        self.addCleanup(self.bus.stop)

    def network_manager(self, metered=None):
        return NetworkManagerMock(self.bus, self.python, metered)

    def on(self, address):
        return {"DBUS_SYSTEM_BUS_ADDRESS": address}

    def test_a_metered_connection_leaves_the_download_for_later(self):
        for name, value in {"metered": "uint32:1", "guessed metered": "uint32:3"}.items():
            with self.subTest(name), self.network_manager(value):
                self.reset_local()
                self.set_local_version("4.7\n")
                self.write(self.path("tmp"), b"kept as it was")
                self.publish("4.8", BUILD)
                result = self.run_updater(extra_env=self.on(self.bus.address))
                self.assertLines(result, [NOTHING_PENDING, self.versions_line("4.7", "4.8"), lines.metered_wait("4.8")])
                self.assertEqual(self.server.paths_requested(), ["/updates/linux-version.txt"], "nothing downloaded")
                self.assertEqual(self.read(self.path("tmp")), b"kept as it was")
                self.assertFalse(self.exists("final"))
                self.assertEqual(self.read(self.path("version")), b"4.7\n")

    def test_anything_short_of_a_metered_answer_downloads_as_before(self):
        cases = {
            "not metered": dict(metered="uint32:2"),
            "guessed not metered": dict(metered="uint32:4"),
            "unknown": dict(metered="uint32:0"),
            "a NetworkManager without the property": dict(network_manager=True),
            "a value of another type": dict(metered="string:yes"),
            "a system bus where NetworkManager is not running": dict(network_manager=False),
            "no system bus": dict(address="unix:path=" + os.path.join(self.bus_folder, "none")),
            "a system bus that never answers": dict(silent=True),
        }
        for name, case in cases.items():
            with_mock = "metered" in case or case.get("network_manager")
            with self.subTest(name), self.network_manager(case.get("metered")) if with_mock else nullcontext():
                self.reset_local()
                if os.path.exists(self.bus.started):
                    os.unlink(self.bus.started)
                address = case.get("address", self.bus.address)
                if case.get("silent"):
                    silent = SilentBus(self.bus_folder)
                    self.addCleanup(silent.stop)
                    address = silent.address
                self.set_local_version("4.7\n")
                self.publish("4.8", BUILD)
                result = self.run_updater(extra_env=self.on(address), timeout=60)
                self.assertLines(result, self.staged_lines("4.8"))
                self.assertStaged(BUILD, "4.8")
                self.assertFalse(os.path.exists(self.bus.started), "NetworkManager is never started for the question")

    def test_with_the_wait_switched_off_a_metered_connection_downloads(self):
        self.use_updater(UNCHECKED_UPDATER)
        self.set_local_version("4.7\n")
        self.publish("4.8", BUILD)
        with self.network_manager("uint32:1"):
            result = self.run_updater(extra_env=self.on(self.bus.address))
        self.assertLines(result, self.staged_lines("4.8"))
        self.assertStaged(BUILD, "4.8")

    def test_a_pending_build_is_installed_on_a_metered_connection(self):
        self.set_local_version("4.7\n")
        self.write(self.path("final"), b"build 4.7")
        self.publish("4.8", BUILD)
        with self.network_manager("uint32:1"):
            result = self.run_updater(extra_env=self.on(self.bus.address))
        self.assertLines(result, [lines.NOT_RUNNING, *self.install_lines(), self.versions_line("4.7", "4.8"),
                                  lines.metered_wait("4.8")])
        self.assertEqual(self.read(self.path("app")), b"build 4.7")
        self.assertFalse(self.exists("final"))


if __name__ == "__main__":
    unittest.main()
