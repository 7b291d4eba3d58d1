"""Fails at once, with one clear line, when the test server's port is already taken (another test
run on this machine, say), instead of letting every end-to-end suite fail on its own.

Usage: port_check.py PORT"""
import socket
import sys


def main():
    port = int(sys.argv[1])
    with socket.socket() as sock:
        # As the test server binds: connections of an earlier run in TIME_WAIT do not count.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind(("127.0.0.1", port))
        except OSError as error:
            print(f"the test server's port 127.0.0.1:{port} is taken ({error.strerror}): another test run? "
                  f"configure with -DKORVIX_TEST_PORT=<a free port>, or run ./scripts/test, which picks one")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
