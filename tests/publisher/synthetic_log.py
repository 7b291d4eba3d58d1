"""A synthetic four-day rollout as nginx would log it in the combined format, in local time
(+0100) and rotated by logrotate at local midnight: access.log.3.gz, access.log.2.gz (compressed),
access.log.1 (delaycompress) and access.log. 4.7 is published before the first day, 4.8 on the
second, 4.10 on the fourth; among the clients are a browser, hostile User-Agents and lines that
are not log lines. On the last day one client takes 4.10 compressed, another by a patch, and a
candidate updater build qualifies itself. The updates folder as publish-build leaves it after the
fourth day comes with them (its files' sizes, not their bytes, are what the report reads).

Run as a program, it writes the files and the folder `updates` into the folder given (the picture
in docs/ is drawn from them): python3 synthetic_log.py FOLDER
"""
import datetime
import gzip
import os
import sys

DIGEST = {"4.7": "47" * 32, "4.8": "48" * 32, "4.10": "a0" * 32}
SIZE = {"4.7": 60000, "4.8": 70000, "4.10": 90000}
COMPRESSED_SIZE = 40000  # 4.10's Korvix.lin.xz
PATCH = f"{DIGEST['4.8']}-{DIGEST['4.10']}.kxpatch"
PATCH_SIZE = 5000
FILES = ("access.log.3.gz", "access.log.2.gz", "access.log.1", "access.log")
FIRST_DAY = datetime.date(2024, 3, 4)
LOCAL = datetime.timezone(datetime.timedelta(hours=1))
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")

A, B, C, D, F, H = "198.51.100.1", "198.51.100.2", "198.51.100.3", "2001:db8::4", "198.51.100.6", "2001:db8::8"
BROWSER_ADDRESS, HOSTILE_ADDRESS = "203.0.113.9", "192.0.2.66"
BROWSER = "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0"


def agent(version, machine="x86_64"):
    return f"korvix_updater/1.1.0 Korvix/{version} (Linux {machine})"


def at(day, hour, minute=0):
    """A time in UTC on the `day`-th day (1 to 4)."""
    return datetime.datetime.combine(FIRST_DAY + datetime.timedelta(days=day - 1), datetime.time(hour, minute),
                                     tzinfo=datetime.timezone.utc)


def logged(time, address, request, status, sent, user_agent, referer="-"):
    local = time.astimezone(LOCAL)
    stamp = f"{local:%d}/{MONTHS[local.month - 1]}/{local:%Y:%H:%M:%S} +0100"
    return f'{address} - - [{stamp}] "{request}" {status} {sent} "{referer}" "{user_agent}"'


def check(time, address, user_agent, status=200):
    """A run that finds nothing new: the manifest and its signature."""
    return [(time, logged(time, address, "GET /updates/linux-version.txt HTTP/1.1", status, 0 if status == 304 else 75,
                          user_agent)),
            (time, logged(time, address, f"GET /updates/linux-version.txt.minisig?sha256={'5e' * 32} HTTP/1.1",
                          status, 0 if status == 304 else 310, user_agent))]


def download(time, address, user_agent, build, status, sent, name="Korvix.lin"):
    return [(time, logged(time, address, f"GET /updates/{name}?sha256={DIGEST[build]} HTTP/1.1", status, sent,
                          user_agent))]


def patch(time, address, user_agent, status, sent):
    return [(time, logged(time, address, f"GET /updates/patches/{PATCH} HTTP/1.1", status, sent, user_agent))]


def raw(time, text):
    """A line as it stands (the time only places it in its file)."""
    return [(time, text)]


def events():
    e = []
    # Day 1: 4.7 is out; C downloads it in full, a browser fetches the build without a digest.
    e += check(at(1, 6), A, agent("4.7"))
    e += raw(at(1, 6, 30), "this is not a log line")
    e += check(at(1, 7), B, agent("4.7")) + check(at(1, 13), B, agent("4.7"))
    e += check(at(1, 8), C, agent("4.6")) + download(at(1, 8), C, agent("4.6"), "4.7", 200, 60000)
    e += check(at(1, 9), D, agent("4.6"), status=304)
    e += raw(at(1, 10), logged(at(1, 10), BROWSER_ADDRESS, "GET /updates/linux-version.txt HTTP/1.1", 200, 75, BROWSER))
    e += raw(at(1, 10), logged(at(1, 10), BROWSER_ADDRESS, "GET /updates/Korvix.lin HTTP/2.0", 200, 60000, BROWSER,
                               referer="https://example.com/download"))
    e += raw(at(1, 11), logged(at(1, 11), BROWSER_ADDRESS, "GET /updates/Korvix.lin HTTP/1.1", 404, 153, BROWSER))
    e += raw(at(1, 11), logged(at(1, 11), A, "HEAD /updates/linux-version.txt HTTP/1.1", 200, 0, agent("4.7")))
    # nginx writes a quote as \x22: a forged version stays "other".
    e += raw(at(1, 12), logged(at(1, 12), HOSTILE_ADDRESS, "GET /updates/linux-version.txt HTTP/1.1", 200, 75,
                               r"korvix_updater/1.1.0 Korvix/9.9\x22 (Linux x86_64)"))
    # Day 2: 4.8 is out. A downloads it; B is cut off and resumes; C updates by delta; D, on 4.6,
    # downloads in full; F is cut off and resumes the next day. A's night run already names 4.8.
    e += check(at(2, 6), A, agent("4.7")) + download(at(2, 6), A, agent("4.7"), "4.8", 200, 70000)
    e += check(at(2, 7), B, agent("4.7")) + download(at(2, 7), B, agent("4.7"), "4.8", 200, 30000)
    e += download(at(2, 13), B, agent("4.7"), "4.8", 206, 40000)
    e += check(at(2, 8), C, agent("4.7"))
    e += raw(at(2, 8), logged(at(2, 8), C, f"GET /updates/Korvix.lin.zsync?sha256={DIGEST['4.8']} HTTP/1.1", 200, 880,
                              agent("4.7")))
    e += download(at(2, 8), C, agent("4.7"), "4.8", 206, 5000) + download(at(2, 8), C, agent("4.7"), "4.8", 206, 3000)
    e += check(at(2, 9), D, agent("4.6")) + download(at(2, 9), D, agent("4.6"), "4.8", 200, 70000)
    e += check(at(2, 10), F, agent("4.7")) + download(at(2, 10), F, agent("4.7"), "4.8", 200, 10000)
    e += raw(at(2, 11), logged(at(2, 11), HOSTILE_ADDRESS, "GET /updates/linux-version.txt HTTP/1.1", 200, 75,
                               'korvix_updater/1.1.0 Korvix/4.8" 200 75 "-" "korvix_updater/1.1.0 Korvix/4.8 (Linux x86_64)'))
    e += raw(at(2, 11), logged(at(2, 11), HOSTILE_ADDRESS, "GET /updates/linux-version.txt HTTP/1.1", 200, 75,
                               r"korvix_updater/1.1.0 Korvix/\x1B[31m4.8 (Linux x86_64)"))
    e += raw(at(2, 12), logged(at(2, 12), HOSTILE_ADDRESS, "GET /updates/linux-version.txt HTTP/1.1", 200, 75,
                               "korvix_updater/1.1.0 Korvix/" + "4" * 200000 + " (Linux x86_64)"))
    e += raw(at(2, 12), logged(at(2, 12), HOSTILE_ADDRESS, "GET /updates/linux-version.txt HTTP/1.1", 200, 75,
                               "A" * (1 << 21)))
    e += check(at(2, 23, 30), A, agent("4.8"))
    # Day 3: most are on 4.8; F resumes; H, on 4.6, downloads in full.
    for address in (A, B, C, D):
        e += check(at(3, 6), address, agent("4.8"))
    e += check(at(3, 7), F, agent("4.7")) + download(at(3, 7), F, agent("4.7"), "4.8", 206, 60000)
    e += check(at(3, 8), H, agent("4.6")) + download(at(3, 8), H, agent("4.6"), "4.8", 200, 70000)
    e += raw(at(3, 9), logged(at(3, 9), BROWSER_ADDRESS, "GET /updates/linux-version.txt HTTP/1.1", 200, 75, BROWSER))
    e += raw(at(3, 9), logged(at(3, 9), HOSTILE_ADDRESS, "GET /updates/linux-version.txt HTTP/1.1", 200, 75,
                              "korvix_updater/1.1.0 Korvix/4.8\a (Linux x86_64)"))
    e += raw(at(3, 9), logged(at(3, 9), HOSTILE_ADDRESS, "GET /updates/linux-version.txt HTTP/1.1", 200, 75,
                              agent("4.8") + " extra"))
    # Day 4: 4.10 is out; A and B download it, C updates by delta, A's later run names 4.10. The
    # last line is one that nginx was still writing.
    e += check(at(4, 6), A, agent("4.8")) + download(at(4, 6), A, agent("4.8"), "4.10", 200, 90000)
    e += check(at(4, 7), B, agent("4.8")) + download(at(4, 7), B, agent("4.8"), "4.10", 200, 90000)
    e += check(at(4, 8), C, agent("4.8")) + download(at(4, 8), C, agent("4.8"), "4.10", 206, 12000)
    e += raw(at(4, 8), logged(at(4, 8), D, "GET /updates/linux-version.txt HTTP/1.1", 200, 75, agent("4.8")).replace(
        "07/Mar", "32/Mar"))
    for address in (D, F, H):
        e += check(at(4, 9), address, agent("4.8"))
    # D takes 4.10 compressed, cut off once; H by a patch.
    e += download(at(4, 9), D, agent("4.8"), "4.10", 200, 15000, name="Korvix.lin.xz")
    e += download(at(4, 10), D, agent("4.8"), "4.10", 206, 25000, name="Korvix.lin.xz")
    e += patch(at(4, 10), H, agent("4.8"), 200, PATCH_SIZE)
    # A candidate updater build on A qualifies itself: not an install.
    e += check(at(4, 11), A, "korvix_updater/2.0.0 Korvix/4.8 (Linux x86_64; qualifying)")
    e += check(at(4, 12), A, agent("4.10"))
    e += raw(at(4, 13), f'{A} - - [07/Mar/2024:14:00:00 +0100] "GET /upd')
    return e


def contents():
    """The bytes of each file, by name."""
    texts = {name: [] for name in FILES}
    for time, text in sorted(events(), key=lambda event: event[0]):
        day = (time.astimezone(LOCAL).date() - FIRST_DAY).days
        texts[FILES[day]].append(text)
    result = {}
    for name, lines in texts.items():
        data = "\n".join(lines).encode("utf-8", errors="surrogateescape")
        # The file being written ends in the middle of its last line.
        data += b"" if name == FILES[-1] else b"\n"
        result[name] = gzip.compress(data, mtime=0) if name.endswith(".gz") else data
    return result


def write_updates_folder(folder):
    """The updates folder after the fourth day: 4.10 live, with its compressed file and the patch
    from 4.8, and every build in the store. Returns its path."""
    updates = os.path.join(folder, "updates")
    files = {"linux-version.txt": f"4.10|{DIGEST['4.10']}\n".encode(), "Korvix.lin": bytes(SIZE["4.10"]),
             "Korvix.lin.xz": bytes(COMPRESSED_SIZE), f"builds/{DIGEST['4.10']}.xz": bytes(COMPRESSED_SIZE),
             f"patches/{PATCH}": bytes(PATCH_SIZE)}
    files.update({f"builds/{DIGEST[v]}": bytes(SIZE[v]) for v in DIGEST})
    for name, data in files.items():
        path = os.path.join(updates, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return updates


def write(folder):
    """Writes the files into `folder`, and the updates folder; returns the logs' paths, newest
    first, as a shell lists them."""
    for name, data in contents().items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    write_updates_folder(folder)
    return [os.path.join(folder, name) for name in sorted(FILES)]


if __name__ == "__main__":
    write(sys.argv[1])
