"""The adoption report on logs written here: the synthetic rollout (four days, a compressed and a
rotated file, hostile User-Agents, lines that are not log lines), a table of smaller logs for
each rule, its refusals, and the picture."""
import gzip
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
sys.path[:0] = [os.path.join(TOP, "tests", "lib")]

import lines  # noqa: E402
import synthetic_log  # noqa: E402
from lines import ADOPTION_BUILDS, adoption_build, adoption_downloads, adoption_newest, adoption_signatures  # noqa: E402

TOOL = os.path.join(TOP, "publisher", "adoption-report")
GUIDE = os.path.join(TOP, "docs", "first-release.md")
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def report(*arguments):
    return subprocess.run([TOOL, *arguments], capture_output=True, text=True, timeout=120)


def day(date, versions, newest=None, other=0, full=(0, 0, 0), ranges=(0, 0, 0), compressed=(0, 0, 0),
        patches=(0, 0, 0), signatures=0):
    """A day's block as the report prints it: versions are (version, installs, share) newest
    first, newest is (version, share, installs) or None when the updater made no install; each
    way of downloading is (started, completed, bytes)."""
    block = ["", date, lines.ADOPTION_VERSIONS] + [lines.adoption_version(*v) for v in versions]
    if other:
        block.append(lines.adoption_version("other", other))
    block.append(adoption_newest(*newest) if newest else lines.ADOPTION_NO_INSTALLS)
    ways = zip(lines.ADOPTION_WAYS, (full, ranges, compressed, patches))
    return block + [lines.ADOPTION_DOWNLOADS] + [adoption_downloads(w, *c) for w, c in ways] + [
        adoption_signatures(signatures)]


def png_size(path):
    """(width, height) of a PNG file, or an assertion when it is not one."""
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == PNG_MAGIC and head[12:16] == b"IHDR", head
    return struct.unpack(">II", head[16:24])


def build(version, name="Korvix.lin"):
    return f"/updates/{name}?sha256={synthetic_log.DIGEST[version]}"


PATCH = f"/updates/patches/{synthetic_log.PATCH}"
LAST_TWO_DAYS = (
    day("2024-03-06", [("4.8", 4, "66.7%"), ("4.7", 1, "16.7%"), ("4.6", 1, "16.7%")], ("4.10", "0.0%", 6), other=3,
        full=(1, 1, 70000), ranges=(1, 1, 60000), signatures=6)
    + day("2024-03-07", [("4.10", 1, "14.3%"), ("4.8", 6, "85.7%")], ("4.10", "14.3%", 7), full=(2, 2, 180000),
          ranges=(1, 0, 12000), compressed=(1, 1, 40000), patches=(1, 1, 5000), signatures=7))
LAST_TWO_DAYS_FILES = ["", ADOPTION_BUILDS, adoption_build(build("4.10", "Korvix.lin.xz"), 40000),
                       adoption_build(build("4.8"), 70000), adoption_build(build("4.10"), 90000),
                       adoption_build(PATCH, 5000)]
MALFORMED = lines.adoption_malformed(4, [("access.log", 10), ("access.log", 24), ("access.log.2.gz", 21),
                                         ("access.log.3.gz", 3)])


class SyntheticRolloutTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="adoption-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.logs = synthetic_log.write(self.folder)
        self.updates = os.path.join(self.folder, "updates")

    def test_every_day(self):
        done = report("--updates-folder", self.updates, *self.logs)
        expected = ([lines.adoption_title("2024-03-04", "2024-03-07", 4, 4, 4)]
                    + day("2024-03-04", [("4.7", 2, "50.0%"), ("4.6", 2, "50.0%")], ("4.10", "0.0%", 4), other=2,
                          full=(2, 1, 120000), signatures=5)
                    + day("2024-03-05", [("4.8", 1, "16.7%"), ("4.7", 4, "66.7%"), ("4.6", 1, "16.7%")],
                          ("4.10", "0.0%", 6), other=3, full=(4, 2, 180000), ranges=(2, 1, 48000), signatures=6)
                    + LAST_TWO_DAYS
                    + ["", ADOPTION_BUILDS, lines.adoption_anonymous_build("/updates/Korvix.lin"),
                       adoption_build(build("4.10", "Korvix.lin.xz"), 40000), adoption_build(build("4.7"), 60000)]
                    + LAST_TWO_DAYS_FILES[3:]
                    + ["", MALFORMED])
        self.assertEqual(done.stdout.splitlines(), expected, done.stderr)
        self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_without_the_folder(self):
        # The newest is the highest version seen so far from 1 % of a day's installs; no size is
        # known, so nothing is completed.
        done = report(*self.logs)
        newest = [line for line in done.stdout.splitlines() if line.startswith("  On the newest")]
        self.assertEqual(newest, [adoption_newest("4.7", "50.0%", 4), adoption_newest("4.8", "16.7%", 6),
                                  adoption_newest("4.8", "66.7%", 6), adoption_newest("4.10", "14.3%", 7)])
        completed = [line.split()[2] for line in done.stdout.splitlines()
                     if line.split()[:1] and line.split()[0] in lines.ADOPTION_WAYS]
        self.assertEqual(set(completed), {"0"}, done.stdout)
        self.assertIn(lines.adoption_unknown_size(build("4.8")), done.stdout.splitlines())
        self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_the_last_days_as_the_guide_shows_them(self):
        done = report("--updates-folder", self.updates, "--days", "2", *self.logs)
        expected = ([lines.adoption_title("2024-03-06", "2024-03-07", 2, 4, 4)] + LAST_TWO_DAYS
                    + LAST_TWO_DAYS_FILES + ["", MALFORMED])
        self.assertEqual(done.stdout.splitlines(), expected, done.stderr)
        self.assertEqual(done.returncode, 0)
        with open(GUIDE) as f:
            shown = re.search(r"\n(Adoption by day \(UTC\).*?)\n```", f.read(), re.S)
        self.assertIsNotNone(shown, "the guide shows no report")
        self.assertEqual(shown.group(1).splitlines(), expected)

    def test_the_picture(self):
        picture = os.path.join(self.folder, "adoption.png")
        done = report("--plot", picture, *self.logs)
        self.assertEqual(done.stdout.splitlines()[-2:], ["", lines.adoption_picture(picture)], done.stderr)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(png_size(picture), (900, 480))
        self.assertGreater(os.path.getsize(picture), 20000)  # lines, labels and a legend, not an empty frame

    def test_ninety_days_labelled_and_with_gaps(self):
        with open(TOOL) as f:
            interpreter = f.readline()[2:].strip()
        done = subprocess.run([interpreter, "-c", NINETY_DAYS, os.path.join(TOP, "publisher")], capture_output=True,
                              text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        drawn = json.loads(done.stdout)
        width, height = drawn["size"]
        labels = drawn["labels"]
        self.assertGreaterEqual(len(labels), 3, labels)
        for text, _ in labels:
            self.assertRegex(text, r"^\d{4}-\d{2}-\d{2}$")
        boxes = sorted(box for _, box in labels)
        for x0, y0, x1, y1 in boxes:
            self.assertTrue(0 <= x0 < x1 <= width and 0 <= y0 < y1 <= height, (boxes, width, height))
        for left, right in zip(boxes, boxes[1:]):
            self.assertLess(left[2], right[0], f"labels overlap: {labels}")
        # One point per calendar day; the days without lines and the one without installs by the
        # updater are gaps.
        self.assertEqual(drawn["points"], 90)
        self.assertEqual(drawn["gaps"]["4.8"], [3, 13, 23, 33, 43, 53, 57, 63, 73, 83])

    def test_a_picture_without_installs(self):
        log = os.path.join(self.folder, "quiet.log")
        with open(log, "w") as f:
            f.write('192.0.2.1 - - [04/Mar/2024:10:00:00 +0000] "GET / HTTP/1.1" 404 153 "-" "curl/7.88.1"\n')
        picture = os.path.join(self.folder, "quiet.png")
        done = report("--plot", picture, log)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(png_size(picture), (900, 480))

    def test_a_picture_that_cannot_be_written(self):
        picture = os.path.join(self.folder, "missing", "adoption.png")
        done = report("--plot", picture, *self.logs)
        self.assertEqual(done.returncode, 1)
        self.assertTrue(done.stderr.startswith(lines.adoption_cannot_write(picture)), done.stderr)


# Run by the report's own interpreter (the one with python3-matplotlib): 90 days, every tenth
# without lines and one with lines but no install by the updater; prints the x tick labels
# (text and extent in pixels), the figure's size and, per line, the days that have no point.
NINETY_DAYS = """
import datetime, json, math, sys
sys.path.insert(0, sys.argv[1])
from korvix_publish import adoption, adoption_plot
days = []
for n in range(90):
    if n % 10 == 3:
        continue
    day = adoption.Day((datetime.date(2024, 1, 1) + datetime.timedelta(days=n)).isoformat())
    if n != 57:
        day.installs["4.8"] = {("192.0.2.1", 1)}
        if n > 40:
            day.installs["4.9"] = {("192.0.2.2", 1)}
    else:
        day.installs["other"] = {("192.0.2.3", 1)}
    days.append(day)
figure = adoption_plot.figure(days)
figure.canvas.draw()
renderer = figure.canvas.get_renderer()
axes = figure.axes[0]
labels = [(t.get_text(), tuple(t.get_window_extent(renderer).extents)) for t in axes.get_xticklabels() if t.get_text()]
gaps = {line.get_label(): [i for i, y in enumerate(line.get_ydata()) if math.isnan(y)] for line in axes.lines}
print(json.dumps({"labels": labels, "size": list(figure.bbox.size), "gaps": gaps, "points": len(axes.lines[0].get_xdata())}))
"""


def logged(address, when, request, status, sent, user_agent):
    return f'{address} - - [{when}] "{request}" {status} {sent} "-" "{user_agent}"\n'


def manifest(address, version, when="04/Mar/2024:10:00:00 +0000", status=200):
    return logged(address, when, "GET /updates/linux-version.txt HTTP/1.1", status, 75, synthetic_log.agent(version))


def answer(address, status, sent, digest="48" * 32, when="04/Mar/2024:10:00:00 +0000"):
    return logged(address, when, f"GET /updates/Korvix.lin?sha256={digest} HTTP/1.1", status, sent,
                  synthetic_log.agent("4.7"))


def members(*texts):
    """A gzip file of one member per text."""
    return b"".join(gzip.compress(t.encode(), mtime=0) for t in texts)


ONE_DAY = lines.adoption_title("2024-03-04", "2024-03-04", 1, 1, 1)
DIGEST = "48" * 32

# (case, {file name: contents}, options, expected standard output)
CASES = [
    ("local times are counted on their UTC day",
     {"access.log": manifest("192.0.2.1", "4.8", when="03/Mar/2024:20:30:00 -0700")},
     [], [ONE_DAY] + day("2024-03-04", [("4.8", 1, "100.0%")], ("4.8", "100.0%", 1))),
    ("versions ordered like sort -V, newest first",
     {"access.log": manifest("192.0.2.1", "4.9") + manifest("192.0.2.2", "4.10") + manifest("192.0.2.3", "4.10.1")
      + manifest("192.0.2.4", "4.10", status=304)},
     [], [ONE_DAY] + day("2024-03-04", [("4.10.1", 1, "25.0%"), ("4.10", 2, "50.0%"), ("4.9", 1, "25.0%")],
                         ("4.10.1", "25.0%", 4))),
    ("--newest names the version measured against",
     {"access.log": manifest("192.0.2.1", "4.8") + manifest("192.0.2.2", "4.9-rc1") + manifest("192.0.2.3", "4.8")},
     ["--newest", "4.8"], [ONE_DAY] + day("2024-03-04", [("4.9-rc1", 1, "33.3%"), ("4.8", 2, "66.7%")],
                                          ("4.8", "66.7%", 3))),
    ("a size given with --build-size: a full answer short of it is not completed",
     {"access.log": answer("192.0.2.1", 200, 50000) + answer("192.0.2.2", 206, 20000)},
     ["--build-size", f"{DIGEST.upper()}=70000"],
     [ONE_DAY] + day("2024-03-04", [], full=(1, 0, 50000), ranges=(1, 0, 20000))
     + ["", ADOPTION_BUILDS, adoption_build(f"/updates/Korvix.lin?sha256={DIGEST}", 70000, given=True)]),
    ("a resumed download is completed when the client's bytes reach the size",
     {"access.log": answer("192.0.2.1", 200, 70000) + answer("192.0.2.2", 200, 30000)
      + answer("192.0.2.2", 206, 40000) + answer("192.0.2.3", 206, 40000)},
     ["--build-size", f"{DIGEST}=70000"], [ONE_DAY] + day("2024-03-04", [], full=(2, 1, 100000), ranges=(2, 1, 80000))
     + ["", ADOPTION_BUILDS, adoption_build(f"/updates/Korvix.lin?sha256={DIGEST}", 70000, given=True)]),
    ("without a size, a download is never completed: the largest answer may be cut short too",
     {"access.log": answer("192.0.2.1", 200, 30000) + answer("192.0.2.2", 200, 30000)},
     [], [ONE_DAY] + day("2024-03-04", [], full=(2, 0, 60000))
     + ["", ADOPTION_BUILDS, lines.adoption_unknown_size(f"/updates/Korvix.lin?sha256={DIGEST}")]),
    ("a build only asked for in ranges has no size",
     {"access.log": answer("192.0.2.1", 206, 5000) + answer("192.0.2.1", 206, 7000)},
     [], [ONE_DAY] + day("2024-03-04", [], ranges=(1, 0, 12000))
     + ["", ADOPTION_BUILDS, lines.adoption_unknown_size(f"/updates/Korvix.lin?sha256={DIGEST}")]),
    ("a compressed log cut short counts up to the cut",
     {"access.log.1.gz": members(manifest("192.0.2.1", "4.8") + manifest("192.0.2.2", "4.8"),
                                 manifest("192.0.2.3", "4.8"))[:-30]},
     [], [ONE_DAY] + day("2024-03-04", [("4.8", 2, "100.0%")], ("4.8", "100.0%", 2))
     + ["", lines.adoption_damaged("access.log.1.gz", 2)]),
    ("a damaged compressed log counts up to the damage",
     {"access.log.1.gz": members(manifest("192.0.2.1", "4.8")) + b"\x1f\x00" + members(manifest("192.0.2.3", "4.8"))[2:]},
     [], [ONE_DAY] + day("2024-03-04", [("4.8", 1, "100.0%")], ("4.8", "100.0%", 1))
     + ["", lines.adoption_damaged("access.log.1.gz", 1)]),
    ("a log of nothing",
     {"access.log": ""}, [], [lines.ADOPTION_EMPTY]),
    ("a log of no log lines, more than the few places shown",
     {"access.log": "junk\n" * 7}, [],
     [lines.ADOPTION_EMPTY, "", lines.adoption_malformed(7, [("access.log", n) for n in range(1, 6)], more=2)]),
    ("requests that are not counted: other methods, paths and statuses",
     {"access.log": logged("192.0.2.1", "04/Mar/2024:10:00:00 +0000", "HEAD /updates/linux-version.txt HTTP/1.1",
                           200, 0, synthetic_log.agent("4.8"))
      + logged("192.0.2.1", "04/Mar/2024:10:00:00 +0000", "GET /updates/linux-version.txt HTTP/1.1", 404, 153,
               synthetic_log.agent("4.8"))
      + logged("192.0.2.1", "04/Mar/2024:10:00:00 +0000", "GET /updates/Korvix.lin.zsync HTTP/1.1", 200, 880,
               synthetic_log.agent("4.8"))
      + logged("192.0.2.1", "04/Mar/2024:10:00:00 +0000", r"\x16\x03\x01\x02\x00\x01\x00\x01\xFC\x03\x03", 400, 157,
               "-")
      + logged("192.0.2.1", "04/Mar/2024:10:00:00 +0000", "GET /updates/Korvix.lin HTTP/1.1", 416, 0,
               synthetic_log.agent("4.8"))},
     [], [ONE_DAY] + day("2024-03-04", [])),
    ("the machine and the updater's version do not matter; the form does",
     {"access.log": manifest("192.0.2.1", "4.8")
      + logged("192.0.2.2", "04/Mar/2024:10:00:00 +0000", "GET /updates/linux-version.txt HTTP/1.1", 200, 75,
               "korvix_updater/1.2.0 Korvix/4.8 (Linux aarch64)")
      + logged("192.0.2.3", "04/Mar/2024:10:00:00 +0000", "GET /updates/linux-version.txt HTTP/1.1", 200, 75,
               "korvix_updater/1.2.0 Korvix/4.8 (Linux aarch64; id=1234)")
      + logged("192.0.2.4", "04/Mar/2024:10:00:00 +0000", "GET /updates/linux-version.txt HTTP/1.1", 200, 75,
               "Korvix/4.8 (Linux x86_64)")
      + logged("192.0.2.5", "04/Mar/2024:10:00:00 +0000", "GET /updates/linux-version.txt HTTP/1.1", 200, 75,
               "korvix_updater/1.1.0 Korvix/4.8 4.9 (Linux x86_64)")},
     [], [ONE_DAY] + day("2024-03-04", [("4.8", 2, "100.0%")], ("4.8", "100.0%", 2), other=3)),
    ("a candidate updater's qualifying run is no install, of the updater or other",
     {"access.log": manifest("192.0.2.1", "4.8")
      + logged("192.0.2.1", "04/Mar/2024:10:00:01 +0000", "GET /updates/linux-version.txt HTTP/1.1", 200, 75,
               "korvix_updater/2.0.0 Korvix/4.8 (Linux x86_64; qualifying)")
      + logged("192.0.2.2", "04/Mar/2024:10:00:00 +0000", "GET /updates/linux-version.txt HTTP/1.1", 304, 0,
               "korvix_updater/2.0.0 Korvix/4.9 (Linux aarch64; qualifying)")},
     [], [ONE_DAY] + day("2024-03-04", [("4.8", 1, "100.0%")], ("4.8", "100.0%", 1))),
]


def many(version, count, first=1):
    """The manifest requests of `count` installs on `version`, from addresses of their own."""
    return "".join(manifest(f"10.0.{n // 250}.{n % 250}", version) for n in range(first, first + count))


QUALIFYING = "korvix_updater/2.0.0 Korvix/4.8 (Linux x86_64; qualifying)"
OLD = "47" * 32
PATCH_FILE = f"{OLD}-{DIGEST}.kxpatch"


def fetched(address, target, status, sent, version="4.7", day_of_march=4):
    return logged(address, f"{day_of_march:02}/Mar/2024:10:00:00 +0000", f"GET /updates/{target} HTTP/1.1", status,
                  sent, synthetic_log.agent(version))


# An updates folder: 4.8 live (its build 70000 bytes, compressed 30000, a patch from 4.7 of
# 4000), 4.7 in the store.
FOLDER = {"updates/linux-version.txt": f"4.8|{DIGEST}\n", "updates/Korvix.lin": bytes(70000),
          "updates/Korvix.lin.xz": bytes(30000), f"updates/builds/{DIGEST}": bytes(70000),
          f"updates/builds/{OLD}": bytes(60000), f"updates/patches/{PATCH_FILE}": bytes(4000)}
CASES += [
    ("one forged version among many installs is not the newest",
     {"access.log": many("4.8", 150) + manifest("192.0.2.9", "99999999")}, [],
     [ONE_DAY] + day("2024-03-04", [("99999999", 1, "0.7%"), ("4.8", 150, "99.3%")], ("4.8", "99.3%", 151))),
    ("a version run by 1 % of the installs is the newest",
     {"access.log": many("4.8", 99) + manifest("192.0.2.9", "4.9")}, [],
     [ONE_DAY] + day("2024-03-04", [("4.9", 1, "1.0%"), ("4.8", 99, "99.0%")], ("4.9", "1.0%", 100))),
    ("a qualifying run is no install, and its signature fetch is not counted",
     {"access.log": manifest("192.0.2.1", "4.7")
      + logged("192.0.2.1", "04/Mar/2024:10:00:00 +0000", "GET /updates/linux-version.txt HTTP/1.1", 200, 75,
               QUALIFYING)
      + logged("192.0.2.1", "04/Mar/2024:10:00:00 +0000", "GET /updates/linux-version.txt.minisig HTTP/1.1", 200,
               310, QUALIFYING)},
     [], [ONE_DAY] + day("2024-03-04", [("4.7", 1, "100.0%")], ("4.7", "100.0%", 1))),
    ("the folder names the newest version and the sizes of the build, its compressed file and a patch",
     {**FOLDER, "access.log": many("4.9", 3) + manifest("192.0.2.1", "4.7")
      + fetched("192.0.2.1", f"Korvix.lin?sha256={DIGEST}", 200, 70000)
      + fetched("192.0.2.2", f"Korvix.lin?sha256={DIGEST}", 200, 69999)
      + fetched("192.0.2.3", f"Korvix.lin.xz?sha256={DIGEST}", 200, 30000)
      + fetched("192.0.2.4", f"Korvix.lin.xz?sha256={DIGEST}", 206, 10000)
      + fetched("192.0.2.5", f"patches/{PATCH_FILE}", 200, 4000)
      + fetched("192.0.2.6", f"patches/{PATCH_FILE}", 200, 3999)
      + fetched("192.0.2.7", f"Korvix.lin?sha256={OLD}", 200, 60000)},
     ["--updates-folder", "{folder}/updates"],
     [ONE_DAY] + day("2024-03-04", [("4.9", 3, "75.0%"), ("4.7", 1, "25.0%")], ("4.8", "0.0%", 4),
                     full=(3, 2, 199999), compressed=(2, 1, 40000), patches=(2, 1, 7999))
     + ["", ADOPTION_BUILDS, adoption_build(f"/updates/Korvix.lin.xz?sha256={DIGEST}", 30000),
        adoption_build(f"/updates/Korvix.lin?sha256={OLD}", 60000),
        adoption_build(f"/updates/Korvix.lin?sha256={DIGEST}", 70000),
        adoption_build(f"/updates/patches/{PATCH_FILE}", 4000)]),
    ("a size given with --build-size counts over the folder's",
     {**FOLDER, "access.log": fetched("192.0.2.1", f"Korvix.lin?sha256={DIGEST}", 200, 70000)},
     ["--updates-folder", "{folder}/updates", "--build-size", f"{DIGEST}=80000"],
     [ONE_DAY] + day("2024-03-04", [], full=(1, 0, 70000))
     + ["", ADOPTION_BUILDS, adoption_build(f"/updates/Korvix.lin?sha256={DIGEST}", 80000, given=True)]),
    ("a compressed download resumed the next day is completed that day",
     {**FOLDER, "access.log": fetched("192.0.2.1", f"Korvix.lin.xz?sha256={DIGEST}", 200, 12000)
      + fetched("192.0.2.1", f"Korvix.lin.xz?sha256={DIGEST}", 206, 18000, day_of_march=5)},
     ["--updates-folder", "{folder}/updates"],
     [lines.adoption_title("2024-03-04", "2024-03-05", 2, 2, 1)]
     + day("2024-03-04", [], compressed=(1, 0, 12000)) + day("2024-03-05", [], compressed=(1, 1, 18000))
     + ["", ADOPTION_BUILDS, adoption_build(f"/updates/Korvix.lin.xz?sha256={DIGEST}", 30000)]),
]


class RulesTest(unittest.TestCase):
    def test_cases(self):
        for case, files, options, expected in CASES:
            with self.subTest(case), tempfile.TemporaryDirectory(prefix="adoption-") as folder:
                for name, data in files.items():
                    os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
                    with open(os.path.join(folder, name), "wb") as f:
                        f.write(data.encode() if isinstance(data, str) else data)
                logs = [os.path.join(folder, name) for name in files if not name.startswith("updates/")]
                done = report(*(o.replace("{folder}", folder) for o in options), *logs)
                self.assertEqual(done.stdout.splitlines(), expected, done.stderr)
                self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_a_log_that_cannot_be_read(self):
        with tempfile.TemporaryDirectory(prefix="adoption-") as folder:
            missing = os.path.join(folder, "access.log")
            done = report(missing)
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertEqual(done.stderr.splitlines(), [lines.adoption_unreadable(missing, "No such file or directory")])

    def test_a_folder_without_a_manifest(self):
        with tempfile.TemporaryDirectory(prefix="adoption-") as folder:
            log = os.path.join(folder, "access.log")
            with open(log, "w") as f:
                f.write(manifest("192.0.2.1", "4.8"))
            done = report("--updates-folder", folder, log)
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertEqual(done.stderr.splitlines(), [lines.adoption_unreadable_folder(
            os.path.join(folder, "linux-version.txt"), "No such file or directory")])

    def test_wrong_arguments(self):
        for arguments in (["--days", "0", "x"], ["--days", "two", "x"], ["--build-size", "70000", "x"],
                          ["--build-size", "abc=70000", "x"], []):
            with self.subTest(arguments):
                done = report(*arguments)
                self.assertEqual((done.returncode, done.stdout), (2, ""))
                self.assertTrue(done.stderr.startswith("usage: adoption-report"), done.stderr)


# A month of a fleet's log: a million lines, most of them ranges asked for by delta updates.
MONTH_DAYS, MONTH_INSTALLS, MONTH_LINES = 30, 3000, 1_000_000
MEMORY_BOUND = 100 << 20


def write_a_month(path):
    """Writes MONTH_LINES lines: each day, every install's manifest and signature requests, then
    a third of them asking for ranges of the build until the day's share of lines is reached."""
    per_day = MONTH_LINES // MONTH_DAYS
    ranges = per_day - 2 * MONTH_INSTALLS
    with open(path, "w") as f:
        for d in range(MONTH_DAYS):
            when = f"{d + 1:02}/Apr/2024:10:00:00 +0000"
            out = []
            for n in range(MONTH_INSTALLS):
                address, agent = f"10.{n // 65536}.{n // 256 % 256}.{n % 256}", synthetic_log.agent("4.8")
                out.append(logged(address, when, "GET /updates/linux-version.txt HTTP/1.1", 200, 75, agent))
                out.append(logged(address, when, "GET /updates/linux-version.txt.minisig HTTP/1.1", 200, 310, agent))
            for n in range(ranges):
                client = n % (MONTH_INSTALLS // 3)
                out.append(logged(f"10.0.{client // 256}.{client % 256}", when,
                                  f"GET /updates/Korvix.lin?sha256={DIGEST} HTTP/1.1", 206, 4096, synthetic_log.agent("4.8")))
            f.write("".join(out))


class MemoryTest(unittest.TestCase):
    def test_a_million_lines_in_bounded_memory(self):
        with tempfile.TemporaryDirectory(prefix="adoption-") as folder:
            log = os.path.join(folder, "access.log")
            write_a_month(log)
            # The report's largest resident size, read by a parent of its own.
            measure = ("import resource, subprocess, sys; done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL); "
                       "print(done.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024)")
            done = subprocess.run([sys.executable, "-c", measure, TOOL, "--build-size", f"{DIGEST}=70000", log],
                                  capture_output=True, text=True, timeout=600)
        status, peak = map(int, done.stdout.split())
        print(f"adoption-report on {MONTH_LINES} lines ({MONTH_DAYS} days of {MONTH_INSTALLS} installs): "
              f"{peak / (1 << 20):.1f} MB resident at most", file=sys.stderr)
        self.assertEqual(status, 0, done.stderr)
        self.assertLess(peak, MEMORY_BOUND)


if __name__ == "__main__":
    unittest.main()
