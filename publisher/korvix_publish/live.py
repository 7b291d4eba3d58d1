"""The live server, through curl as a client reaches it (https only, redirects followed, bounded
in time): its clock before a signed publication, and after the publication, whether what it
serves is what was written."""
import email.utils
import os
import subprocess
import time

from .checks import utc_text
from .manifest import MANIFEST
from .options import CLOCK_TOLERANCE, CLOCK_TOLERANCE_TEXT
from .refusal import PREFIX, Refused

CURL = ["curl", "-sS", "--proto", "=https", "--proto-redir", "=https", "-L", "--max-redirs", "10", "--compressed",
        "--connect-timeout", "15", "--max-time", "60"]
CURL_TIMEOUT = 90  # beyond curl's own --max-time, should curl itself hang


def fetch(url, body_path, headers_path=None):
    """(the final HTTP status as text, or None; the first line of curl's error when it failed)."""
    headers = ["-D", headers_path] if headers_path else []
    try:
        done = subprocess.run(CURL + ["-o", body_path, "-w", "%{http_code}", *headers, "--", url],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=CURL_TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, f"curl did not finish within {CURL_TIMEOUT} s"
    except OSError as error:
        return None, f"cannot run curl: {error.strerror}"
    if done.returncode != 0:
        lines = done.stderr.decode("utf-8", "replace").splitlines()
        return None, lines[0] if lines else f"curl failed with status {done.returncode}"
    return done.stdout.decode("ascii", "replace"), ""


def _final_headers(path):
    """The header fields of the last response in a file curl -D wrote (one block per response,
    redirects included), names in lower case."""
    try:
        with open(path, "rb") as f:
            lines = f.read().decode("latin-1").splitlines()
    except OSError:
        return {}
    fields = {}
    for line in lines:
        if line.startswith("HTTP/"):
            fields = {}
        elif ":" in line:
            name, value = line.split(":", 1)
            fields[name.strip().lower()] = value.strip()
    return fields


def server_time(fields):
    """The server's clock by a response's Date, plus its Age when a cache answered (a cache passes
    on the Date the server gave when it made the response); None without a readable Date."""
    try:
        date = email.utils.parsedate_to_datetime(fields["date"]).timestamp()
    except (KeyError, TypeError, ValueError, IndexError):
        return None
    age = fields.get("age", "0")
    return int(date) + (int(age) if age.isdigit() else 0)


def check_clock(check_url, scratch):
    """Refuses when this machine's clock is more than CLOCK_TOLERANCE ahead of the live server's or
    behind it: a signature dated ahead of the clients' clocks is recorded by every client that
    checks it, and clients of earlier builds then refuse the next release signed by a right clock;
    one dated behind expires early for every client (and looks expired at once when far behind).
    Returns the server's clock, or None when it cannot be asked or gives no Date (left to the live
    check after the publication)."""
    url = f"{check_url}/{MANIFEST}"
    headers = os.path.join(scratch, "clock-headers")
    asked_at = int(time.time())
    status, _ = fetch(url, os.devnull, headers)
    theirs = server_time(_final_headers(headers)) if status else None
    if theirs is not None and asked_at - theirs > CLOCK_TOLERANCE:
        raise Refused(f"--check: this machine's clock is more than {CLOCK_TOLERANCE_TEXT} ahead of the live server's "
                      f"({utc_text(theirs)} by {url}): a signature dated ahead of the clients' clocks could make "
                      "them refuse the next release; set this clock right before signing")
    if theirs is not None and theirs - asked_at > CLOCK_TOLERANCE:
        raise Refused(f"--check: this machine's clock is more than {CLOCK_TOLERANCE_TEXT} behind the live server's "
                      f"({utc_text(theirs)} by {url}): a signature dated behind the clients' clocks expires early for "
                      "them, or at once; set this clock right before signing")
    return theirs


def first_line(path, limit=200):
    with open(path, "rb") as f:
        return os.fsdecode(f.read(limit).split(b"\n", 1)[0].replace(b"\r", b""))


def same_bytes(a, b):
    with open(a, "rb") as f, open(b, "rb") as g:
        return f.read() == g.read()


def check_live(check_url, folder, names, scratch, expected_manifest, queries=None):
    """What clients fetch now from `check_url`, compared with each of `names` in the folder (asked
    for with the query `queries` gives a name, if any): the lines (with PREFIX) of every file that
    differs or does not come; none when all match."""
    problems = []
    live = os.path.join(scratch, "live")
    for name in names:
        url = f"{check_url}/{name}{(queries or {}).get(name, '')}"
        status, error = fetch(url, live)
        if status is None:
            problems.append(f"{PREFIX}--check: {url}: {error}")
        elif status != "200":
            problems.append(f"{PREFIX}--check: {url}: HTTP status {status}: a wrong path? URL is the clients' base "
                            "URL, the folder published")
        elif not same_bytes(live, os.path.join(folder, name)):
            if name == MANIFEST:
                problems.append(f'{PREFIX}--check: {url} serves "{first_line(live)}" instead of "{expected_manifest}": '
                                "a stale cache in front of the server, or URL is not the folder published")
            else:
                problems.append(f"{PREFIX}--check: {url} differs from the {name} published: a stale cache in front of "
                                "the server, or URL is not the folder published")
    return problems
