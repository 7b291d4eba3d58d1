"""How publish-build fails and speaks: a refusal is one line on standard error, after PREFIX, with
status REFUSED, and the updates folder is left as it was; every line it prints is one line, its
control characters (a path's line feed, say) and bytes that are not UTF-8 shown escaped."""
import sys

PREFIX = "publish-build: "

# Exit statuses.
PUBLISHED = 0      # published (and, with --check, the live files match)
REFUSED = 1        # refused, nothing published
LIVE_DIFFERS = 2   # published, but the live files differ from what was written
EXPIRES_SOON = 3   # --check: the live files match, but the live signature expires within 2 days
INTERRUPTED = 130  # Ctrl-C (SIGINT): the folder as it was


class Refused(Exception):
    """A refusal: its text is the line to print (without PREFIX). Raised where the check fails;
    main() prints it once the temporary files are gone."""


class Interrupted(BaseException):
    """Ctrl-C: raised by the SIGINT handler wherever the tool is, so that every way out cleans up."""


class HelpAsked(Exception):
    """-h or --help: the usage text instead of anything else. `options` holds what was read before
    it (a --rollout's moments are shown)."""

    def __init__(self, options=None):
        super().__init__("help")
        self.options = options


_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def shown(text):
    """`text` as one printable line: control characters as \\n, \\t, \\r or \\xNN, a byte that is
    not UTF-8 (read with surrogateescape) as \\xNN."""
    out = []
    for c in text:
        code = ord(c)
        if c in _NAMED:
            out.append(_NAMED[c])
        elif code < 0x20 or 0x7f <= code < 0xa0:
            out.append(f"\\x{code:02x}")
        elif 0xdc80 <= code <= 0xdcff:
            out.append(f"\\x{code - 0xdc00:02x}")
        else:
            out.append(c)
    return "".join(out)


def say(line, error=False):
    """Prints one line (on standard error after PREFIX when `error`), escaped by shown()."""
    if error:
        print(PREFIX + shown(line), file=sys.stderr, flush=True)
    else:
        print(shown(line), flush=True)
