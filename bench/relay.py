"""A link with latency for the benchmark, in user space: a TCP relay on loopback in front of the
update server that delays each direction by half the round trip and caps its rate.

This machine has no traffic shaping in the kernel, so the relay stands in for it. Each chunk that
arrives leaves the relay's link when the link is free, takes its size at the rate to cross, and is
delivered half a round trip later. A new connection's first bytes from the client wait one more
round trip, the TCP handshake that the relay (accepting at once on loopback) would otherwise hide.
The relay buffers at most the link's bandwidth-delay product and a little more per direction, so
a fast server is held back by TCP, as a real link holds it back.

Usage: relay.py LISTEN_PORT TARGET_PORT RTT_MS MBIT_PER_S   (loopback only; 0 Mbit/s: no cap)
"""
import asyncio
import sys

CHUNK = 65536


class Link:
    """One direction of one connection."""

    def __init__(self, delay, rate, start):
        self.delay = delay
        self.rate = rate  # bytes per second, 0 for no cap
        self.free_at = start

    def delivery_time(self, now, size):
        departs = max(now, self.free_at)
        crossing = size / self.rate if self.rate else 0.0
        self.free_at = departs + crossing
        return self.free_at + self.delay


async def pipe(reader, writer, link, limit_chunks):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue(maxsize=limit_chunks)

    async def receive():
        while True:
            data = await reader.read(CHUNK)
            await queue.put((link.delivery_time(loop.time(), len(data)), data))
            if not data:
                return

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    await asyncio.gather(receive(), deliver())


async def serve(client_reader, client_writer, target_port, rtt, rate):
    loop = asyncio.get_running_loop()
    accepted = loop.time()
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    half = rtt / 2
    limit_chunks = max(4, int((rate * rtt + 1024 * 1024) / CHUNK) + 1) if rate else 64
    upstream = Link(half, rate, accepted + rtt)  # the handshake's round trip comes first
    downstream = Link(half, rate, accepted)
    try:
        await asyncio.gather(pipe(client_reader, server_writer, upstream, limit_chunks),
                             pipe(server_reader, client_writer, downstream, limit_chunks))
    except (ConnectionError, OSError):
        pass
    finally:
        for writer in (client_writer, server_writer):
            writer.close()


async def main():
    listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
    rtt = float(sys.argv[3]) / 1000.0
    rate = float(sys.argv[4]) * 1_000_000 / 8
    server = await asyncio.start_server(lambda r, w: serve(r, w, target_port, rtt, rate), "127.0.0.1", listen_port)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
