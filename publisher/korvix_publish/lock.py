"""One publication at a time: every command that writes an updates folder (a publication, a
re-signing, the live check that may heal it) holds an exclusive flock on the lock file beside the
folder, `.<folder's name>.lock` in the folder's parent (the folder's real path, so every name of
it is the same lock). A second command waits for it, at most --wait, saying so in one line, or
stops with one line. The lock is the kernel's: a command killed in any way lets it go, and the
next one heals what it left (journal.py)."""
import errno
import fcntl
import os
import time

from .refusal import Refused, say

POLL = 0.1


def lock_path(folder):
    real = os.path.realpath(folder)
    return os.path.join(os.path.dirname(real), f".{os.path.basename(real)}.lock")


class FolderLock:
    def __init__(self, folder, wait_seconds, wait_text):
        self.folder, self.wait_seconds, self.wait_text = folder, wait_seconds, wait_text
        self.path = lock_path(folder)
        self.fd = None

    def __enter__(self):
        try:
            self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        except OSError as error:
            raise Refused(f"cannot open the lock file {self.path} beside the updates folder: {error.strerror}; "
                          f"create it once, writable by the publisher (install -m 0644 -o USER /dev/null {self.path})")
        deadline = time.monotonic() + self.wait_seconds
        waiting = False
        while True:
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return self
            except OSError as error:
                if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                    self._close()
                    raise Refused(f"cannot lock {self.path}: {error.strerror}")
            if self.wait_seconds == 0:
                self._close()
                raise Refused(f"another publication is in progress in {self.folder} (it holds {self.path}): try "
                              "again once it has ended, or give --wait DURATION")
            if time.monotonic() >= deadline:
                self._close()
                raise Refused(f"another publication in {self.folder} still holds {self.path} after {self.wait_text}: "
                              "try again once it has ended")
            if not waiting:
                say(f"waiting for the publication in progress in {self.folder} to end (at most {self.wait_text})",
                    error=True)
                waiting = True
            time.sleep(POLL)

    def _close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __exit__(self, *exception):
        self._close()  # closing the descriptor lets the lock go
