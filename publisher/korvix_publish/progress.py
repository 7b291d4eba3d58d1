"""Progress on a terminal for work that takes more than a few seconds (a patch from a large build,
the build compressed): after SHOWN_AFTER seconds, one line on standard error that counts the
seconds, rewritten in place, and ended with the time taken. Nothing when standard error is not a
terminal (a script, a log): the tool's lines stay as they are."""
import contextlib
import sys
import threading
import time

SHOWN_AFTER = 3.0
TICK = 1.0


@contextlib.contextmanager
def step(what, stream=None):
    """The work of the `with` block, shown as `what` (e.g. "making the patch from ...")."""
    stream = stream or sys.stderr
    if not stream.isatty():
        yield
        return
    started = time.monotonic()
    done = threading.Event()
    shown = []

    def show():
        if done.wait(SHOWN_AFTER):
            return
        while True:
            shown.append(True)
            stream.write(f"\rpublish-build: {what}: {time.monotonic() - started:.0f} s")
            stream.flush()
            if done.wait(TICK):
                return

    ticker = threading.Thread(target=show, daemon=True)
    ticker.start()
    try:
        yield
    finally:
        done.set()
        ticker.join()
        if shown:
            stream.write(f"\rpublish-build: {what}: done in {time.monotonic() - started:.0f} s\n")
            stream.flush()
