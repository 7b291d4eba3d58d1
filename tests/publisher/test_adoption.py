"""The adoption report on logs written here: the synthetic rollout (four days, a compressed and a
rotated file, hostile User-Agents, lines that are not log lines), a table of smaller logs for
each rule, its refusals, and the picture."""
import gzip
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


def day(date, versions, newest=None, other=0, full=(0, 0), ranges=(0, 0), signatures=0):
    """A day's block as the report prints it: versions are (version, installs, share) newest
    first, newest is (version, share, installs) or None when the updater made no install."""
    block = ["", date, lines.ADOPTION_VERSIONS] + [lines.adoption_version(*v) for v in versions]
    if other:
        block.append(lines.adoption_version("other", other))
    block.append(adoption_newest(*newest) if newest else lines.ADOPTION_NO_INSTALLS)
    return block + [lines.ADOPTION_DOWNLOADS, adoption_downloads("full", *full), adoption_downloads("range", *ranges),
                    adoption_signatures(signatures)]


def build(version):
    return f"/updates/Korvix.lin?sha256={synthetic_log.DIGEST[version]}"


def png_size(path):
    """(width, height) of a PNG file, or an assertion when it is not one."""
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == PNG_MAGIC and head[12:16] == b"IHDR", head
    return struct.unpack(">II", head[16:24])


LAST_TWO_DAYS = (
    day("2024-03-06", [("4.8", 4, "66.7%"), ("4.7", 1, "16.7%"), ("4.6", 1, "16.7%")], ("4.8", "66.7%", 6), other=3,
        full=(1, 1), ranges=(1, 1), signatures=6)
    + day("2024-03-07", [("4.10", 1, "14.3%"), ("4.8", 6, "85.7%")], ("4.10", "14.3%", 7), full=(2, 2), ranges=(1, 0),
          signatures=7))
MALFORMED = lines.adoption_malformed(4, [("access.log", 10), ("access.log", 19), ("access.log.2.gz", 21),
                                         ("access.log.3.gz", 3)])


class SyntheticRolloutTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="adoption-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.logs = synthetic_log.write(self.folder)

    def test_every_day(self):
        done = report(*self.logs)
        expected = ([lines.adoption_title("2024-03-04", "2024-03-07", 4, 4, 4)]
                    + day("2024-03-04", [("4.7", 2, "50.0%"), ("4.6", 2, "50.0%")], ("4.7", "50.0%", 4), other=2,
                          full=(2, 2), signatures=5)
                    + day("2024-03-05", [("4.8", 1, "16.7%"), ("4.7", 4, "66.7%"), ("4.6", 1, "16.7%")],
                          ("4.8", "16.7%", 6), other=3, full=(4, 2), ranges=(2, 1), signatures=6)
                    + LAST_TWO_DAYS
                    + ["", ADOPTION_BUILDS, adoption_build("/updates/Korvix.lin", 60000),
                       adoption_build(build("4.7"), 60000), adoption_build(build("4.8"), 70000),
                       adoption_build(build("4.10"), 90000)]
                    + ["", MALFORMED])
        self.assertEqual(done.stdout.splitlines(), expected, done.stderr)
        self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_the_last_days_as_the_guide_shows_them(self):
        done = report("--days", "2", *self.logs)
        expected = ([lines.adoption_title("2024-03-06", "2024-03-07", 2, 4, 4)] + LAST_TWO_DAYS
                    + ["", ADOPTION_BUILDS, adoption_build(build("4.8"), 70000), adoption_build(build("4.10"), 90000)]
                    + ["", MALFORMED])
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
     [ONE_DAY] + day("2024-03-04", [], full=(1, 0), ranges=(1, 0))
     + ["", ADOPTION_BUILDS, adoption_build(f"/updates/Korvix.lin?sha256={DIGEST}", 70000, given=True)]),
    ("a resumed download is completed when the client's bytes reach the size",
     {"access.log": answer("192.0.2.1", 200, 70000) + answer("192.0.2.2", 200, 30000)
      + answer("192.0.2.2", 206, 40000) + answer("192.0.2.3", 206, 40000)},
     [], [ONE_DAY] + day("2024-03-04", [], full=(2, 1), ranges=(2, 1))
     + ["", ADOPTION_BUILDS, adoption_build(f"/updates/Korvix.lin?sha256={DIGEST}", 70000)]),
    ("a build only asked for in ranges has no size",
     {"access.log": answer("192.0.2.1", 206, 5000) + answer("192.0.2.1", 206, 7000)},
     [], [ONE_DAY] + day("2024-03-04", [], ranges=(1, 0))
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


class RulesTest(unittest.TestCase):
    def test_cases(self):
        for case, files, options, expected in CASES:
            with self.subTest(case), tempfile.TemporaryDirectory(prefix="adoption-") as folder:
                for name, data in files.items():
                    with open(os.path.join(folder, name), "wb") as f:
                        f.write(data.encode() if isinstance(data, str) else data)
                done = report(*options, *(os.path.join(folder, name) for name in files))
                self.assertEqual(done.stdout.splitlines(), expected, done.stderr)
                self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_a_log_that_cannot_be_read(self):
        with tempfile.TemporaryDirectory(prefix="adoption-") as folder:
            missing = os.path.join(folder, "access.log")
            done = report(missing)
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertEqual(done.stderr.splitlines(), [lines.adoption_unreadable(missing, "No such file or directory")])

    def test_wrong_arguments(self):
        for arguments in (["--days", "0", "x"], ["--days", "two", "x"], ["--build-size", "70000", "x"],
                          ["--build-size", "abc=70000", "x"], []):
            with self.subTest(arguments):
                done = report(*arguments)
                self.assertEqual((done.returncode, done.stdout), (2, ""))
                self.assertTrue(done.stderr.startswith("usage: adoption-report"), done.stderr)


if __name__ == "__main__":
    unittest.main()
