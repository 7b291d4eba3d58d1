"""Behind an HTTPS proxy: the origin server's final status is the one that counts, through the
proxy's tunnel, and a proxy that fails is named as the problem."""
import os

import lines
import server as srv
from harness import UpdaterTest
from lines import DOWNLOAD_FAILED, NOTHING_PENDING, VERSION_INFO_FAILED
from proxy import ConnectProxy

BUILD = os.urandom(150000)


class ProxyTest(UpdaterTest):
    proxy = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        ProxyTest.proxy = ConnectProxy()

    @classmethod
    def tearDownClass(cls):
        ProxyTest.proxy.stop()

    def setUp(self):
        super().setUp()
        self.proxy.reset()
        self.set_local_version("4.7\n")

    def run_through(self, proxy_url=None):
        return self.run_updater(extra_env={"https_proxy": proxy_url or self.proxy.url})

    def tunnels(self):
        return [t for t in self.proxy.targets if t == f"CONNECT localhost:{self.server.port}"]

    def test_a_build_is_staged_through_the_proxy(self):
        self.publish("4.8", BUILD)
        result = self.run_through()
        self.assertLines(result, self.staged_lines("4.8"))
        self.assertStaged(BUILD, "4.8")
        self.assertTrue(self.tunnels(), "the requests went through the proxy")
        self.assertEqual(self.proxy.targets, self.tunnels())

    def test_error_statuses_behind_the_proxy_name_the_origin_status(self):
        reasons = {404: "Not Found", 503: "Service Unavailable"}
        for status, reason in reasons.items():
            with self.subTest(f"build {status}"):
                self.reset_local()
                self.set_local_version("4.7\n")
                self.proxy.reset()
                self.publish("4.8", BUILD, build_reply=srv.reply(status, b"<html>no such build</html>"))
                result = self.run_through()
                self.assertLines(result, [NOTHING_PENDING, self.versions_line("4.7", "4.8"), self.download_line("4.8"),
                                          DOWNLOAD_FAILED + lines.request_failed(f"{self.server.base_url}/Korvix.lin",
                                                                                 lines.http_status(status, reason))])
                self.assertTrue(self.tunnels())
                self.assertEqual(sorted(os.listdir(self.path("updates"))), [])
                self.assertEqual(self.read(self.path("version")), b"4.7\n")
            with self.subTest(f"manifest {status}"):
                self.reset_local()
                self.set_local_version("4.7\n")
                self.proxy.reset()
                self.manifest(srv.reply(status, b"<html>down</html>"))
                result = self.run_through()
                self.assertLines(result, [NOTHING_PENDING,
                                          lines.manifest_request_failed(self.server.base_url,
                                                                        lines.http_status(status, reason))])
                self.assertTrue(self.tunnels())
                self.assertEqual(sorted(os.listdir(self.path("updates"))), [])
                self.assertEqual(self.read(self.path("version")), b"4.7\n")

    def test_a_failing_proxy_is_named_as_the_problem(self):
        manifest_url = f"{self.server.base_url}/linux-version.txt"
        unused = srv.free_ports(1, avoid=self.server.port)[0]  # nothing listens there
        proxy, target = f"http://127.0.0.1:{self.proxy.port}", f"localhost:{self.server.port}"
        cases = {
            "tunnel refused (403)": ((403, "Forbidden"), None, lines.proxy_refused(proxy, target, 403)),
            "authentication required (407)": ((407, "Proxy Authentication Required"), None,
                                              lines.proxy_refused(proxy, target, 407)),
            "proxy not listening": (None, f"http://127.0.0.1:{unused}",
                                    lines.proxy_unreachable(f"http://127.0.0.1:{unused}")),
            "credentials in the proxy setting stay hidden": (None, f"http://user:secret@127.0.0.1:{unused}",
                                                             lines.proxy_unreachable(f"http://127.0.0.1:{unused}")),
        }
        for name, (refuse, url, description) in cases.items():
            with self.subTest(name):
                self.reset_local()
                self.set_local_version("4.7\n")
                self.proxy.reset(refuse_with=refuse)
                self.publish("4.8", BUILD)
                result = self.run_through(url)
                self.assertEqual(result.lines[0], NOTHING_PENDING, repr(result))
                self.assertEqual(len(result.lines), 2, repr(result))
                failure = VERSION_INFO_FAILED + lines.request_failed(manifest_url, description)
                self.assertTrue(result.lines[1].startswith(failure), repr(result))
                self.assertNotIn("secret", result.out)
                self.assertEqual(result.rc, 0)
                self.assertEqual(self.server.paths_requested(), [], "nothing reached the server")
                self.assertEqual(self.read(self.path("version")), b"4.7\n")
