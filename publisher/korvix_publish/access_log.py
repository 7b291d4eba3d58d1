"""nginx's access logs in its default "combined" format, plain or gzip-compressed (as logrotate
leaves them): each well-formed line as a Request, each other line counted with its place.

The combined format is
    $remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent "$http_referer" "$http_user_agent"
nginx writes a double quote, a backslash and every byte outside printable ASCII inside these
fields as \\xXX, so a quoted field has no bare quote. Lines from elsewhere may have one; such a
line is still read, with its User-Agent taken as unknown, because where its referer ends and its
User-Agent begins cannot be told. Every pattern here runs in time linear in the line: a line
crafted by a client cannot stall the report.
"""
import datetime
import functools
import gzip
import posixpath
import re
import urllib.parse
import zlib
from dataclasses import dataclass, field

GZIP_MAGIC = b"\x1f\x8b"
# Far above what nginx writes (its request line and headers fit its header buffers, a few times
# 8 KiB even with every byte escaped); a longer line is skipped without being held whole.
LONGEST_LINE = 1 << 20

_QUOTED = r'"([^"]*)"'
_HEAD = r'(\S+) \S+ [^\[]* \[([^\]]*)\] '
_STRICT = re.compile(_HEAD + _QUOTED + r' (\d{3}) (\d+) ' + _QUOTED + ' ' + _QUOTED)
_LENIENT = re.compile(_HEAD + r'"(.*?)" (\d{3}) (\d+) "(.*)"')
_TIME = re.compile(r'(\d{2})/([A-Z][a-z]{2})/(\d{4}):(\d{2}):(\d{2}):(\d{2}) ([+-])(\d{2})(\d{2})')
_MONTHS = {name: number for number, name in enumerate(
    ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"), start=1)}


@dataclass(frozen=True)
class Request:
    """One well-formed line. `path` is the request target's path, percent-decoded and normalised
    as nginx serves it, `query` its query string; both are None when the request line is not
    "METHOD TARGET PROTOCOL". `user_agent` is None when the line does not tell it reliably."""
    address: str
    time: datetime.datetime  # in UTC
    method: str | None
    path: str | None
    query: str | None
    status: int
    bytes_sent: int
    user_agent: str | None


@dataclass
class Problems:
    """The lines of the logs that could not be counted: how many, and where the first ones are."""
    malformed: int = 0
    first_malformed: list = field(default_factory=list)  # (file name, line number), the first few
    damaged: list = field(default_factory=list)  # (file name, lines read before the damage)

    PLACES_KEPT = 5

    def add_malformed(self, name, number):
        self.malformed += 1
        if len(self.first_malformed) < self.PLACES_KEPT:
            self.first_malformed.append((name, number))


# Consecutive lines share their second, and most requests of an updates folder are the same few
# request lines: both are parsed once (the short ones: a cache of long texts could fill memory).
CACHED_LENGTH = 512


def _cached_when_short(parse):
    cached = functools.lru_cache(maxsize=4096)(parse)
    return functools.wraps(parse)(lambda text: cached(text) if len(text) <= CACHED_LENGTH else parse(text))


@_cached_when_short
def parse_time(text):
    """$time_local ("10/Oct/2000:13:55:36 -0700") in UTC, or None."""
    m = _TIME.fullmatch(text)
    if not m or m.group(2) not in _MONTHS:
        return None
    day, _, year, hour, minute, second, sign, off_hours, off_minutes = m.groups()
    offset = datetime.timedelta(hours=int(off_hours), minutes=int(off_minutes))
    try:
        local = datetime.datetime(int(year), _MONTHS[m.group(2)], int(day), int(hour), int(minute), int(second),
                                  tzinfo=datetime.timezone(-offset if sign == "-" else offset))
    except ValueError:
        return None
    return local.astimezone(datetime.timezone.utc)


@_cached_when_short
def split_request(request):
    """(method, path, query) of a request line, or Nones when it is not one."""
    parts = request.split(" ")
    if len(parts) != 3 or not parts[0].isalpha():
        return None, None, None
    target = parts[1]
    if "://" in target:  # the absolute form, as sent to a proxy
        target = "/" + target.split("://", 1)[1].partition("/")[2]
    if not target.startswith("/"):
        return parts[0], None, None
    raw_path, _, query = target.partition("?")
    path = posixpath.normpath(urllib.parse.unquote(raw_path))
    return parts[0], "/" + path.lstrip("/"), query


def parse_line(line):
    """A Request from one line (without its line break), or None when it is not a combined line."""
    m = _STRICT.fullmatch(line)
    if m:
        address, when, request, status, sent, _, user_agent = m.groups()
    else:
        m = _LENIENT.fullmatch(line) if line.endswith('"') else None
        if not m:
            return None
        address, when, request, status, sent, _ = m.groups()
        user_agent = None
    time = parse_time(when)
    if time is None:
        return None
    method, path, query = split_request(request)
    return Request(address, time, method, path, query, int(status), int(sent), user_agent)


def _lines(stream):
    """The lines of a binary stream without their line breaks; a line longer than LONGEST_LINE
    comes as None, read past in pieces."""
    while True:
        line = stream.readline(LONGEST_LINE + 1)
        if not line:
            return
        if len(line) > LONGEST_LINE and not line.endswith(b"\n"):
            while line and not line.endswith(b"\n"):
                line = stream.readline(LONGEST_LINE)
            yield None
            continue
        yield line.rstrip(b"\n").removesuffix(b"\r").decode("utf-8", errors="replace")


def read_log(path, name, problems):
    """The requests of the log at `path` (compressed or not, told by its first bytes), one by one;
    the places of lines that are not log lines go to `problems` under `name`. A compressed file
    that is damaged or ends early (being written, or cut) counts up to the damage. Raises OSError
    when the file cannot be read."""
    with open(path, "rb") as raw:
        compressed = raw.read(2) == GZIP_MAGIC
        raw.seek(0)
        stream = gzip.GzipFile(fileobj=raw, mode="rb") if compressed else raw
        number = 0
        try:
            for number, line in enumerate(_lines(stream), start=1):
                request = parse_line(line) if line is not None else None
                if request is None:
                    problems.add_malformed(name, number)
                else:
                    yield request
        except (EOFError, gzip.BadGzipFile, zlib.error):
            problems.damaged.append((name, number))
