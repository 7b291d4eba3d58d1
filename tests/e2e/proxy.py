"""A small HTTP proxy on loopback for the end-to-end tests: it answers CONNECT, as an HTTPS proxy
does, and relays the tunnel's bytes both ways, or refuses the tunnel with a status of the test's
choice. Every CONNECT target is recorded. Tunnels go to loopback only.
"""
import select
import socket
import threading


class ConnectProxy:
    def __init__(self):
        self.refuse_with = None  # e.g. (403, "Forbidden"); None relays
        self.targets = []
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def reset(self, refuse_with=None):
        with self.lock:
            self.refuse_with = refuse_with
            self.targets = []

    def stop(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        client.settimeout(30)
        upstream = None
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                piece = client.recv(4096)
                if not piece or len(head) > 16384:
                    return
                head += piece
            request, rest = head.split(b"\r\n\r\n", 1)
            method, target, _ = request.split(b"\r\n", 1)[0].decode("latin-1").split(" ", 2)
            with self.lock:
                self.targets.append(f"{method} {target}")
                refuse = self.refuse_with
            host, _, port = target.rpartition(":")
            if refuse or method != "CONNECT" or host not in ("localhost", "127.0.0.1"):
                status, reason = refuse or (405, "Method Not Allowed")
                extra = "Proxy-Authenticate: Basic realm=\"test\"\r\n" if status == 407 else ""
                client.sendall(f"HTTP/1.1 {status} {reason}\r\n{extra}Content-Length: 0\r\n\r\n".encode())
                return
            upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            self._relay(client, upstream)
        except (OSError, ValueError):
            pass
        finally:
            client.close()
            if upstream:
                upstream.close()

    @staticmethod
    def _relay(a, b):
        peers = {a: b, b: a}
        while True:
            ready, _, _ = select.select(list(peers), [], [], 30)
            if not ready:
                return
            for sock in ready:
                data = sock.recv(65536)
                if not data:
                    return
                peers[sock].sendall(data)
