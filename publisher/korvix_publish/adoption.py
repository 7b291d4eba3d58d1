"""How far a release has spread, from the web server's access logs: per day (UTC), the installs
by application version, the downloads of the build, the signature fetches and the share of
installs on the newest version.

What counts, from the requests of the updates folder:
- an install is a distinct remote address and User-Agent among the GETs of linux-version.txt
  answered 200 or 304, on that day. The updater's User-Agent names the version installed
  ("korvix_updater/1.1.0 Korvix/4.7 (Linux x86_64)"); any other, or one that is not exactly of
  that form, is "other". Several installs behind one address with the same version count once;
  a machine that updated during the day counts under both versions. A candidate build of the
  updater that qualifies itself says so ("korvix_updater/2.0.0 Korvix/4.7 (Linux x86_64;
  qualifying)"): its requests are no install, neither of a version nor "other".
- a full download is a GET of Korvix.lin answered 200, completed when its bytes sent reach the
  build's size. A range download is one client's (address and User-Agent) answers 206 for one
  build on one day, completed when that client's bytes for the build, the log's earlier days
  included, reach its size: a resumed download that got to the end. A delta update asks only for
  the blocks it lacks and so counts as started. A build is Korvix.lin under one ?sha256= digest
  (or without one); its size is given with --build-size or is that of its largest 200 answer.
- a signature fetch is a GET of linux-version.txt.minisig answered 200 or 304.
- the newest version on a day is the highest version seen from the updater on that day or
  before, ordered like `sort -V` (versions are opaque to the updater; the publisher numbers
  them), unless --newest names it. The shares are of the installs by the updater: "other" is not
  among them.

Publishers read the counts without any identifier of a client: none is sent.
"""
import argparse
import collections
import os
import re
import sys
from dataclasses import dataclass, field

from korvix_publish import access_log

OTHER = "other"
MANIFEST = "linux-version.txt"
SIGNATURE = "linux-version.txt.minisig"
BUILD = "Korvix.lin"

# A token of the updater's User-Agent: printable ASCII without blanks, parentheses, the double
# quote or the backslash (which nginx writes as \x22 and \x5C), at most 64 characters.
_TOKEN = r"[\x21\x23-\x27\x2a-\x5b\x5d-\x7e]{1,64}"
_UPDATER_AGENT = re.compile(rf"korvix_updater/{_TOKEN} Korvix/({_TOKEN}) \(Linux [A-Za-z0-9_]{{1,32}}\)")
_QUALIFYING_AGENT = re.compile(rf"korvix_updater/{_TOKEN} Korvix/{_TOKEN} \(Linux [A-Za-z0-9_]{{1,32}}; qualifying\)")
_DIGEST_QUERY = re.compile(r"sha256=([0-9a-fA-F]{64})")
_VERSION_PIECES = re.compile(r"\d+|\D+")


def application_version(user_agent):
    """The installed version that the updater's User-Agent names, or None for any other."""
    m = _UPDATER_AGENT.fullmatch(user_agent) if user_agent is not None else None
    return m.group(1) if m else None


def is_qualifying(user_agent):
    """Whether the User-Agent is a candidate updater build's, in the run that qualifies it."""
    return user_agent is not None and _QUALIFYING_AGENT.fullmatch(user_agent) is not None


def version_order(version):
    """A sort key that orders versions like `sort -V`: runs of digits compare as numbers,
    other runs as text, and a version that is a prefix of another (4.7, 4.7.1) comes first."""
    pieces = tuple((0, int(p), "") if p.isdigit() else (1, 0, p) for p in _VERSION_PIECES.findall(version))
    return pieces, version


def build_of(request):
    """The build a request of Korvix.lin is for: its path, with the query when it names a digest."""
    m = _DIGEST_QUERY.fullmatch(request.query or "")
    return request.path + ("?sha256=" + m.group(1).lower() if m else "")


@dataclass
class Day:
    """The counts of one day."""
    date: str
    installs: dict = field(default_factory=lambda: collections.defaultdict(set))  # version (or OTHER) -> clients
    full_started: int = 0
    full_completed: int = 0
    range_started: int = 0
    range_completed: int = 0
    signatures: int = 0
    newest: str | None = None
    builds: set = field(default_factory=set)  # the builds downloaded

    def count(self, version):
        return len(self.installs.get(version, ()))

    def versions(self):
        """The versions installed, newest first."""
        return sorted((v for v in self.installs if v != OTHER), key=version_order, reverse=True)

    def updater_installs(self):
        return sum(self.count(v) for v in self.installs if v != OTHER)


@dataclass
class Build:
    size: int | None
    given: bool  # with --build-size, not the largest full answer


@dataclass
class Adoption:
    days: list  # of Day, in order
    builds: dict  # build -> Build


def count(requests, build_sizes=None, newest=None):
    """The Adoption of the `requests`, in any order. `build_sizes` maps digests (lower case) to the
    sizes of their builds; `newest` is the version to measure every day against."""
    build_sizes = build_sizes or {}
    days = {}
    answers = []  # (time, date, client, build, status, bytes sent) of each build download
    largest = {}
    for r in requests:
        date = r.time.date().isoformat()
        day = days.get(date) or days.setdefault(date, Day(date))
        if r.method != "GET" or r.path is None:
            continue
        name = r.path.rpartition("/")[2]
        # A client is its address and its User-Agent, kept as a hash: a User-Agent may be huge.
        client = (r.address, hash(r.user_agent))
        if name == MANIFEST and r.status in (200, 304):
            if not is_qualifying(r.user_agent):
                day.installs[application_version(r.user_agent) or OTHER].add(client)
        elif name == SIGNATURE and r.status in (200, 304):
            day.signatures += 1
        elif name == BUILD and r.status in (200, 206):
            build = build_of(r)
            answers.append((r.time, date, client, build, r.status, r.bytes_sent))
            if r.status == 200:
                largest[build] = max(largest.get(build, 0), r.bytes_sent)
    builds = {}
    for build in {a[3] for a in answers}:
        digest = build.partition("?sha256=")[2]
        given = build_sizes.get(digest) if digest else None
        builds[build] = Build(given if given is not None else largest.get(build), given is not None)
    _count_downloads(days, answers, builds)
    ordered = [days[d] for d in sorted(days)]
    seen = set()
    for day in ordered:
        seen.update(day.versions())
        day.newest = newest or (max(seen, key=version_order) if seen else None)
    return Adoption(ordered, builds)


def _count_downloads(days, answers, builds):
    """The full and range downloads of each day, from the answers of Korvix.lin."""
    answers.sort(key=lambda a: a[0])
    received = collections.Counter()  # (client, build) -> bytes, up to the day being counted
    ranged = set()  # (client, build) with a 206 answer on the day being counted

    def settle(day):
        day.range_started = len(ranged)
        day.range_completed = sum(1 for c, b in ranged if builds[b].size is not None and received[c, b] >= builds[b].size)
        ranged.clear()

    day = None
    for _, date, client, build, status, sent in answers:  # in time order, so day by day
        if day is not None and date != day.date:
            settle(day)
        day = days[date]
        day.builds.add(build)
        received[client, build] += sent
        if status == 200:
            day.full_started += 1
            size = builds[build].size
            day.full_completed += size is not None and sent >= size
        else:
            ranged.add((client, build))
    if day is not None:
        settle(day)


# The report's text.

def plural(count, noun):
    return f"{count} {noun}" + ("" if count == 1 else "s")


def share(part, whole):
    return f"{100 * part / whole:.1f}%"


def row(label, *cells):
    return ("  " + f"{label:<20} " + "".join(f"{c:>11}" for c in cells)).rstrip()


def title(first, last, shown, total, files):
    days = plural(total, "day") if shown == total else f"the last {shown} of {total} days"
    return f"Adoption by day (UTC), {first} to {last}: {days} in {plural(files, 'log file')}"


def day_lines(day):
    lines = [day.date, row("Version", "Installs", "Share")]
    known = day.updater_installs()
    lines += [row(v, str(day.count(v)), share(day.count(v), known)) for v in day.versions()]
    if day.count(OTHER):
        lines.append(row(OTHER, str(day.count(OTHER))))
    if known:
        lines.append(f"  On the newest version ({day.newest}): {share(day.count(day.newest), known)} of "
                     f"{plural(known, 'install')} by the updater")
    else:
        lines.append("  No installs by the updater")
    lines += [row("Downloads", "Started", "Completed"),
              row("full", str(day.full_started), str(day.full_completed)),
              row("range", str(day.range_started), str(day.range_completed)),
              row("Signature fetches", str(day.signatures))]
    return lines


def printable(text):
    """`text` with anything outside printable ASCII as '?': no byte of a log reaches a terminal."""
    return "".join(c if " " <= c <= "~" else "?" for c in text)


def build_line(build, size):
    if size.size is None:
        return (f"  {printable(build)}: size unknown (no full answer), so none of its downloads counts as "
                "completed; give it with --build-size DIGEST=BYTES")
    source = "given with --build-size" if size.given else "its largest full answer"
    return f"  {printable(build)}: {size.size} bytes, {source}"


def notes(builds, problems):
    lines = []
    if builds:
        lines += ["", "Build sizes, against which a download counts as completed:"]
        lines += [build_line(b, s) for b, s in sorted(builds.items())]
    if problems.malformed:
        places = ", ".join(f"{printable(name)} line {number}" for name, number in problems.first_malformed)
        more = problems.malformed - len(problems.first_malformed)
        lines += ["", f"Skipped {plural(problems.malformed, 'malformed line')}: {places}"
                  + (f" and {more} more" if more else "")]
    for name, number in problems.damaged:
        lines += ["", f"{printable(name)}: the compressed data is damaged or cut short after line {number}; "
                  "the lines before it are counted"]
    return lines


def report(adoption, problems, days_limit, files):
    """The report's lines: the days (the last `days_limit` of them, when given), then the notes."""
    shown = adoption.days[-days_limit:] if days_limit else adoption.days
    if not shown:
        return ["No log lines to report on."] + notes({}, problems)
    lines = [title(shown[0].date, shown[-1].date, len(shown), len(adoption.days), files)]
    for day in shown:
        lines += [""] + day_lines(day)
    downloaded = set().union(*(day.builds for day in shown))
    return lines + notes({b: s for b, s in adoption.builds.items() if b in downloaded}, problems)


# The command.

def build_size(text):
    digest, equals, size = text.partition("=")
    if not equals or not re.fullmatch(r"[0-9a-fA-F]{64}", digest) or not size.isdigit():
        raise argparse.ArgumentTypeError(f"{text!r} is not DIGEST=BYTES (a sha256 digest, a number of bytes)")
    return digest.lower(), int(size)


def positive(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of days (1 or more)")
    return int(text)


def arguments(argv):
    parser = argparse.ArgumentParser(
        prog="adoption-report",
        description="Per day (UTC), from nginx access logs in the default combined format (gzip-compressed "
                    "ones too): installs by application version, downloads of the build started and completed, "
                    "signature fetches, and the share of installs on the newest version.",
        epilog="An install is a distinct address and User-Agent fetching linux-version.txt; a User-Agent "
               "other than the updater's counts as \"other\". Exit status: 0 reported, 1 a log could not be "
               "read or the picture not written, 2 wrong arguments.")
    parser.add_argument("--days", type=positive, metavar="N", help="only the last N days found in the logs")
    parser.add_argument("--plot", metavar="FILE.png",
                        help="also draw the share of installs of each version over the days, as a PNG "
                             "(needs python3-matplotlib)")
    parser.add_argument("--newest", metavar="VERSION",
                        help="the version to measure each day against (default: the highest version seen "
                             "so far, ordered like sort -V)")
    parser.add_argument("--build-size", type=build_size, action="append", default=[], metavar="DIGEST=BYTES",
                        help="the size of the build published with that sha256 digest (default: its largest "
                             "full answer in the logs); repeatable")
    parser.add_argument("logs", nargs="+", metavar="ACCESS_LOG")
    return parser.parse_args(argv)


def main(argv=None):
    options = arguments(sys.argv[1:] if argv is None else argv)
    problems = access_log.Problems()
    reading = [None]  # the log being read

    def requests():
        for path in options.logs:
            reading[0] = path
            yield from access_log.read_log(path, os.path.basename(path) or path, problems)

    try:
        adoption = count(requests(), dict(options.build_size), options.newest)
    except OSError as e:
        print(f"adoption-report: cannot read {reading[0]}: {e.strerror or e}", file=sys.stderr)
        return 1
    lines = report(adoption, problems, options.days, len(options.logs))
    if options.plot:
        from korvix_publish import adoption_plot
        try:
            adoption_plot.draw(adoption.days[-options.days:] if options.days else adoption.days, options.plot)
        except adoption_plot.NoPlotting as e:
            print(f"adoption-report: {e}", file=sys.stderr)
            return 1
        except OSError as e:
            print(f"adoption-report: cannot write {options.plot}: {e.strerror}", file=sys.stderr)
            return 1
        lines += ["", f"Adoption picture: {options.plot}"]
    try:
        sys.stdout.write("\n".join(lines) + "\n")
        sys.stdout.flush()
    except BrokenPipeError:  # read by head, say: the rest is not wanted
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return 0
