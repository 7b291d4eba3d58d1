"""A programmable HTTPS server on loopback for the end-to-end tests.

Each case puts replies under paths (`server.routes[path] = reply(...)`); a reply is a function that
writes a whole response, well-formed or not, to the connection. Every request is recorded.
"""
import errno
import gzip
import os
import socket
import ssl
import threading
import time

CERTIFICATES = ("server", "untrusted", "wrong-name", "expired")


class Connection:
    def __init__(self, sock, keep_alive=False):
        self.sock = sock
        self.keep_alive = keep_alive

    def send(self, data):
        self.sock.sendall(data)

    def head(self, status, headers, reason=None):
        reason = reason if reason is not None else {200: "OK", 301: "Moved Permanently", 302: "Found",
                                                    404: "Not Found", 503: "Service Unavailable"}.get(status, "Status")
        close = [] if self.keep_alive else ["Connection: close"]
        lines = [f"HTTP/1.1 {status} {reason}"] + [f"{k}: {v}" for k, v in headers] + close + ["", ""]
        self.send("\r\n".join(lines).encode("latin-1"))


def reply(status=200, body=b"", headers=(), content_type="text/plain"):
    """A complete response with Content-Length."""
    def handler(conn, request):
        hdrs = list(headers)
        if content_type:
            hdrs.append(("Content-Type", content_type))
        conn.head(status, hdrs + [("Content-Length", str(len(body)))])
        conn.send(body)
    return handler


def text(body, status=200, charset=None):
    content_type = "text/plain" + (f"; charset={charset}" if charset else "")
    return reply(status, body if isinstance(body, bytes) else body.encode(), content_type=content_type)


def gzipped(body, corrupt=False):
    """The body in the gzip content coding, whether or not the request announced it."""
    data = gzip.compress(body)
    if corrupt:
        data = data[:10] + bytes(b ^ 0x5A for b in data[10:30]) + data[30:]
    return reply(200, data, headers=[("Content-Encoding", "gzip")], content_type="application/octet-stream")


def coded(coding, data):
    """`data` sent as it stands, labelled with the content coding `coding`."""
    return reply(200, data, headers=[("Content-Encoding", coding)], content_type="application/octet-stream")


def chunked(chunks, finish=True):
    """Transfer-Encoding: chunked; with finish False the last chunk never comes."""
    def handler(conn, request):
        conn.head(200, [("Transfer-Encoding", "chunked"), ("Content-Type", "application/octet-stream")])
        for chunk in chunks:
            conn.send(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        if finish:
            conn.send(b"0\r\n\r\n")
    return handler


def cut_short(body, announced):
    """Announces `announced` bytes, sends `body`, then closes."""
    def handler(conn, request):
        conn.head(200, [("Content-Length", str(announced)), ("Content-Type", "application/octet-stream")])
        conn.send(body)
    return handler


def stall(seconds, then=None):
    """Waits before sending anything (the status line included)."""
    def handler(conn, request):
        time.sleep(seconds)
        if then:
            then(conn, request)
    return handler


def stall_in_body(body, after, seconds):
    """Sends `after` bytes of the body, waits, then sends the rest."""
    def handler(conn, request):
        conn.head(200, [("Content-Length", str(len(body))), ("Content-Type", "application/octet-stream")])
        conn.send(body[:after])
        time.sleep(seconds)
        conn.send(body[after:])
    return handler


def endless(block=b"x" * 65536, limit_seconds=60):
    """A chunked body that never ends (until the client goes away or a minute has passed)."""
    def handler(conn, request):
        conn.head(200, [("Transfer-Encoding", "chunked"), ("Content-Type", "text/plain")])
        deadline = time.monotonic() + limit_seconds
        while time.monotonic() < deadline:
            conn.send(b"%x\r\n%s\r\n" % (len(block), block))
    return handler


def ranged(data, mode="ranges", log=None):
    """`data` with range requests answered, as a static web server answers them: one range with
    Content-Range, several as multipart/byteranges; no Range header gives the whole body. Modes
    that misbehave: "ignore" (200 and the whole body), "wrong" (the ranges' bytes altered), "short"
    (the answer ends early), "merged" (one range from the first to the last byte asked for).
    `log`, a list, receives the ranges of each request."""
    def handler(conn, request):
        header = request["headers"].get("range")
        if not header or mode == "ignore":
            return reply(200, data, content_type="application/octet-stream")(conn, request)
        ranges = []
        for part in header.split("=", 1)[1].split(","):
            first, _, last = part.strip().partition("-")
            # "N-" asks for everything from byte N.
            ranges.append((int(first), min(int(last), len(data) - 1) if last else len(data) - 1))
        if log is not None:
            log.append(ranges)
        if mode == "merged":
            ranges = [(ranges[0][0], ranges[-1][1])]

        def body(first, last):
            piece = data[first:last + 1]
            return bytes(b ^ 0xFF for b in piece) if mode == "wrong" else piece
        if len(ranges) == 1:
            first, last = ranges[0]
            payload = body(first, last)
            conn.head(206, [("Content-Type", "application/octet-stream"), ("Content-Range", f"bytes {first}-{last}/{len(data)}"),
                            ("Content-Length", str(len(payload)))])
            conn.send(payload[:len(payload) // 2] if mode == "short" else payload)
            return
        boundary = "korvixtestboundary0123"
        parts = b""
        for first, last in ranges:
            parts += (f"\r\n--{boundary}\r\nContent-Type: application/octet-stream\r\n"
                      f"Content-Range: bytes {first}-{last}/{len(data)}\r\n\r\n").encode() + body(first, last)
        parts += f"\r\n--{boundary}--\r\n".encode()
        conn.head(206, [("Content-Type", f"multipart/byteranges; boundary={boundary}"), ("Content-Length", str(len(parts)))])
        conn.send(parts[:len(parts) // 2] if mode == "short" else parts)
    return handler


class Build:
    """The build as a static web server serves it: a validator (an ETag, or a Last-Modified date
    when `etag` is None), a range "bytes=N-" answered with 206 and Content-Range, and If-Range
    honoured (a validator that differs gives 200 and the whole body). Misbehaviours for the tests:
    `ignore_ranges` (always 200 and the whole body), and `script`, a list whose n-th entry shapes
    the n-th answer: ("cut", N) closes the connection after N bytes of the body, ("status", S)
    answers status S, ("length", N) announces N bytes, sends the body and closes; answers past the script are
    served whole. `rate` limits the speed (bytes
    per second). `sent` counts the body bytes sent, `answers` holds (status, first byte, Range,
    If-Range) for each answer. Values may be changed between runs."""

    def __init__(self, data, etag='"build-1"', last_modified="Tue, 15 Dec 2026 10:00:00 GMT", rate=None):
        self.data = data
        self.etag = etag
        self.last_modified = last_modified
        self.rate = rate
        self.ignore_ranges = False
        self.script = []
        self.sent = 0
        self.answers = []
        self.active = 0  # answers being sent
        self.lock = threading.Lock()

    def validator(self):
        return self.etag if self.etag is not None else self.last_modified

    def idle(self, timeout=30):
        """Waits until no answer is being sent (the client may have gone); False on the time-out."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if not self.active:
                    return True
            time.sleep(0.01)
        return False

    def __call__(self, conn, request):
        with self.lock:
            self.active += 1
        try:
            self._answer(conn, request)
        finally:
            with self.lock:
                self.active -= 1

    def _answer(self, conn, request):
        with self.lock:
            step = self.script[len(self.answers)] if len(self.answers) < len(self.script) else None
        wanted, condition = request["headers"].get("range"), request["headers"].get("if-range")
        first = 0
        if wanted and not self.ignore_ranges and (condition is None or condition == self.validator()):
            first = int(wanted.split("=", 1)[1].split("-", 1)[0])
        status = step[1] if step and step[0] == "status" else (206 if first else 200)
        with self.lock:
            self.answers.append((status, first, wanted, condition))
        if status >= 300:
            return reply(status, b"not now\n")(conn, request)
        headers = [("Content-Type", "application/octet-stream"), ("Content-Length", str(len(self.data) - first))]
        headers.append(("ETag", self.etag) if self.etag is not None else ("Last-Modified", self.last_modified))
        if status == 206:
            headers.append(("Content-Range", f"bytes {first}-{len(self.data) - 1}/{len(self.data)}"))
        if step and step[0] == "length":
            headers[1] = ("Content-Length", str(step[1]))
        conn.head(status, headers, reason="Partial Content" if status == 206 else None)
        body = self.data[first:]
        if step and step[0] == "length":
            step = ("cut", len(body))
        if step and step[0] == "cut":
            body = body[:step[1]]
        for at in range(0, len(body), 16384):
            piece = body[at:at + 16384]
            conn.send(piece)
            with self.lock:
                self.sent += len(piece)
            if self.rate:
                time.sleep(len(piece) / self.rate)
        if step and step[0] == "cut":
            conn.sock.shutdown(socket.SHUT_RDWR)
def trickle(body, every, status=200, headers=(), limit_seconds=120):
    """Announces `body` and sends it one byte every `every` seconds (each wait below the client's
    time-out), until it is sent, the client goes away or `limit_seconds` have passed."""
    def handler(conn, request):
        conn.head(status, list(headers) + [("Content-Length", str(len(body))), ("Content-Type", "application/octet-stream")])
        deadline = time.monotonic() + limit_seconds
        for i in range(len(body)):
            if time.monotonic() > deadline:
                return
            conn.send(body[i:i + 1])
            time.sleep(every)
    return handler


def byteranges(data, parts, after=b"", limit_seconds=60):
    """A 206 multipart/byteranges answer of the `parts` (pairs first, last) of `data`, whatever was
    asked, then `after` (bytes, or a function giving the next bytes, or None to end) repeated until
    the client goes away or `limit_seconds` have passed."""
    boundary = "korvixtestboundary0123"

    def handler(conn, request):
        conn.head(206, [("Content-Type", f"multipart/byteranges; boundary={boundary}")])
        deadline = time.monotonic() + limit_seconds
        for first, last in parts(request) if callable(parts) else parts:
            if time.monotonic() > deadline:
                return
            conn.send((f"\r\n--{boundary}\r\nContent-Range: bytes {first}-{last}/{len(data)}\r\n\r\n").encode()
                      + data[first:last + 1])
        conn.send(f"\r\n--{boundary}--\r\n".encode())
        while after and time.monotonic() < deadline:
            conn.send(after)
    return handler


def asked_ranges(request, length):
    """The (first, last) pairs of a request's Range header."""
    ranges = []
    for part in request["headers"]["range"].split("=", 1)[1].split(","):
        first, _, last = part.strip().partition("-")
        ranges.append((int(first), min(int(last), length - 1)))
    return ranges


def redirect(location, status=302):
    def handler(conn, request):
        conn.head(status, [("Location", location), ("Content-Length", "0")])
    return handler


def serve_file(path, rate=None, block=65536):
    """A file from disk with Content-Length, optionally at `rate` bytes per second."""
    def handler(conn, request):
        size = os.path.getsize(path)
        conn.head(200, [("Content-Length", str(size)), ("Content-Type", "application/octet-stream")])
        with open(path, "rb") as f:
            while True:
                data = f.read(block)
                if not data:
                    break
                conn.send(data)
                if rate:
                    time.sleep(len(data) / rate)
    return handler


def free_ports(count, avoid):
    """`count` different ports free on loopback now, none of them `avoid`: every probe socket is
    held open until all are picked, so no two picks can be the same port."""
    probes, ports = [], []
    try:
        while len(ports) < count:
            s = socket.socket()
            probes.append(s)
            s.bind(("127.0.0.1", 0))
            if s.getsockname()[1] != avoid:  # an avoided one stays open, so it is not picked again
                ports.append(s.getsockname()[1])
        return ports
    finally:
        for s in probes:
            s.close()


class TestServer:
    def __init__(self, port, pki):
        self.port = port
        self.pki = pki
        self.contexts = {}
        for name in CERTIFICATES:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(pki, f"{name}.pem"), os.path.join(pki, f"{name}.key"))
            self.contexts[name] = context
        self.lock = threading.Lock()
        self.listener = None
        self.reset()

    @property
    def base_url(self):
        return f"https://localhost:{self.port}/updates"

    def reset(self):
        with self.lock:
            self.routes = {}
            self.requests = []
            self.certificate = "server"
            self.handshake_delay = 0
            # Off: every response says "Connection: close" and the connection ends after it. On:
            # the connection stays open for the next request (for well-formed replies only).
            self.keep_alive = False
            self.connections = 0

    def start(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # A server that held the port just before (nginx in the publishing tests) may still be
        # closing its socket: the port is asked for again for a few seconds.
        deadline = time.monotonic() + 10
        while True:
            try:
                listener.bind(("127.0.0.1", self.port))
                break
            except OSError as error:
                if error.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                    listener.close()
                    raise
                time.sleep(0.1)
        listener.listen(64)
        self.listener = listener
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def stop(self):
        if self.listener:
            try:
                self.listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.listener.close()
            self.listener = None

    def _accept(self, listener):
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, raw):
        try:
            raw.settimeout(120)
            with self.lock:
                context = self.contexts[self.certificate]
                delay = self.handshake_delay
            if delay:
                time.sleep(delay)
            sock = context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        try:
            with self.lock:
                self.connections += 1
                connection = self.connections
            while True:
                request = self._read_request(sock)
                if request is None:
                    return
                request["connection"] = connection
                with self.lock:
                    self.requests.append(request)
                    handler = self.routes.get(request["path"])
                    keep_alive = self.keep_alive
                (handler or text("not here\n", status=404))(Connection(sock, keep_alive), request)
                if not keep_alive:
                    break
            try:
                sock.unwrap()
            except (OSError, ssl.SSLError, ValueError):
                pass
        except (OSError, ssl.SSLError):
            pass
        finally:
            sock.close()

    @staticmethod
    def _read_request(sock):
        data = b""
        while b"\r\n\r\n" not in data:
            piece = sock.recv(4096)
            if not piece:
                return None
            data += piece
            if len(data) > 65536:
                return None
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        method, target, _ = head[0].split(" ", 2)
        headers = {}
        for line in head[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        # Routed by the path alone, as a static server serves a file whatever the query.
        return {"method": method, "path": target.split("?", 1)[0], "target": target, "headers": headers}

    def connections_used(self):
        """The TLS connection of each request, numbered in the order they were accepted."""
        with self.lock:
            return [r["connection"] for r in self.requests]

    def paths_requested(self):
        with self.lock:
            return [r["path"] for r in self.requests]

    def targets_requested(self):
        """Each request's path with its query."""
        with self.lock:
            return [r["target"] for r in self.requests]
