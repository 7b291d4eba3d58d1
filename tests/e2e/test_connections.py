"""One connection per run: the requests of a run go over one kept-alive TLS connection where the
server allows it, and a server that closes after each response still gets a complete run."""
import os

import server as srv
from harness import SIGNED_UPDATER, UpdaterTest, sha256
from signing import sign

BUILD = os.urandom(400000)


class ConnectionTest(UpdaterTest):
    def setUp(self):
        super().setUp()
        self.set_local_version("4.7\n")

    def test_a_staging_run_uses_one_connection(self):
        cases = {"manifest and build": False, "build redirected on the same host": True}
        for name, redirected in cases.items():
            with self.subTest(name):
                self.reset_local()
                self.set_local_version("4.7\n")
                self.server.keep_alive = True
                self.publish("4.8", BUILD)
                if redirected:
                    self.server.routes["/updates/Korvix.lin"] = srv.redirect("/mirror/Korvix.lin")
                    self.server.routes["/mirror/Korvix.lin"] = srv.reply(200, BUILD)
                self.assertLines(self.run_updater(), self.staged_lines("4.8"))
                self.assertStaged(BUILD, "4.8")
                used = self.server.connections_used()
                self.assertEqual(len(used), 3 if redirected else 2)
                self.assertEqual(len(set(used)), 1, "every request of the run on one TLS connection")

    def test_a_server_that_closes_each_connection_still_gets_a_whole_run(self):
        self.server.keep_alive = False
        self.publish("4.8", BUILD)
        self.assertLines(self.run_updater(), self.staged_lines("4.8"))
        self.assertStaged(BUILD, "4.8")
        used = self.server.connections_used()
        self.assertEqual(len(set(used)), 2, "a new connection for each request")


class SignedConnectionTest(UpdaterTest):
    updater_binary = SIGNED_UPDATER

    def setUp(self):
        if not SIGNED_UPDATER:
            self.skipTest("KORVIX_UPDATER_SIGNED is set by ctest")
        super().setUp()

    def test_manifest_signature_and_build_share_one_connection(self):
        self.set_local_version("4.7\n")
        self.server.keep_alive = True
        manifest = f"4.8|{sha256(BUILD)}\n".encode()
        self.server.routes["/updates/linux-version.txt"] = srv.reply(200, manifest)
        self.server.routes["/updates/linux-version.txt.minisig"] = srv.reply(200, sign(manifest))
        self.server.routes["/updates/Korvix.lin"] = srv.reply(200, BUILD)
        self.assertLines(self.run_updater(), self.staged_lines("4.8"))
        self.assertEqual(self.server.paths_requested(), ["/updates/linux-version.txt",
                                                         "/updates/linux-version.txt.minisig", "/updates/Korvix.lin"])
        self.assertEqual(len(set(self.server.connections_used())), 1)
