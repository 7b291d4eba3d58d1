"""How far a release has spread, from the web server's access logs: per day (UTC), the installs
by application version, the downloads by way (the full build, its compressed file, patches) with
their bytes, the signature fetches and the share of installs on the newest version.

What counts, from the requests of the updates folder:
- an install is a distinct remote address and User-Agent among the GETs of linux-version.txt
  answered 200 or 304, on that day. The updater's User-Agent names the version installed
  ("korvix_updater/1.1.0 Korvix/4.7 (Linux x86_64)"); any other, or one that is not exactly of
  that form, is "other". Several installs behind one address with the same version count once;
  a machine that updated during the day counts under both versions. A candidate updater build
  that qualifies itself says so ("(Linux x86_64; qualifying)"): none of its requests counts.
- a download is of a file: Korvix.lin under one ?sha256= digest (or without one), Korvix.lin.xz
  likewise, or patches/F-T.kxpatch. A full download is a GET of Korvix.lin answered 200,
  completed when its bytes sent reach the build's size. A range download is one client's
  (address and User-Agent) answers 206 of Korvix.lin for one build on one day; a compressed or
  patch download is one client's answers 200 or 206 for one such file on one day; each is
  completed when that client's bytes for the file, the log's earlier days included, reach the
  file's size: a resumed download that got to the end. A delta update asks only for the blocks it
  lacks and so counts as started. A file's size is that of the published file (--updates-folder:
  the folder's store, builds/<sha256> and builds/<sha256>.xz, its live files and its patches) or
  given with --build-size; without either, none of its downloads counts as completed.
- a signature fetch is a GET of linux-version.txt.minisig answered 200 or 304.
- the newest version is the one the folder's manifest names (--updates-folder), or --newest;
  otherwise, on a day, the highest version that on that day or before was seen from at least 1 %
  of that day's installs by the updater (one forged request among many installs names nothing),
  ordered like `sort -V` (versions are opaque to the updater; the publisher numbers them). The
  shares are of the installs by the updater: "other" is not among them.

Memory grows with the distinct installs and downloading clients of each day, never with the lines:
each line is counted as it is read.

Publishers read the counts without any identifier of a client: none is sent.
"""
import argparse
import collections
import os
import re
import stat
import sys
from dataclasses import dataclass, field

from korvix_publish import access_log

OTHER = "other"
MANIFEST = "linux-version.txt"
SIGNATURE = "linux-version.txt.minisig"
BUILD = "Korvix.lin"
COMPRESSED = "Korvix.lin.xz"
PATCHES = "patches"
STORE = "builds"
# The ways a build is downloaded, as the report's rows name them.
WAYS = ("full", "range", "compressed", "patch")
# The way of the downloads counted by client, by way group: the answers 206 of the build, the
# answers of its compressed file and of patches.
PIECEWISE = {BUILD: "range", COMPRESSED: "compressed", PATCHES: "patch"}
# A version is the newest only once this share of a day's installs (in percent) runs it.
NEWEST_SHARE = 1

# A token of the updater's User-Agent: printable ASCII without blanks, parentheses, the double
# quote or the backslash (which nginx writes as \x22 and \x5C), at most 64 characters.
_TOKEN = r"[\x21\x23-\x27\x2a-\x5b\x5d-\x7e]{1,64}"
_UPDATER_AGENT = re.compile(rf"korvix_updater/{_TOKEN} Korvix/({_TOKEN}) \(Linux [A-Za-z0-9_]{{1,32}}(; qualifying)?\)")
_DIGEST = re.compile(r"[0-9a-fA-F]{64}")
_DIGEST_QUERY = re.compile(r"sha256=([0-9a-fA-F]{64})")
_PATCH = re.compile(r"[0-9a-f]{64}-[0-9a-f]{64}\.kxpatch")
_VERSION_PIECES = re.compile(r"\d+|\D+")


def application_version(user_agent):
    """The installed version that the updater's User-Agent names, or None for any other (a
    qualifying run's included)."""
    m = _UPDATER_AGENT.fullmatch(user_agent) if user_agent is not None else None
    return m.group(1) if m and not m.group(2) else None


def qualifying(user_agent):
    """Whether the User-Agent is the one of a candidate updater build qualifying itself."""
    m = _UPDATER_AGENT.fullmatch(user_agent) if user_agent is not None else None
    return bool(m and m.group(2))


def version_order(version):
    """A sort key that orders versions like `sort -V`: runs of digits compare as numbers,
    other runs as text, and a version that is a prefix of another (4.7, 4.7.1) comes first."""
    pieces = tuple((0, int(p), "") if p.isdigit() else (1, 0, p) for p in _VERSION_PIECES.findall(version))
    return pieces, version


def downloaded_file(request):
    """(way group, file, the file's name in the updates folder) of a download request, or None: the
    group is BUILD, COMPRESSED or PATCHES; the file is the request's path, with the query when it
    names a digest; the name is what the folder's sizes are looked up by (None when not known)."""
    head, _, name = request.path.rpartition("/")
    if name in (BUILD, COMPRESSED):
        m = _DIGEST_QUERY.fullmatch(request.query or "")
        if not m:
            return name, request.path, None
        digest = m.group(1).lower()
        return name, f"{request.path}?sha256={digest}", f"{name}?sha256={digest}"
    if head.rpartition("/")[2] == PATCHES and _PATCH.fullmatch(name):
        return PATCHES, request.path, f"{PATCHES}/{name}"
    return None


@dataclass
class Way:
    """One way's downloads on one day."""
    started: int = 0
    completed: int = 0
    sent: int = 0  # bytes


@dataclass
class Day:
    """The counts of one day."""
    date: str
    installs: dict = field(default_factory=lambda: collections.defaultdict(set))  # version (or OTHER) -> clients
    ways: dict = field(default_factory=lambda: {way: Way() for way in WAYS})
    signatures: int = 0
    newest: str | None = None
    files: set = field(default_factory=set)  # the files downloaded

    def count(self, version):
        return len(self.installs.get(version, ()))

    def versions(self):
        """The versions installed, newest first."""
        return sorted((v for v in self.installs if v != OTHER), key=version_order, reverse=True)

    def updater_installs(self):
        return sum(self.count(v) for v in self.installs if v != OTHER)


@dataclass
class Size:
    size: int | None
    source: str | None  # "folder", "given", "anonymous" (no digest asked for); None when unknown


@dataclass
class Adoption:
    days: list  # of Day, in order
    sizes: dict  # file -> Size


@dataclass
class Folder:
    """What adoption-report reads from an updates folder: the version its manifest names and the
    size of each file it serves, by its name in the folder ("Korvix.lin?sha256=D", ...)."""
    newest: str | None
    sizes: dict


def _regular_size(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_size if stat.S_ISREG(st.st_mode) else None


def read_folder(folder):
    """The Folder of an updates folder as publish-build leaves it. Raises OSError when its manifest
    cannot be read."""
    with open(os.path.join(folder, MANIFEST), "rb") as f:
        first = f.read(4096).decode("utf-8", errors="replace").partition("\n")[0]
    version, bar, digest = first.partition("|")
    version, digest = version.strip(), digest.strip().lower()
    sizes = {}
    try:
        stored = os.listdir(os.path.join(folder, STORE))
    except OSError:
        stored = []
    for name in stored:
        digest_part, _, suffix = name.partition(".")
        if _DIGEST.fullmatch(digest_part) and suffix in ("", "xz"):
            size = _regular_size(os.path.join(folder, STORE, name))
            if size is not None:
                sizes[f"{COMPRESSED if suffix else BUILD}?sha256={digest_part.lower()}"] = size
    if bar and _DIGEST.fullmatch(digest):  # the live files are the manifest's build
        for name in (BUILD, COMPRESSED):
            size = _regular_size(os.path.join(folder, name))
            if size is not None:
                sizes.setdefault(f"{name}?sha256={digest}", size)
    try:
        patches = os.listdir(os.path.join(folder, PATCHES))
    except OSError:
        patches = []
    for name in patches:
        size = _regular_size(os.path.join(folder, PATCHES, name)) if _PATCH.fullmatch(name) else None
        if size is not None:
            sizes[f"{PATCHES}/{name}"] = size
    return Folder(version or None, sizes)


def count(requests, build_sizes=None, newest=None, folder=None):
    """The Adoption of the `requests`, in any order, counted as they come. `build_sizes` maps
    digests (lower case) to the sizes of their builds; `folder` is the Folder read from the updates
    folder, or None; `newest` is the version to measure every day against."""
    build_sizes = build_sizes or {}
    folder_sizes = folder.sizes if folder else {}
    newest = newest or (folder.newest if folder else None)
    days = {}
    sizes = {}
    # (client, file) -> {date: [bytes, whether it counts as a download that day]}: what the range,
    # compressed and patch downloads are completed by, the earlier days included.
    transfers = collections.defaultdict(dict)
    ways = {}  # file -> its way group

    def size_of(file, name):
        known = sizes.get(file)
        if known is None:
            if name is None:
                known = Size(None, "anonymous")
            elif name.startswith(BUILD + "?") and name.partition("=")[2] in build_sizes:
                known = Size(build_sizes[name.partition("=")[2]], "given")
            elif name in folder_sizes:
                known = Size(folder_sizes[name], "folder")
            else:
                known = Size(None, None)
            sizes[file] = known
        return known.size

    for r in requests:
        date = r.time.date().isoformat()
        day = days.get(date) or days.setdefault(date, Day(date))
        if r.method != "GET" or r.path is None or qualifying(r.user_agent):
            continue
        name = r.path.rpartition("/")[2]
        # A client is its address and its User-Agent, kept as a hash: a User-Agent may be huge.
        client = (r.address, hash(r.user_agent))
        if name == MANIFEST and r.status in (200, 304):
            day.installs[application_version(r.user_agent) or OTHER].add(client)
        elif name == SIGNATURE and r.status in (200, 304):
            day.signatures += 1
        elif r.status in (200, 206) and (download := downloaded_file(r)) is not None:
            group, file, folder_name = download
            size = size_of(file, folder_name)
            day.files.add(file)
            ways[file] = group
            if group == BUILD and r.status == 200:
                way = day.ways["full"]
                way.started += 1
                way.completed += size is not None and r.bytes_sent >= size
            else:
                way = day.ways[PIECEWISE[group]]
            way.sent += r.bytes_sent
            held = transfers[client, file].setdefault(date, [0, False])
            held[0] += r.bytes_sent
            held[1] = held[1] or group != BUILD or r.status == 206
    _settle_transfers(days, transfers, ways, sizes)
    ordered = [days[d] for d in sorted(days)]
    _name_the_newest(ordered, newest)
    return Adoption(ordered, sizes)


def _settle_transfers(days, transfers, ways, sizes):
    """The range, compressed and patch downloads of each day, from each client's bytes by day."""
    for (client, file), by_date in transfers.items():
        way = PIECEWISE[ways[file]]
        size = sizes[file].size
        received = 0
        for date in sorted(by_date):
            sent, counts = by_date[date]
            received += sent
            if counts:
                days[date].ways[way].started += 1
                days[date].ways[way].completed += size is not None and received >= size


def _name_the_newest(days, newest):
    """Sets each day's newest version: `newest` when given, else the highest seen so far from at
    least NEWEST_SHARE % of a day's installs by the updater."""
    seen = set()
    for day in days:
        known = day.updater_installs()
        seen.update(v for v in day.versions() if 100 * day.count(v) >= NEWEST_SHARE * known)
        day.newest = newest or (max(seen, key=version_order) if seen else None)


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
    lines.append(row("Downloads", "Started", "Completed", "Bytes"))
    lines += [row(name, str(way.started), str(way.completed), str(way.sent)) for name, way in day.ways.items()]
    lines.append(row("Signature fetches", str(day.signatures)))
    return lines


def printable(text):
    """`text` with anything outside printable ASCII as '?': no byte of a log reaches a terminal."""
    return "".join(c if " " <= c <= "~" else "?" for c in text)


def size_line(file, size):
    if size.source == "anonymous":
        return (f"  {printable(file)}: no digest asked for, so which build it got is not known and none of its "
                "downloads counts as completed")
    if size.size is None:
        return (f"  {printable(file)}: size unknown, so none of its downloads counts as completed; give the "
                "updates folder with --updates-folder (or a build's size with --build-size DIGEST=BYTES)")
    source = "given with --build-size" if size.source == "given" else "in the updates folder"
    return f"  {printable(file)}: {size.size} bytes, {source}"


def notes(sizes, problems):
    lines = []
    if sizes:
        lines += ["", "File sizes, against which a download counts as completed:"]
        lines += [size_line(f, s) for f, s in sorted(sizes.items())]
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
    downloaded = set().union(*(day.files for day in shown))
    return lines + notes({f: s for f, s in adoption.sizes.items() if f in downloaded}, problems)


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
                    "ones too): installs by application version, downloads of the build (in full, in ranges, "
                    "compressed, by patch) started and completed with their bytes, signature fetches, and the "
                    "share of installs on the newest version.",
        epilog="An install is a distinct address and User-Agent fetching linux-version.txt; a User-Agent "
               "other than the updater's counts as \"other\", a qualifying run's not at all. Exit status: 0 reported, 1 a log could not be "
               "read or the picture not written, 2 wrong arguments.")
    parser.add_argument("--days", type=positive, metavar="N", help="only the last N days found in the logs")
    parser.add_argument("--plot", metavar="FILE.png",
                        help="also draw the share of installs of each version over the days, as a PNG "
                             "(needs python3-matplotlib)")
    parser.add_argument("--updates-folder", metavar="FOLDER",
                        help="the updates folder publish-build writes: its manifest names the newest version, "
                             "and its files' sizes tell when a download is completed")
    parser.add_argument("--newest", metavar="VERSION",
                        help="the version to measure each day against (default: the one the --updates-folder's "
                             "manifest names, else the highest version seen so far from at least 1%% of a "
                             "day's installs, ordered like sort -V)")
    parser.add_argument("--build-size", type=build_size, action="append", default=[], metavar="DIGEST=BYTES",
                        help="the size of the build published with that sha256 digest (default: the folder's "
                             "file; without either, none of its downloads counts as completed); repeatable")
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

    folder = None
    if options.updates_folder is not None:
        try:
            folder = read_folder(options.updates_folder)
        except OSError as e:
            print(f"adoption-report: cannot read {os.path.join(options.updates_folder, MANIFEST)}: "
                  f"{e.strerror or e}", file=sys.stderr)
            return 1
    try:
        adoption = count(requests(), dict(options.build_size), options.newest, folder)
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
