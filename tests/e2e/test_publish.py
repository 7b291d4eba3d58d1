"""The publishing tool: what it refuses, the mistakes it catches before anything goes live (the
clocks that would strand clients among them), paths of any name, its check of the live server,
the updater build it publishes beside the application's (made at test time: small ELF programs
carrying the updater's version note, or not), and that clients stage what it publishes (through
the test server and through the nginx server block of the first-release guide)."""
import base64
import collections
import email.utils
import glob
import hashlib
import http.client
import lzma
import os
import random
import re
import shutil
import signal
import ssl
import stat
import struct
import subprocess
import tempfile
import time
import unittest

import lines
import server as srv
from daemons import find, start_nginx, stop_nginx, write_nginx_config
from harness import PKI, PORT, SIGNED_UPDATER, UpdaterTest, sha256
from lines import FINAL_LINE, updated
from signing import comment, sign

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PUBLISH = os.path.join(TOP, "publisher", "publish-build")
LAUNCHER = os.path.join(TOP, "scripts", "publish-build")  # the name the guides showed first
SIGNED_FIELDS = os.path.join(TOP, "src", "update", "trust", "signed_fields.tsv")
GUIDE = os.path.join(TOP, "docs", "first-release.md")
KEYS = os.environ.get("KORVIX_TEST_KEYS", "")
CMAKE = os.environ.get("KORVIX_CMAKE", "cmake")
ROLLOUT = ("rollout_start", "rollout_duration", "rollout_max")
# The fields of the compressed build and the patches, which a publication without them leaves out.
CHEAPER_WAYS = ("xz_size", "patches")
FAKETIME = next(iter(sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1")
                            + glob.glob("/usr/lib/faketime/libfaketime.so.1"))), "")


def key(name, kind="key"):
    return os.path.join(KEYS, f"{name}.{kind}")


def key_id(name):
    """The key id of a test key pair as the updater prints it: the eight bytes after the two of
    the algorithm, most significant first, all 16 hexadecimal digits. (The comment line that
    minisign -G writes drops leading zeros, so it is not used.)"""
    with open(key(name, "pub")) as f:
        f.readline()
        return base64.b64decode(f.readline().strip())[2:10][::-1].hex().upper()


def fields_in_comment(signature):
    """The fields of a signature file's trusted comment (unverified): name -> value."""
    line = next(line for line in signature.decode().splitlines() if line.startswith("trusted comment: "))
    return dict(word.split(":", 1) for word in line[len("trusted comment: "):].split() if ":" in word)


def signed_field_names():
    """The names in the table of signed fields, in its order."""
    with open(SIGNED_FIELDS) as f:
        return [line.split("\t")[0] for line in f if line.strip() and not line.startswith("#")]


def served_with_date(path, date):
    """The file at `path` as it is when asked for, with `date` as the response's Date."""
    def handler(conn, request):
        with open(path, "rb") as f:
            srv.reply(200, f.read(), headers=[("Date", date)])(conn, request)
    return handler


def snapshot(folder):
    """Every file in `folder` and below (temporary ones, the store, the history included), with
    its bytes and mode."""
    result = {}
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                result[os.path.relpath(path, folder)] = (f.read(), os.stat(path).st_mode)
    return result


def served(folder):
    """The names clients ask for that the folder holds: what is neither the store, nor the
    publisher's own (dot files: its history, journal, temporary files)."""
    return sorted(name for name in os.listdir(folder) if not name.startswith(".") and name not in ("builds", "patches", "signatures"))


def store(folder):
    """builds/ of the folder: name -> bytes."""
    where = os.path.join(folder, "builds")
    names = sorted(os.listdir(where)) if os.path.isdir(where) else []
    return {name: open(os.path.join(where, name), "rb").read() for name in names}


def publish_tool(version, build, folder, *options, env=None, stdin=None, cwd=None):
    return subprocess.run([PUBLISH, *options, version, build, folder], capture_output=True, text=True, timeout=60,
                          env=env, input=stdin, cwd=cwd)


def resign_tool(folder, *options):
    return subprocess.run([PUBLISH, "--resign", key("first"), "--public-key", key("first", "pub"), *options, folder],
                          capture_output=True, text=True, timeout=60)


UPDATER_FIELDS = ("updater_version", "updater_sha256", "updater_size")

# A program that carries the updater's version note as the updater's own build does: in the
# section .note.korvix, owner "korvix_updater" with its NUL byte, type 1, the version with its NUL
# byte as descriptor, each padded to 4-byte words; and with KEY_IDS, the note of type 2 that lists
# the key ids of the keys it trusts.
VERSION_NOTE_PROGRAM = r"""
#include <stdint.h>
#define OWNER "korvix_updater"
#define WORDS(n) (((n) + 3) / 4 * 4)
struct note {
  uint32_t owner_size, descriptor_size, type;
  char owner[WORDS(sizeof OWNER)];
  char descriptor[WORDS(sizeof VERSION)];
};
__attribute__((used, section(".note.korvix"), aligned(4)))
static const struct note version_note = {sizeof OWNER, sizeof VERSION, 1, OWNER, VERSION};
#ifdef KEY_IDS
struct keys_note {
  uint32_t owner_size, descriptor_size, type;
  char owner[WORDS(sizeof OWNER)];
  char descriptor[WORDS(sizeof KEY_IDS)];
};
__attribute__((used, section(".note.korvix"), aligned(4)))
static const struct keys_note keys_note = {sizeof OWNER, sizeof KEY_IDS, 2, OWNER, KEY_IDS};
#endif
#ifdef AGAIN
__attribute__((used)) static const char again[] = "another build of the same version";
#endif
int main(void) { return 0; }
"""


def _made_updater_builds():
    """name -> path of small files made once for the module: updater builds of versions 2.0.0,
    3.0.0 and 2.0.0 stripped that trust the keys "first" and "second", and what is refused as one
    (a script, a library carrying the note, an executable cut short, one without the note, one
    whose version has a blank, one without keys, one that trusts only the key "other", another
    build of 2.0.0)."""
    folder = tempfile.mkdtemp(prefix="updater-builds-")
    unittest.addModuleCleanup(shutil.rmtree, folder, ignore_errors=True)
    source = os.path.join(folder, "note.c")
    with open(source, "w") as f:
        f.write(VERSION_NOTE_PROGRAM)
    plain = os.path.join(folder, "plain.c")
    with open(plain, "w") as f:
        f.write("int main(void) { return 0; }\n")
    paths = {name: os.path.join(folder, name) for name in
             ("v2", "v3", "stripped", "library", "cut short", "no note", "blank", "script", "no keys", "other key",
              "v2 again")}
    trusted = f'-DKEY_IDS="{key_id("first")} {key_id("second")}"'

    def gcc(output, *arguments):
        subprocess.run(["gcc", "-O1", "-o", output, *arguments], check=True, capture_output=True, timeout=120)
    gcc(paths["v2"], '-DVERSION="2.0.0"', trusted, source)
    gcc(paths["v3"], '-DVERSION="3.0.0"', trusted, source)
    gcc(paths["v2 again"], '-DVERSION="2.0.0"', trusted, "-O2", "-DAGAIN", source)
    gcc(paths["library"], "-shared", "-fPIC", '-DVERSION="2.0.0"', trusted, source)
    gcc(paths["no note"], plain)
    gcc(paths["blank"], '-DVERSION="2.0 beta"', trusted, source)
    gcc(paths["no keys"], '-DVERSION="2.0.0"', source)
    gcc(paths["other key"], '-DVERSION="2.0.0"', f'-DKEY_IDS="{key_id("other")}"', source)
    subprocess.run(["strip", "-o", paths["stripped"], paths["v2"]], check=True, capture_output=True, timeout=60)
    with open(paths["v2"], "rb") as f, open(paths["cut short"], "wb") as out:
        out.write(f.read(40))
    with open(paths["script"], "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    for path in paths.values():
        os.chmod(path, 0o755)
    return paths


_UPDATER_BUILDS = {}


def updater_builds():
    if not _UPDATER_BUILDS:
        _UPDATER_BUILDS.update(_made_updater_builds())
    return _UPDATER_BUILDS


class PublishTest(UpdaterTest):
    def publication(self, data, name="www"):
        """An empty served folder that the web server (another user) can reach, and a build file
        holding `data`."""
        os.chmod(self.root, 0o755)
        www = os.path.join(self.root, name)
        os.makedirs(www)
        build = os.path.join(self.root, name + "-build")
        self.write(build, data)
        return www, build

    publish_tool = staticmethod(publish_tool)

    def test_refusals(self):
        www, build = self.publication(b"build")
        missing, nowhere = os.path.join(self.root, "missing"), os.path.join(self.root, "nowhere")
        cases = {
            "bar in the version": ("1|2", build, www, lines.VERSION_WITH_BAR),
            "line feed": ("1\n2", build, www, lines.VERSION_WITH_LINE_BREAK),
            "carriage return": ("1\r", build, www, lines.VERSION_WITH_LINE_BREAK),
            "empty version": ("", build, www, lines.VERSION_EMPTY),
            "blank around the version": (" 1.0", build, www, lines.VERSION_WITH_OUTER_BLANKS),
            "unreadable build": ("1.0", missing, www, lines.unreadable_build(missing)),
            "a blank inside the version": ("1.0 beta", build, www, lines.VERSION_NOT_PRINTABLE),
            "a control character in the version": ("1.0\x1b", build, www, lines.VERSION_NOT_PRINTABLE),
            "a version that is not UTF-8": ("1.0\udcff", build, www, lines.VERSION_NOT_UTF8),
            "missing folder": ("1.0", build, nowhere, lines.unwritable_folder(nowhere)),
        }
        for name, (version, path, folder, refusal) in cases.items():
            with self.subTest(name):
                done = self.publish_tool(version, path, folder)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(refusal, done.stderr.splitlines())
        self.assertEqual(os.listdir(www), [], "nothing is written when the tool refuses")

    def test_a_published_build_is_staged(self):
        data = os.urandom(123457)
        www, build = self.publication(data)
        done = self.publish_tool("5.1", build, www)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(served(www), ["Korvix.lin", "linux-version.txt"])
        self.assertEqual(store(www), {sha256(data): data})
        self.assertEqual(self.read(os.path.join(www, "linux-version.txt")), f"5.1|{sha256(data)}\n".encode())
        for name in ("linux-version.txt", "Korvix.lin"):
            self.server.routes[f"/updates/{name}"] = srv.serve_file(os.path.join(www, name))
        result = self.run_updater()
        self.assertEqual(result.lines[-2:], [updated("5.1"), FINAL_LINE], repr(result))
        self.assertEqual(self.read(self.path("final")), data)

    @unittest.skipUnless(os.environ.get("KORVIX_TEST_KEYS"), "KORVIX_TEST_KEYS is set by ctest")
    def test_a_signed_publication_verifies_with_minisign_and_can_be_signed_again(self):
        data = os.urandom(5000)
        www, build = self.publication(data)
        keys = os.environ["KORVIX_TEST_KEYS"]
        before = int(time.time())
        done = self.publish_tool("5.2", build, www, "--sign", os.path.join(keys, "first.key"),
                                 "--public-key", os.path.join(keys, "first.pub"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(served(www), ["Korvix.lin", "linux-version.txt", "linux-version.txt.minisig"])
        fields = self.verified_fields(www, keys)
        self.assertEqual({k: fields[k] for k in ("size", "version", "sha256", "file")},
                         {"size": "5000", "version": "5.2", "sha256": sha256(data), "file": "linux-version.txt"})
        # Every field of the table but the updater build's (none is published) and the rollout's
        # (no rollout), in its order and in minisign's form, then minisign's own.
        self.assertEqual(self.verified_comment(www, keys),
                         "\t".join(f"{name}:{fields[name]}" for name in signed_field_names()
                                    if name not in UPDATER_FIELDS + ROLLOUT + CHEAPER_WAYS)
                         + "\tfile:linux-version.txt\thashed")
        self.assertLessEqual(before, int(fields["timestamp"]))
        self.assertEqual(int(fields["expires"]) - int(fields["timestamp"]), 7 * 86400, "seven days by default")

        # Signed again with a new time and expiry: the build stays as it was; the manifest keeps its
        # bytes and is written again a second later at least, so that its validator changes.
        published = {name: (self.read(os.path.join(www, name)), os.stat(os.path.join(www, name)).st_mtime_ns)
                     for name in ("Korvix.lin", "linux-version.txt")}
        time.sleep(1.1)
        again = subprocess.run([PUBLISH, "--resign", os.path.join(keys, "first.key"), "--public-key",
                                os.path.join(keys, "first.pub"), "--expires", "36h", www],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual((self.read(os.path.join(www, "Korvix.lin")), os.stat(os.path.join(www, "Korvix.lin")).st_mtime_ns),
                         published["Korvix.lin"])
        self.assertEqual(self.read(os.path.join(www, "linux-version.txt")), published["linux-version.txt"][0])
        self.assertGreaterEqual(os.stat(os.path.join(www, "linux-version.txt")).st_mtime_ns,
                                published["linux-version.txt"][1] + 10 ** 9)
        renewed = self.verified_fields(www, keys)
        self.assertGreater(int(renewed["timestamp"]), int(fields["timestamp"]))
        self.assertEqual(int(renewed["expires"]) - int(renewed["timestamp"]), 36 * 3600)
        self.assertEqual({k: renewed[k] for k in ("size", "version", "sha256")},
                         {k: fields[k] for k in ("size", "version", "sha256")})
        self.assertEqual(served(www), ["Korvix.lin", "linux-version.txt", "linux-version.txt.minisig"])

        # A key that cannot sign publishes nothing.
        empty = os.path.join(self.root, "empty")
        os.makedirs(empty)
        self.write(os.path.join(self.root, "bad.key"), b"not a key")
        refused = self.publish_tool("5.3", build, empty, "--sign", os.path.join(self.root, "bad.key"),
                                    "--public-key", os.path.join(keys, "first.pub"))
        self.assertNotEqual(refused.returncode, 0)
        self.assertEqual(os.listdir(empty), [])
        # A build that is not the one the manifest names is not signed again.
        self.write(os.path.join(www, "Korvix.lin"), b"changed")
        signature = self.read(os.path.join(www, "linux-version.txt.minisig"))
        refused = subprocess.run([PUBLISH, "--resign", os.path.join(keys, "first.key"), "--public-key",
                                  os.path.join(keys, "first.pub"), www],
                                 capture_output=True, text=True, timeout=30)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn(lines.not_the_named_build(www), refused.stderr.splitlines())
        self.assertEqual(self.read(os.path.join(www, "linux-version.txt.minisig")), signature)

    @staticmethod
    def verified_comment(www, keys, public_key=None):
        """The trusted comment of the published signature, once minisign -V verified it."""
        check = subprocess.run(["minisign", "-V", "-p", public_key or os.path.join(keys, "first.pub"), "-m",
                                os.path.join(www, "linux-version.txt")], capture_output=True, text=True, timeout=30)
        assert check.returncode == 0, check.stderr
        line = next(line for line in check.stdout.splitlines() if line.startswith("Trusted comment: "))
        return line[len("Trusted comment: "):]

    @classmethod
    def verified_fields(cls, www, keys, public_key=None):
        """The trusted comment's fields of the published signature, once minisign -V verified it."""
        return dict(word.split(":", 1) for word in cls.verified_comment(www, keys, public_key).split() if ":" in word)

    def test_a_publication_for_delta_updates_has_its_control_file(self):
        data = os.urandom(10000)
        www, build = self.publication(data)
        done = self.publish_tool("5.4", build, www, "--delta")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(served(www), ["Korvix.lin", "Korvix.lin.zsync", "linux-version.txt"])
        header = self.read(os.path.join(www, "Korvix.lin.zsync")).split(b"\n\n")[0].decode()
        self.assertIn(f"Length: {len(data)}", header.splitlines())
        self.assertIn("Filename: Korvix.lin", header.splitlines())
        self.assertIn("URL: Korvix.lin", header.splitlines())


    @unittest.skipUnless(KEYS and SIGNED_UPDATER, "KORVIX_TEST_KEYS and KORVIX_UPDATER_SIGNED are set by ctest")
    def test_staged_rollouts(self):
        data = os.urandom(7000)
        www, build = self.publication(data)
        signing = ["--sign", key("first"), "--public-key", key("first", "pub")]
        resigning = ["--resign", key("first"), "--public-key", key("first", "pub")]
        # Refused, with nothing written: a cap that is not a whole percentage, a ramp that is not a
        # duration, rollout fields without a signature, a new ramp on re-signing.
        cases = {
            "a fraction": (["--rollout-max", "0.3", *signing], lines.rollout_max_refused("0.3")),
            "past 100": (["--rollout-max", "101", *signing], lines.rollout_max_refused("101")),
            "negative": (["--rollout-max", "-5", *signing], lines.rollout_max_refused("-5")),
            "a blank before %": (["--rollout-max", "30 %", *signing], lines.rollout_max_refused("30 %")),
            "a word": (["--rollout-max", "half", *signing], lines.rollout_max_refused("half")),
            "empty": (["--rollout-max", "", *signing], lines.rollout_max_refused("")),
            "a ramp of nothing": (["--rollout", "0", *signing], lines.rollout_duration_refused("0")),
            "a ramp in days and a half": (["--rollout", "1.5d", *signing], lines.rollout_duration_refused("1.5d")),
            "a ramp unsigned": (["--rollout", "1d"], lines.ROLLOUT_NEEDS_SIGN),
            "a cap unsigned": (["--rollout-max", "30"], lines.ROLLOUT_NEEDS_SIGN),
        }
        for name, (options, refusal) in cases.items():
            with self.subTest(name):
                done = self.publish_tool("6.0", build, www, *options)
                self.assertEqual((done.returncode, done.stderr.splitlines()), (1, [refusal]))
                self.assertEqual(os.listdir(www), [])
        # A ramp: it starts at the signing time.
        done = self.publish_tool("6.0", build, www, *signing, "--rollout", "36h")
        self.assertEqual(done.returncode, 0, done.stderr)
        fields = self.verified_fields(www, KEYS)
        start = int(fields["timestamp"])
        self.assertEqual((int(fields["rollout_start"]), fields["rollout_duration"], "rollout_max" in fields),
                         (start, "129600", False))
        self.assertEqual(done.stdout.splitlines(), [lines.published("6.0", sha256(data), www, signed=True,
                                                                    rollout=lines.rollout_ramping(0, 100, start + 129600))])
        # Halted by re-signing with a cap of 0: the ramp is kept; a new ramp is refused.
        done = subprocess.run([PUBLISH, *resigning, "--rollout", "1d", www], capture_output=True, text=True, timeout=30)
        self.assertEqual((done.returncode, done.stderr.splitlines()), (1, [lines.RESIGN_KEEPS_RAMP]))
        done = subprocess.run([PUBLISH, *resigning, "--rollout-max", "0", www], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.rstrip("\n").endswith(", " + lines.ROLLOUT_HALTED), done.stdout)
        halted = self.verified_fields(www, KEYS)
        self.assertEqual({k: halted[k] for k in ROLLOUT}, {"rollout_start": str(start), "rollout_duration": "129600",
                                                          "rollout_max": "0"})
        # The daily re-signing keeps the halt; the clients see it.
        done = subprocess.run([PUBLISH, *resigning, www], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.verified_fields(www, KEYS)["rollout_max"], "0")
        self.use_updater(SIGNED_UPDATER)
        self.set_local_version("5.9\n")
        for name in ("linux-version.txt", "linux-version.txt.minisig", "Korvix.lin"):
            self.server.routes[f"/updates/{name}"] = srv.serve_file(os.path.join(www, name))
        result = self.run_updater()
        self.assertEqual(result.lines[-1], lines.rollout_halted("6.0"), repr(result))
        self.assertNotIn("/updates/Korvix.lin", self.server.paths_requested())
        # Resumed, the cap written "100%": the ramp goes on where it stands (a few seconds into 36 h).
        done = subprocess.run([PUBLISH, *resigning, "--rollout-max", "100%", www], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.verified_fields(www, KEYS)["rollout_max"], "100")
        result = self.run_updater()
        self.assertTrue(result.lines[-1].startswith(f"{lines.DOWNLOADING}6.0. {lines.ROLLOUT_LATER}0 % of installs take it "
                                                    "now, this machine from about "), repr(result))
        # A cap alone, "30" and "30%" alike.
        for text in ("30", "30%", "030"):
            with self.subTest(cap=text):
                folder, _ = self.publication(data, name=f"capped-{text.replace('%', 'p')}")
                done = self.publish_tool("6.1", build, folder, *signing, "--rollout-max", text)
                self.assertEqual(done.returncode, 0, done.stderr)
                capped = self.verified_fields(folder, KEYS)
                self.assertEqual({k: capped.get(k) for k in ROLLOUT},
                                 {"rollout_start": None, "rollout_duration": None, "rollout_max": "30"})
                self.assertEqual(done.stdout.splitlines(), [lines.published("6.1", sha256(data), folder, signed=True,
                                                                            rollout=lines.rollout_offered(30))])

    def test_help_shows_a_ramps_moments(self):
        done = subprocess.run([PUBLISH, "--rollout", "3d", "--rollout-max", "60", "--help"], capture_output=True,
                              text=True, timeout=30)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        shown = done.stdout.splitlines()
        self.assertIn("  --rollout DURATION      a staged rollout (needs --sign): the share of installs offered the",
                      shown)
        heading = next(number for number, line in enumerate(shown) if line.startswith("With --rollout 3d --rollout-max 60"))
        moments = [line.split() for line in shown[heading + 1:]]
        self.assertEqual(moments[0][0], "publishing")
        self.assertEqual([words[-2] for words in moments], ["0", "8.3", "16.6", "25", "33.3", "50", "60", "60"])
        self.assertEqual([words[1] for words in moments[1:]], ["6h", "12h", "18h", "1d", "36h", "2d", "3d"])

    def test_help(self):
        for tool in (PUBLISH, LAUNCHER):
            for option in ("--help", "-h"):
                with self.subTest(tool=tool, option=option):
                    done = subprocess.run([tool, option], capture_output=True, text=True, timeout=30)
                    self.assertEqual((done.returncode, done.stderr), (0, ""))
                    self.assertEqual(done.stdout.splitlines()[0], lines.PUBLISH_USAGE)

    @unittest.skipUnless(KEYS, "KORVIX_TEST_KEYS is set by ctest")
    def test_paths_of_any_name(self):
        """A build, an updates folder, a served root and keys whose names hold blanks, backslashes,
        line feeds or begin with a dash (given as they are, relative to the working folder): the
        manifest names the build's own digest, the signature verifies and vouches for it, the
        control file describes it, and the release can be signed again."""
        cases = {"a blank": "with blank", "a backslash": "back\\slash", "a line feed": "line\nfeed",
                 "a leading dash": "-dash", "all of them": "-a \\b\nc"}
        os.chmod(self.root, 0o755)
        for number, (name, odd) in enumerate(cases.items()):
            with self.subTest(name):
                case = os.path.join(self.root, f"odd{number}")
                folder = os.path.join(odd, odd)  # the served root, and the updates folder in it
                os.makedirs(os.path.join(case, folder))
                for up in (case, os.path.join(case, odd), os.path.join(case, folder)):
                    os.chmod(up, 0o755)
                data = os.urandom(20000)
                self.write(os.path.join(case, odd + ".build"), data)
                for kind in ("key", "pub"):
                    shutil.copy(key("first", kind), os.path.join(case, f"{odd}.{kind}"))
                signed = ["--sign", odd + ".key", "--public-key", odd + ".pub"]
                done = self.publish_tool("1.0", odd + ".build", folder, *signed, "--delta", "--root", odd, cwd=case)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertEqual(done.stdout, lines.published("1.0", sha256(data), folder, True, True) + "\n")
                www = os.path.join(case, folder)
                self.assertEqual(self.read(os.path.join(www, "linux-version.txt")), f"1.0|{sha256(data)}\n".encode())
                self.assertEqual(self.read(os.path.join(www, "Korvix.lin")), data)
                self.assertEqual(self.verified_fields(www, KEYS)["sha256"], sha256(data))
                header = self.read(os.path.join(www, "Korvix.lin.zsync")).split(b"\n\n")[0].decode().splitlines()
                self.assertIn(f"Length: {len(data)}", header)
                self.assertIn(f"SHA-1: {hashlib.sha1(data).hexdigest()}", header)

                # An updates folder named first, when it may begin with a dash, follows "--".
                again = subprocess.run([PUBLISH, "--resign", *signed[1:], "--", folder], capture_output=True,
                                       text=True, timeout=60, cwd=case)
                self.assertEqual((again.returncode, again.stderr), (0, ""))
                self.assertTrue(again.stdout.startswith(lines.resigned("1.0", sha256(data), folder)), again.stdout)
                self.assertEqual(self.verified_fields(www, KEYS)["sha256"], sha256(data))
                self.assertEqual(served(www), ["Korvix.lin", "Korvix.lin.zsync", "linux-version.txt",
                                                           "linux-version.txt.minisig"])

    @unittest.skipUnless(KEYS, "KORVIX_TEST_KEYS is set by ctest")
    def test_publishing_mistakes(self):
        """Each mistake against an earlier release: the exact refusal and the folder unchanged, or
        the exact outcome where the publication is allowed."""
        old, new = os.urandom(3000), os.urandom(3000)
        signed = ["--sign", key("first"), "--public-key", key("first", "pub")]
        clients_keys = ["--public-key", key("first", "pub"), "--public-key", key("second", "pub")]

        def modes(**folders):
            return lambda www: [os.chmod(os.path.join(www, *[".."] * up), mode) for up, mode in folders.values()]

        def linked_elsewhere(mode=0o755):
            """The updates folder moved out of the served root, a symbolic link to it in its place."""
            def change(www):
                elsewhere = os.path.join(os.path.dirname(os.path.dirname(www)), "elsewhere")
                os.rename(www, elsewhere)
                os.symlink(elsewhere, www)
                os.chmod(elsewhere, mode)
            return change
        # name: (earlier releases as (version, build, options), the publication as (version, build,
        # options), what it changes before, expected status, expected lines on standard error)
        cases = {
            "signed with a key the clients do not know": (
                [("1.0", old, signed)], ("2.0", new, ["--sign", key("other"), *clients_keys]), None, 1,
                [lines.wrong_key(key_id("other"), [key_id("first"), key_id("second")])]),
            "signed with the second of the clients' keys": (
                [("1.0", old, signed)], ("2.0", new, ["--sign", key("second"), *clients_keys]), None, 0, []),
            "--sign without the clients' public key": (
                [], ("1.0", new, ["--sign", key("first")]), None, 1, [lines.SIGN_NEEDS_PUBLIC_KEY]),
            "--public-key without --sign": (
                [("1.0", old, signed)], ("2.0", new, ["--public-key", key("first", "pub")]), None, 1,
                [lines.PUBLIC_KEY_NEEDS_SIGN]),
            "unsigned after a signed release": (
                [("1.0", old, signed)], ("2.0", new, []), None, 1, [lines.stale_signature("{www}")]),
            "the same version with another build": (
                [("1.0", old, [])], ("1.0", new, []), None, 1, [lines.same_version("1.0", sha256(old))]),
            "the same version with another build, forced": (
                [("1.0", old, [])], ("1.0", new, ["--force"]), None, 0, [lines.replaced_version("1.0", sha256(old))]),
            "the same version with the same build": ([("1.0", old, signed)], ("1.0", old, signed), None, 0, []),
            "an updates folder of mode 0700": (
                [], ("1.0", new, []), modes(updates=(0, 0o700)), 1, [lines.unreachable_folder("{www}", 0o700)]),
            "a folder above it of mode 0750": (
                [("1.0", old, [])], ("2.0", new, []), modes(above=(1, 0o750)), 1,
                [lines.unreachable_folder("{above}", 0o750)]),
            "a folder above the served root of mode 0700": (
                [("1.0", old, [])], ("2.0", new, ["--root", "{above}"]), modes(up=(2, 0o700)), 0, []),
            "an updates folder that is a symbolic link in the served root": (
                [("1.0", old, [])], ("2.0", new, ["--root", "{above}"]), linked_elsewhere(), 0, []),
            "a symbolic link in the served root to a folder of mode 0700": (
                [("1.0", old, [])], ("2.0", new, ["--root", "{above}"]), linked_elsewhere(0o700), 1,
                [lines.unreachable_folder("{elsewhere}", 0o700)]),
        }
        for number, (name, (earlier, (version, data, options), change, status, expected)) in enumerate(cases.items()):
            with self.subTest(name):
                case = os.path.join(self.root, f"case{number}")
                www = os.path.join(case, "srv", "updates")
                os.makedirs(www)
                os.chmod(case, 0o755)
                os.chmod(self.root, 0o755)
                build = os.path.join(case, "build")
                names = {"www": os.path.realpath(www), "above": os.path.realpath(os.path.join(case, "srv")),
                         "elsewhere": os.path.realpath(os.path.join(case, "elsewhere"))}
                for earlier_version, earlier_data, earlier_options in earlier:
                    self.write(build, earlier_data)
                    done = self.publish_tool(earlier_version, build, www, *earlier_options)
                    self.assertEqual(done.returncode, 0, done.stderr)
                if change:
                    change(www)
                before = snapshot(www)
                self.write(build, data)
                done = self.publish_tool(version, build, www, *[o.format(**names) for o in options])
                self.assertEqual(done.stderr.splitlines(), [e.format(**names) for e in expected])
                self.assertEqual(done.returncode, status, done.stderr)
                if status:
                    self.assertEqual(done.stdout, "")
                    self.assertEqual(snapshot(www), before, "a refused publication leaves the folder as it was")
                else:
                    self.assertEqual(done.stdout.splitlines(), [lines.published(version, sha256(data), www, "--sign" in options)])
                    self.assertEqual(self.read(os.path.join(www, "linux-version.txt")), f"{version}|{sha256(data)}\n".encode())
                    self.assertEqual([n for n in os.listdir(www) if n.startswith(".publish") and n != ".publish-history"], [])
                os.chmod(self.root, 0o755)
                for up in range(3):
                    os.chmod(os.path.join(www, *[".."] * up), 0o755)

    @unittest.skipUnless(KEYS, "KORVIX_TEST_KEYS is set by ctest")
    def test_clocks_that_would_strand_clients(self):
        """A signature published with a date ahead of this machine's clock (this clock set back
        since, or that one signed by a clock ahead), and with --check, this clock ahead of the live
        server's: refused before anything goes live, for a publication and a re-signing alike.
        A signature of this very second, and a clock within the tolerance, are no mistake."""
        old, new = os.urandom(3000), os.urandom(3000)
        signed = ["--sign", key("first"), "--public-key", key("first", "pub")]
        url = self.server.base_url
        env = dict(os.environ, CURL_CA_BUNDLE=os.path.join(PKI, "ca.pem"))
        hours = 3600
        # name: (the published signature's date from now, or None for the one publish-build made;
        #        the live server's clock from now, or None for no --check; re-signing?; expected
        #        status; expected lines on standard error, given the folder, the published date
        #        and the server's clock)
        cases = {
            "a signature published 20 hours ahead": (
                20 * hours, None, False, 1, lambda www, at, _: [lines.signature_ahead_of_clock(www, at)]),
            "re-signing after a signature 20 hours ahead": (
                20 * hours, None, True, 1, lambda www, at, _: [lines.signature_ahead_of_clock(www, at)]),
            "a signature of this very second": (0, None, False, 0, lambda *_: []),
            "re-signing a signature of this very second": (0, None, True, 0, lambda *_: []),
            "this clock a day ahead of the live server's": (
                None, -24 * hours, False, 1, lambda www, _, server: [lines.clock_ahead_of_server(url, server)]),
            "this clock a minute ahead of the live server's": (None, -60, False, 0, lambda *_: []),
        }
        for number, (name, (published, server, resigning, status, expected)) in enumerate(cases.items()):
            with self.subTest(name):
                self.server.reset()
                www, build = self.publication(old, f"clock{number}")
                done = self.publish_tool("1.0", build, www, *signed)
                self.assertEqual(done.returncode, 0, done.stderr)
                now = int(time.time())
                if published is not None:
                    manifest = self.read(os.path.join(www, "linux-version.txt"))
                    self.write(os.path.join(www, "linux-version.txt.minisig"),
                               sign(manifest, comment=comment(timestamp=now + published, expires=now + 40 * hours,
                                                              size=len(old), version="1.0", sha256=sha256(old))))
                check = []
                if server is not None:
                    date = email.utils.formatdate(now + server, usegmt=True)
                    for served in ("linux-version.txt", "linux-version.txt.minisig"):
                        self.server.routes[f"/updates/{served}"] = served_with_date(os.path.join(www, served), date)
                    check = ["--check", url]
                before = snapshot(www)
                if resigning:
                    done = subprocess.run([PUBLISH, "--resign", *signed[1:], www], capture_output=True, text=True,
                                          timeout=60)
                else:
                    self.write(build, new)
                    done = self.publish_tool("2.0", build, www, *signed, *check, env=env)
                self.assertEqual(done.stderr.splitlines(),
                                 expected(www, None if published is None else now + published,
                                          None if server is None else now + server))
                self.assertEqual(done.returncode, status)
                if status:
                    self.assertEqual(done.stdout, "")
                    self.assertEqual(snapshot(www), before, "a refused publication leaves the folder as it was")
                    continue
                fields = self.verified_fields(www, KEYS)
                if published is not None:
                    self.assertGreater(int(fields["timestamp"]), now + published, "later than the one published")
                if resigning:
                    self.assertTrue(done.stdout.startswith(lines.resigned("1.0", sha256(old), www)), done.stdout)
                else:
                    self.assertEqual(done.stdout.splitlines(), [lines.published("2.0", sha256(new), www, True)]
                                     + ([lines.live_match(url)] if check else []))

    @unittest.skipUnless(KEYS, "KORVIX_TEST_KEYS is set by ctest")
    def test_a_password_comes_from_standard_input(self):
        www, build = self.publication(os.urandom(2000))
        done = self.publish_tool("1.0", build, www, "--sign", key("protected"), "--public-key", key("protected", "pub"),
                                 stdin="secret\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("linux-version.txt.minisig", os.listdir(www))

    def test_a_relative_ca_bundle_is_refused_at_configure_time(self):
        cases = {"relative": ("pki/ca.pem", 1), "from the home folder": ("~/ca.pem", 1),
                 "absolute": (os.path.join(PKI or "/etc/ssl/certs", "ca.pem"), 0)}
        for name, (bundle, status) in cases.items():
            with self.subTest(name):
                folder = os.path.join(self.root, "configure-" + name.replace(" ", "-"))
                done = subprocess.run([CMAKE, "-S", TOP, "-B", folder, "-DKORVIX_BUILD_TESTS=OFF",
                                       "-DKORVIX_BASE_URL=https://updates.example.test/updates",
                                       f"-DKORVIX_CA_BUNDLE={bundle}"], capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, status, done.stderr)
                refusal = lines.relative_ca_bundle("korvix_settings_release", bundle)
                self.assertEqual(refusal in " ".join(done.stderr.split()), status == 1, done.stderr)
                shutil.rmtree(folder)

    @unittest.skipUnless(KEYS, "KORVIX_TEST_KEYS is set by ctest")
    def test_the_live_check(self):
        data = os.urandom(40000)
        www, build = self.publication(data)
        names = ("linux-version.txt", "linux-version.txt.minisig", "Korvix.lin.zsync", "Korvix.lin")
        # No build kept: random bytes make no patch worth publishing (test_the_live_check_of_patches).
        options = ["--sign", key("first"), "--public-key", key("first", "pub"), "--delta", "--keep-builds", "0"]
        self.assertEqual(self.publish_tool("0.9", build, www, *options).returncode, 0)
        earlier = {name: self.read(os.path.join(www, name)) for name in names}
        self.write(build, data[::-1])
        digest = sha256(data[::-1])
        url = self.server.base_url
        env = dict(os.environ, CURL_CA_BUNDLE=os.path.join(PKI, "ca.pem"))
        cases = {
            "matching": ({}, url, 0, []),
            "a stale manifest": ({"linux-version.txt": earlier["linux-version.txt"]}, url, 2,
                                 [lines.live_stale_manifest(url, f"0.9|{sha256(data)}", f"1.0|{digest}")]),
            "a stale signature and control file": (
                {n: earlier[n] for n in ("linux-version.txt.minisig", "Korvix.lin.zsync")}, url, 2,
                [lines.live_differs(url, "linux-version.txt.minisig"),
                 lines.live_differs(url, "Korvix.lin.zsync", f"?sha256={digest}")]),
            "a wrong path": ({}, url + "/old", 2,
                             [lines.live_status(url + "/old", n, 404, f"?sha256={digest}" if n.endswith("zsync") else "")
                              for n in names[:3]]),
        }
        for name, (stale, check_url, status, expected) in cases.items():
            with self.subTest(name):
                self.server.reset()
                for served in names:
                    self.server.routes[f"/updates/{served}"] = (srv.reply(200, stale[served]) if served in stale
                                                                else srv.serve_file(os.path.join(www, served)))
                done = self.publish_tool("1.0", build, www, *options, "--check", check_url, env=env)
                self.assertEqual(done.stderr.splitlines(), expected)
                self.assertEqual(done.returncode, status)
                self.assertEqual(done.stdout.splitlines(), [lines.published("1.0", digest, www, True, True)]
                                 + ([lines.live_match(url)] if status == 0 else []))


    @unittest.skipUnless(KEYS, "KORVIX_TEST_KEYS is set by ctest")
    def test_updater_files(self):
        """--updater with each kind of file: an updater build (stripped too) is published beside the
        build as korvix_updater and named in the signature by the version it embeds, its digest and
        its size, in the table's order; anything else is refused with one line, and the folder is
        left as it was."""
        builds = updater_builds()
        signed = ["--sign", key("first"), "--public-key", key("first", "pub")]
        missing = os.path.join(self.root, "missing")
        # name: (the options, the updater version then announced, or the refusal)
        cases = {
            "an updater build": (signed + ["--updater", builds["v2"]], "2.0.0"),
            "a stripped updater build": (signed + ["--updater", builds["stripped"]], "2.0.0"),
            "a shell script": (signed + ["--updater", builds["script"]], lines.updater_not_executable(builds["script"])),
            "a library carrying the note": (signed + ["--updater", builds["library"]],
                                            lines.updater_not_executable(builds["library"])),
            "an executable cut short": (signed + ["--updater", builds["cut short"]],
                                        lines.updater_header_cut_short(builds["cut short"])),
            "an executable without the note": (signed + ["--updater", builds["no note"]],
                                               lines.updater_without_version(builds["no note"])),
            "a version with a blank": (signed + ["--updater", builds["blank"]],
                                       lines.updater_version_not_one_word(builds["blank"], "2.0 beta")),
            "a file that cannot be read": (signed + ["--updater", missing], lines.unreadable_updater(missing)),
            "without --sign": (["--updater", builds["v2"]], lines.UPDATER_NEEDS_SIGN),
        }
        for number, (name, (options, outcome)) in enumerate(cases.items()):
            with self.subTest(name):
                data = os.urandom(4000)
                www, build = self.publication(data, f"updater{number}")
                done = self.publish_tool("1.0", build, www, *options)
                if outcome.startswith(lines.refusal("")):
                    self.assertEqual((done.returncode, done.stdout, done.stderr.splitlines()), (1, "", [outcome]))
                    self.assertEqual(os.listdir(www), [], "a refused publication leaves the folder as it was")
                    continue
                updater = self.read(options[-1])
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertEqual(done.stdout.splitlines(), [lines.published("1.0", sha256(data), www, True),
                                                            lines.updater_published(outcome, sha256(updater))])
                self.assertEqual(served(www),
                                 ["Korvix.lin", "korvix_updater", "linux-version.txt", "linux-version.txt.minisig"])
                published = os.path.join(www, "korvix_updater")
                self.assertEqual((self.read(published), stat.S_IMODE(os.stat(published).st_mode)), (updater, 0o644))
                fields = self.verified_fields(www, KEYS)
                self.assertEqual({name: fields.get(name) for name in UPDATER_FIELDS},
                                 {"updater_version": outcome, "updater_sha256": sha256(updater),
                                  "updater_size": str(len(updater))})
                self.assertEqual(self.verified_comment(www, KEYS),
                                 "\t".join(f"{name}:{fields[name]}" for name in signed_field_names()
                                           if name not in ROLLOUT + CHEAPER_WAYS)
                                 + "\tfile:linux-version.txt\thashed")

    @unittest.skipUnless(KEYS, "KORVIX_TEST_KEYS is set by ctest")
    def test_the_updater_build_stays_until_withdrawn(self):
        """One folder through a sequence of publications: publishing without --updater and
        re-signing keep the updater build published (named by the new signature, korvix_updater
        untouched); another --updater replaces it; a korvix_updater changed or removed behind the
        tool's back, or a signature that names it in part, is refused by both; --updater none
        withdraws it, and later publications name none."""
        builds = updater_builds()
        signed = ["--sign", key("first"), "--public-key", key("first", "pub")]
        data = os.urandom(3000)
        www, build = self.publication(data)
        app = sha256(data)
        v2, v3 = self.read(builds["v2"]), self.read(builds["v3"])
        updater_file = os.path.join(www, "korvix_updater")

        def tamper(_):
            with open(updater_file, "ab") as f:
                f.write(b"\0")

        def name_in_part(_):
            manifest = self.read(os.path.join(www, "linux-version.txt"))
            now = int(time.time())
            self.write(os.path.join(www, "linux-version.txt.minisig"),
                       sign(manifest, comment=comment(timestamp=now, expires=now + 3600, size=len(data), version="1.2",
                                                      sha256=app, updater_version="3.0.0")))

        not_the_named_one = lines.updater_not_the_named_one(www, "3.0.0", sha256(v3), len(v3))
        # (name, a change made first, the run: (VERSION, options) or ("resign", options), expected
        #  status, lines on standard output (a resigned(...) line is the start of the one printed),
        #  lines on standard error, the updater build then named and published: (bytes, version))
        steps = [
            ("--updater names a build", None, ("1.0", ["--updater", builds["v2"]]), 0,
             [lines.published("1.0", app, www, True), lines.updater_published("2.0.0", sha256(v2))], [], (v2, "2.0.0")),
            ("a publication without --updater keeps it", None, ("1.1", []), 0,
             [lines.published("1.1", app, www, True), lines.updater_kept("2.0.0", sha256(v2))], [], (v2, "2.0.0")),
            ("re-signing keeps it", None, ("resign", []), 0,
             [lines.resigned("1.1", app, www), lines.updater_kept("2.0.0", sha256(v2))], [], (v2, "2.0.0")),
            ("--updater names another build", None, ("1.2", ["--updater", builds["v3"]]), 0,
             [lines.published("1.2", app, www, True), lines.updater_published("3.0.0", sha256(v3))], [],
             (v3, "3.0.0")),
            ("--resign with --updater", None, ("resign", ["--updater", builds["v2"]]), 1, [],
             [lines.UPDATER_NEEDS_SIGN], (v3, "3.0.0")),
            ("korvix_updater changed, then a publication without --updater", tamper, ("1.3", []), 1, [],
             [not_the_named_one], (v3 + b"\0", "3.0.0")),
            ("korvix_updater changed, then re-signing", None, ("resign", []), 1, [], [not_the_named_one],
             (v3 + b"\0", "3.0.0")),
            ("korvix_updater removed", lambda _: os.unlink(updater_file), ("1.3", []), 1, [], [not_the_named_one],
             (None, "3.0.0")),
            ("a signature that names it in part", name_in_part, ("1.3", []), 1, [],
             [lines.updater_fields_malformed(www)], None),
            ("--updater none withdraws it", None, ("1.3", ["--updater", "none"]), 0,
             [lines.published("1.3", app, www, True), lines.updater_withdrawn("3.0.0")], [], None),
            ("a publication after the withdrawal names none", None, ("1.4", []), 0,
             [lines.published("1.4", app, www, True)], [], None),
        ]
        for name, change, (version, options), status, out, err, then in steps:
            with self.subTest(name):
                if change:
                    change(www)
                before = snapshot(www)
                done = (resign_tool(www, *options) if version == "resign"
                        else self.publish_tool(version, build, www, *signed, *options))
                self.assertEqual((done.returncode, done.stderr.splitlines()), (status, err))
                printed = done.stdout.splitlines()
                self.assertEqual(len(printed), len(out), done.stdout)
                for line, expected in zip(printed, out):
                    self.assertTrue(line == expected or expected.endswith("expires ") and line.startswith(expected),
                                    (line, expected))
                if status:
                    self.assertEqual(snapshot(www), before, "a refused publication leaves the folder as it was")
                fields = fields_in_comment(self.read(os.path.join(www, "linux-version.txt.minisig")))
                named = {field: fields[field] for field in UPDATER_FIELDS if field in fields}
                present = self.read(updater_file) if os.path.exists(updater_file) else None
                if then is None:
                    self.assertEqual((named, present), ({} if status == 0 else named, None))
                    if status == 0:
                        self.assertEqual(self.verified_fields(www, KEYS).get("updater_version"), None)
                    continue
                published, announced = then
                self.assertEqual(present, published)
                if status == 0:
                    self.assertEqual(self.verified_fields(www, KEYS)["updater_version"], announced)
                    self.assertEqual(named, {"updater_version": announced, "updater_sha256": sha256(published),
                                             "updater_size": str(len(published))})

    @unittest.skipUnless(KEYS, "KORVIX_TEST_KEYS is set by ctest")
    def test_the_live_check_of_the_updater_build(self):
        """--check asks for korvix_updater under its digest, as clients ask for it, whenever one is
        published (by --updater or kept), and reports one that differs or does not come."""
        data = os.urandom(5000)
        www, build = self.publication(data)
        updater_path = updater_builds()["v2"]
        digest = sha256(self.read(updater_path))
        url = self.server.base_url
        env = dict(os.environ, CURL_CA_BUNDLE=os.path.join(PKI, "ca.pem"))
        signed = ["--sign", key("first"), "--public-key", key("first", "pub")]
        # name: (options, what the server answers for korvix_updater (None: the file), status, errors)
        cases = {
            "published and served": (["--updater", updater_path], None, 0, []),
            "kept and served": ([], None, 0, []),
            "kept, and a stale copy served": ([], srv.reply(200, b"an older build"), 2,
                                              [lines.live_updater_differs(url, digest)]),
            "kept, and not served": ([], srv.reply(404, b"not found"), 2, [lines.live_updater_status(url, digest, 404)]),
        }
        for name, (options, answer, status, expected) in cases.items():
            with self.subTest(name):
                self.server.reset()
                for served in ("linux-version.txt", "linux-version.txt.minisig", "korvix_updater"):
                    self.server.routes[f"/updates/{served}"] = srv.serve_file(os.path.join(www, served))
                if answer:
                    self.server.routes["/updates/korvix_updater"] = answer
                done = self.publish_tool("1.0", build, www, *signed, *options, "--check", url, env=env)
                self.assertEqual(done.stderr.splitlines(), expected)
                self.assertEqual(done.returncode, status)
                self.assertEqual(done.stdout.splitlines(),
                                 [lines.published("1.0", sha256(data), www, True),
                                  (lines.updater_published if options else lines.updater_kept)("2.0.0", digest)]
                                 + ([lines.live_match(url)] if status == 0 else []))
                self.assertIn(f"/updates/korvix_updater?sha256={digest}", self.server.targets_requested())


def program_like(rng, size):
    """Bytes that compress about as executables do: runs drawn from a small set of words."""
    words = [bytes(rng.randrange(256) for _ in range(rng.randrange(2, 12))) for _ in range(700)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words)
    return bytes(out[:size])


def next_release(rng, data):
    """`data` as a small fix changes an executable: a few pieces rewritten and 40 bytes inserted near
    the start, so that everything after it moves."""
    changed = bytearray(data)
    for _ in range(6):
        at = rng.randrange(len(changed) - 600)
        changed[at:at + 500] = program_like(rng, 500)
    return bytes(changed[:900]) + program_like(rng, 40) + bytes(changed[900:])


def apply_patch(old, patch):
    """The build a .kxpatch leads to from `old`, read as the format says (the header, three xz
    streams, bsdiff's triples): a reader of the test's own, so the files are checked against the
    format rather than against the code that wrote them."""
    magic, control_size, diff_size, size = struct.unpack("<8sQQQ", patch[:32])
    assert magic == b"KXPATCH1", magic
    control = lzma.decompress(patch[32:32 + control_size], format=lzma.FORMAT_XZ)
    diff = lzma.decompress(patch[32 + control_size:32 + control_size + diff_size], format=lzma.FORMAT_XZ)
    extra = lzma.decompress(patch[32 + control_size + diff_size:], format=lzma.FORMAT_XZ)

    def number(raw):
        value = int.from_bytes(raw, "little")
        return -(value & ((1 << 63) - 1)) if value >> 63 else value

    out, old_at, diff_at, extra_at = bytearray(), 0, 0, 0
    for i in range(0, len(control), 24):
        add, copy, seek = (number(control[i + j:i + j + 8]) for j in (0, 8, 16))
        out += bytes((old[old_at + k] + diff[diff_at + k]) & 0xFF for k in range(add))
        diff_at, old_at = diff_at + add, old_at + add
        out += extra[extra_at:extra_at + copy]
        extra_at += copy
        old_at += seek
    assert len(out) == size, (len(out), size)
    return bytes(out)


def releases(count, seed, size=60000):
    """`count` builds, each the next release of the one before, drawn with `seed`."""
    rng = random.Random(seed)
    builds = [program_like(rng, size)]
    while len(builds) < count:
        builds.append(next_release(rng, builds[-1]))
    return builds


def store_listing(www):
    """The store's files: builds/ and patches/ (names relative to the updates folder)."""
    return sorted(f"{sub}/{name}" for sub in ("builds", "patches") if os.path.isdir(os.path.join(www, sub))
                  for name in os.listdir(os.path.join(www, sub)))


class PatchesTest(UpdaterTest):
    """publish-build --delta: the compressed build and the patches from the builds kept, their
    signed fields, the removal of what no manifest names any more, and --check fetching them."""
    publication = PublishTest.publication
    publish_tool = staticmethod(publish_tool)
    verified_fields = PublishTest.verified_fields
    verified_comment = PublishTest.verified_comment

    def publish_all(self, www, build, releases, *options, first=1, env=None):
        """Publishes each of `releases` in turn as versions first.0, first+1.0, ...: the last run."""
        done = None
        for number, data in enumerate(releases, first):
            self.write(build, data)
            done = self.publish_tool(f"{number}.0", build, www, "--delta", *options, env=env)
            self.assertEqual(done.returncode, 0, done.stderr)
        return done

    @unittest.skipUnless(KEYS, "KORVIX_TEST_KEYS is set by ctest")
    def test_patches_from_the_builds_kept(self):
        """Each publication makes one patch from each of the last builds kept (3 unless
        --keep-builds says otherwise) and the build compressed; their lengths are signed, each
        patch rebuilds the new build from its old one, and --resign keeps the fields once their
        files are checked."""
        builds = releases(7, seed=35)
        digests = [sha256(data) for data in builds]
        www, build = self.publication(b"")
        signed = ["--sign", key("first"), "--public-key", key("first", "pub")]
        # name: (the releases published before, --keep-builds, the builds the patches come from)
        cases = {
            "the first: nothing kept": (0, [], []),
            "the second: one kept": (1, [], [0]),
            "the fifth: three kept by default": (4, [], [3, 2, 1]),
            "the sixth, none kept": (5, ["--keep-builds", "0"], []),
            "the seventh, one kept": (6, ["--keep-builds", "1"], [5]),
        }
        published = 0
        for name, (before, keep, sources) in cases.items():
            with self.subTest(name):
                self.publish_all(www, build, builds[published:before], *signed, first=published + 1)
                new = builds[before]
                self.write(build, new)
                done = self.publish_tool(f"{before + 1}.0", build, www, "--delta", *signed, *keep)
                published = before + 1
                self.assertEqual(done.returncode, 0, done.stderr)
                compressed = self.read(os.path.join(www, "Korvix.lin.xz"))
                patch_files = {i: self.read(os.path.join(www, "patches", f"{digests[i]}-{digests[before]}.kxpatch"))
                               for i in sources}
                self.assertEqual(done.stdout.splitlines(),
                                 [lines.published(f"{before + 1}.0", digests[before], www, True, True),
                                  lines.compressed_published(len(compressed), len(new))]
                                 + [lines.patch_published(digests[i], len(patch_files[i]), len(new)) for i in sources])
                fields = self.verified_fields(www, KEYS)
                self.assertEqual(fields["xz_size"], str(len(compressed)))
                self.assertEqual(fields.get("patches"),
                                 ",".join(f"{digests[i]}:{len(patch_files[i])}" for i in sources) or None)
                self.assertEqual(lzma.decompress(compressed), new)
                self.assertEqual(self.read(os.path.join(www, "builds", digests[before] + ".xz")), compressed)
                self.assertEqual(self.read(os.path.join(www, "builds", digests[before])), new)
                for i, patch in patch_files.items():
                    self.assertEqual(apply_patch(builds[i], patch), new)
                    self.assertLess(len(patch), len(compressed) / 2, "a small fix makes a small patch")
                self.assertEqual([n for n in store_listing(www) if n.endswith(f"-{digests[before]}.kxpatch")],
                                 sorted(f"patches/{digests[i]}-{digests[before]}.kxpatch" for i in sources))

        # Signed again: the same fields, once their files are checked; a patch gone is a refusal.
        time.sleep(1.1)
        self.assertEqual(resign_tool(www).returncode, 0)
        self.assertEqual({k: v for k, v in self.verified_fields(www, KEYS).items() if k in ("xz_size", "patches")},
                         {k: v for k, v in fields.items() if k in ("xz_size", "patches")})
        patch = os.path.join(www, "patches", f"{digests[5]}-{digests[6]}.kxpatch")
        size = os.path.getsize(patch)
        os.unlink(patch)
        refused = resign_tool(www)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stderr.splitlines(),
                         [lines.delivery_not_named(www, f"patches/{digests[5]}-{digests[6]}.kxpatch", size)])

    def test_what_no_manifest_names_goes_a_day_later(self):
        """A build, its compressed file and the patches to it stay while a cache may hold a
        manifest or signature naming them, and a client's run may still fetch them (a day after
        the next publication); then they go, but the builds kept for the next patches. A
        publication without --delta removes Korvix.lin.xz, which its signature does not name."""
        if not FAKETIME:
            self.skipTest("needs libfaketime (Debian package faketime)")
        a, b, c, d, e, f, g = releases(7, seed=36)
        A, B, C, D, E, F, G = (sha256(data) for data in (a, b, c, d, e, f, g))
        www, build = self.publication(b"")
        keep = ["--keep-builds", "1"]
        self.publish_all(www, build, [a, b, c], *keep)

        def files_of(*digests):
            return [f"builds/{x}{suffix}" for x in digests for suffix in ("", ".xz", ".zsync")]

        def patches(*pairs):
            return [f"patches/{old}-{new}.kxpatch" for old, new in pairs]

        later = lambda offset: dict(os.environ, FAKETIME=offset, LD_PRELOAD=FAKETIME)
        # 23 hours on, A's and B's publications ended 23 hours ago: everything stays.
        self.publish_all(www, build, [d], *keep, first=4, env=later("+23h"))
        self.assertEqual(store_listing(www), sorted(files_of(A, B, C, D) + patches((A, B), (B, C), (C, D))))
        # 25 hours on, they ended more than a day ago: A's and B's files go, and the patch to B;
        # the patch to C stays while C's manifest may be cached (it ended 2 hours ago).
        self.publish_all(www, build, [e], *keep, first=5, env=later("+25h"))
        self.assertEqual(store_listing(www), sorted(files_of(C, D, E) + patches((B, C), (C, D), (D, E))))
        with open(os.path.join(www, ".publications")) as record:
            self.assertEqual([line.split()[1] for line in record], [C, D, E])
        self.assertTrue(os.path.exists(os.path.join(www, "Korvix.lin.xz")))
        # Without --delta: no Korvix.lin.xz; a day on, only the builds kept stay (the last three,
        # for the next --delta publication).
        self.write(build, f)
        self.assertEqual(self.publish_tool("6.0", build, www, env=later("+26h")).returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(www, "Korvix.lin.xz")))
        self.write(build, g)
        self.assertEqual(self.publish_tool("7.0", build, www, env=later("+60h")).returncode, 0)
        self.assertEqual(store_listing(www), sorted(f"builds/{x}" for x in (E, F, G)))

    def test_keep_builds_refusals(self):
        www, build = self.publication(b"build")
        cases = {
            "without --delta": (["--keep-builds", "2"], lines.KEEP_BUILDS_NEEDS_DELTA),
            "negative": (["--delta", "--keep-builds", "-1"], lines.keep_builds_refused("-1")),
            "a word": (["--delta", "--keep-builds", "all"], lines.keep_builds_refused("all")),
            "too many": (["--delta", "--keep-builds", "1000"], lines.keep_builds_refused("1000")),
        }
        for name, (options, refusal) in cases.items():
            with self.subTest(name):
                done = self.publish_tool("1.0", build, www, *options)
                self.assertEqual((done.returncode, done.stderr.splitlines()), (1, [refusal]))
        self.assertEqual(os.listdir(www), [])

    @unittest.skipUnless(KEYS, "KORVIX_TEST_KEYS is set by ctest")
    def test_the_live_check_of_patches(self):
        """--check asks for Korvix.lin.xz under the build's digest and for each patch the signature
        names, as clients ask for them, and reports one that differs or does not come."""
        old, new = releases(2, seed=37)
        www, build = self.publication(b"")
        signed = ["--sign", key("first"), "--public-key", key("first", "pub")]
        self.publish_all(www, build, [old], *signed)
        self.write(build, new)
        digest = sha256(new)
        patch = f"patches/{sha256(old)}-{digest}.kxpatch"
        query = f"?sha256={digest}"
        url = self.server.base_url
        env = dict(os.environ, CURL_CA_BUNDLE=os.path.join(PKI, "ca.pem"))
        # name: (what the server answers instead of the file, status, the lines on standard error)
        cases = {
            "served": ({}, 0, []),
            "a stale patch": ({patch: srv.reply(200, b"another patch")}, 2, [lines.live_differs(url, patch)]),
            "no compressed build": ({"Korvix.lin.xz": srv.reply(404, b"not found")}, 2,
                                    [lines.live_status(url, "Korvix.lin.xz", 404, query)]),
        }
        for name, (answers, status, expected) in cases.items():
            with self.subTest(name):
                self.server.reset()
                for served in ("linux-version.txt", "linux-version.txt.minisig", "Korvix.lin.zsync", "Korvix.lin.xz",
                               patch):
                    self.server.routes[f"/updates/{served}"] = answers.get(served) or srv.serve_file(
                        os.path.join(www, served))
                done = self.publish_tool("2.0", build, www, "--delta", *signed, "--check", url, env=env)
                self.assertEqual(done.stderr.splitlines(), expected)
                self.assertEqual(done.returncode, status)
                self.assertEqual(done.stdout.splitlines()[-1] == lines.live_match(url), status == 0)
                self.assertIn(f"/updates/Korvix.lin.xz{query}", self.server.targets_requested())
                self.assertIn(f"/updates/{patch}", self.server.targets_requested())
def held(seconds, at="fsync", when=1):
    """strace's options that hold the tool `seconds` at its `when`-th call of `at` (the first fsync
    is the one of the build's copy, once every byte of the source is read), or kill it there."""
    return ["strace", "-qq", "-o", "/dev/null", "-e", f"trace={at}", "-e",
            f"inject={at}:delay_enter={int(seconds * 1e6)}:when={when}"]


def started(command, env=None):
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def finished(process, timeout=60):
    out, err = process.communicate(timeout=timeout)
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


def timeless(line):
    """A line with its moments (UTC times) left out."""
    return re.sub(r"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC", "<moment>", line)


def traced(process):
    """The pid of the tool that strace (`process`) runs: its one child."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{process.pid}/task/{process.pid}/children") as f:
                children = f.read().split()
            if children:
                return int(children[0])
        except OSError:
            pass
        time.sleep(0.05)
    raise AssertionError("strace started no tool")


def lock_of(www):
    return os.path.join(os.path.dirname(os.path.realpath(www)), "." + os.path.basename(os.path.realpath(www)) + ".lock")


@unittest.skipUnless(KEYS and shutil.which("strace"), "KORVIX_TEST_KEYS is set by ctest; needs strace")
class PublisherFaultsTest(UpdaterTest):
    """The faults an earlier publisher let through, each a case that failed then: a build changed
    while it is read, two commands on one folder at once, a signing clock behind the server's, a
    signature that expires too soon, a halted rollout published again, updater builds that clients
    must not take, versions published before with another build, a control file left behind,
    Ctrl-C."""
    signed = ["--sign", key("first"), "--public-key", key("first", "pub")]

    def folder(self, name):
        os.chmod(self.root, 0o755)
        www = os.path.join(self.root, name, "updates")
        os.makedirs(www)
        os.chmod(os.path.dirname(www), 0o755)
        return www

    def build(self, name, data):
        path = os.path.join(self.root, name)
        self.write(path, data)
        return path

    def test_a_build_changed_while_it_is_read_is_refused(self):
        www = self.folder("torn")
        build = self.build("torn-build", os.urandom(3 << 20))
        cases = {"rewritten in place": lambda: self.rewrite(build), "replaced by another file": lambda: self.replace(build),
                 "only touched": lambda: os.utime(build, (time.time() + 5, time.time() + 5))}
        for name, change in cases.items():
            with self.subTest(name):
                before = snapshot(www)
                tool = started(held(2) + [PUBLISH, *self.signed, "1.0", build, www])
                time.sleep(1)
                change()
                done = finished(tool)
                self.assertEqual((done.returncode, done.stdout, done.stderr.splitlines()),
                                 (1, "", [lines.build_changed(build)]))
                self.assertEqual(snapshot(www), before)
        done = publish_tool("1.0", build, www, *self.signed)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.read(os.path.join(www, "Korvix.lin")), self.read(build))

    @staticmethod
    def rewrite(path):
        with open(path, "r+b") as f:  # dd conv=notrunc
            f.seek(1 << 20)
            f.write(os.urandom(4096))

    @staticmethod
    def replace(path):
        with open(path + ".new", "wb") as f:
            f.write(os.urandom(1 << 20))
        os.replace(path + ".new", path)

    def test_one_publication_at_a_time(self):
        www = self.folder("locked")
        first, second = self.build("a", os.urandom(2 << 20)), self.build("b", os.urandom(2 << 20))
        self.assertEqual(publish_tool("1.0", first, www, *self.signed).returncode, 0)
        lock = lock_of(www)
        # The lock held (by the test): the second stops at once, or waits its bound, and writes nothing.
        fd = os.open(lock, os.O_RDWR)
        try:
            import fcntl
            fcntl.flock(fd, fcntl.LOCK_EX)
            before = snapshot(www)
            cases = {"--wait 0": (["--wait", "0"], [lines.lock_busy(www, lock)]),
                     "--wait 1s": (["--wait", "1s"], [lines.lock_waiting(www, "1s"), lines.lock_timed_out(www, lock, "1s")])}
            for name, (options, expected) in cases.items():
                with self.subTest(name):
                    done = publish_tool("2.0", second, www, *self.signed, *options)
                    self.assertEqual((done.returncode, done.stderr.splitlines()), (1, expected))
                    done = resign_tool(www, *options)
                    self.assertEqual((done.returncode, done.stderr.splitlines()), (1, expected))
                    self.assertEqual(snapshot(www), before)
        finally:
            os.close(fd)
        # Two real commands at once: a publication held in its copy, a re-signing and a second
        # publication started meanwhile. Each waits its turn; the folder ends consistent, the
        # last one signed latest.
        slow = started(held(2) + [PUBLISH, *self.signed, "2.0", second, www])
        time.sleep(0.7)
        resigning = started([PUBLISH, "--resign", key("first"), "--public-key", key("first", "pub"), www])
        time.sleep(0.3)
        third = self.build("c", os.urandom(1 << 20))
        last = started([PUBLISH, *self.signed, "3.0", third, www])
        results = [finished(p) for p in (slow, resigning, last)]
        for done in results:
            self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([done.stderr.splitlines() for done in results[1:]], [[lines.lock_waiting(www, "2m")]] * 2)
        manifest = self.read(os.path.join(www, "linux-version.txt")).decode()
        version, digest = manifest.strip().split("|")
        self.assertEqual(sha256(self.read(os.path.join(www, "Korvix.lin"))), digest)
        self.assertEqual(self.read(os.path.join(www, "builds", digest)), self.read(os.path.join(www, "Korvix.lin")))
        fields = PublishTest.verified_fields(www, KEYS)
        self.assertEqual((fields["version"], fields["sha256"]), (version, digest))
        self.assertEqual([n for n in os.listdir(www) if n.startswith(".publishing") or n == ".publish-journal"], [])

    def test_mistakes_of_the_publisher(self):
        """Each: earlier publications, then one more, its status and lines, and what then holds."""
        builds = updater_builds()
        a, b, c = os.urandom(3000), os.urandom(3000), os.urandom(3000)
        url = self.server.base_url
        env = dict(os.environ, CURL_CA_BUNDLE=os.path.join(PKI, "ca.pem"))
        hours = 3600

        def behind(seconds):
            """The live server's clock `seconds` ahead of this one (this clock behind)."""
            def serve(www):
                date = email.utils.formatdate(time.time() + seconds, usegmt=True)
                for name in ("linux-version.txt", "linux-version.txt.minisig"):
                    self.server.routes[f"/updates/{name}"] = served_with_date(os.path.join(www, name), date)
            return serve

        def live(www):
            for name in ("linux-version.txt", "linux-version.txt.minisig"):
                self.server.routes[f"/updates/{name}"] = srv.serve_file(os.path.join(www, name))

        def fields(name, value):
            return lambda www: self.assertEqual(fields_in_comment(self.read(os.path.join(www, "linux-version.txt.minisig")))
                                                .get(name), value)

        def no_control_file(www):
            self.assertNotIn("Korvix.lin.zsync", os.listdir(www))
        def before_the_store(www):
            for name in ("builds", "signatures"):
                shutil.rmtree(os.path.join(www, name))

        def both_in_the_store(www):
            manifests = [f"{v}|{sha256(d)}\n".encode() for v, d in (("1.0", a), ("2.0", b))]
            self.assertEqual(sorted(os.listdir(os.path.join(www, "builds"))),
                             sorted([sha256(a), sha256(a) + ".zsync", sha256(b), sha256(b) + ".zsync"]))
            self.assertEqual(sorted(os.listdir(os.path.join(www, "signatures"))),
                             sorted(sha256(m) + ".minisig" for m in manifests))
        s = self.signed
        # name: (earlier (version, data, options), the publication (version, data, options), what
        #  is done before it, status, stdout (None: not compared), stderr, what holds after)
        cases = {
            "this clock 8 days behind the live server's": (
                [("1.0", a, s)], ("2.0", b, s + ["--check", url]), behind(8 * 24 * hours), 1, [],
                lambda www: [lines.clock_behind_server(url, 0)], None),
            "this clock a minute behind the live server's": (
                [("1.0", a, s)], ("2.0", b, s + ["--check", url]), behind(60), 0, None, lambda www: [], None),
            "a signature that would expire in 12 hours": (
                [], ("1.0", a, s + ["--expires", "12h"]), None, 1, [], lambda www: [lines.expires_within_a_day("12h", 0)],
                None),
            "--check of a signature that expires in 36 hours": (
                [], ("1.0", a, s + ["--expires", "36h", "--check", url]), live, 3, None,
                lambda www: [lines.live_expires_soon(0)], None),
            "the halted release published again": (
                [("1.0", a, s + ["--rollout-max", "0"])], ("1.0", a, s), None, 0,
                lambda www: [lines.published("1.0", sha256(a), www, True, rollout=lines.rollout_kept(lines.ROLLOUT_HALTED))],
                lambda www: [], fields("rollout_max", "0")),
            "the halted release published again with a new cap": (
                [("1.0", a, s + ["--rollout-max", "0"])], ("1.0", a, s + ["--rollout-max", "30"]), None, 0,
                lambda www: [lines.published("1.0", sha256(a), www, True, rollout=lines.rollout_offered(30))],
                lambda www: [], fields("rollout_max", "30")),
            "a ramp on the release already live": (
                [("1.0", a, s)], ("1.0", a, s + ["--rollout", "1d"]), None, 0, lambda www: [
                    lines.published("1.0", sha256(a), www, True, rollout=lines.rollout_ramping(0, 100, 0)),
                    lines.live_already("1.0")], lambda www: [], None),
            "an updater build without keys": (
                [], ("1.0", a, s + ["--updater", builds["no keys"]]), None, 1, [],
                lambda www: [lines.updater_without_keys(builds["no keys"])], None),
            "an updater build that does not trust the signing key": (
                [], ("1.0", a, s + ["--updater", builds["other key"]]), None, 1, [],
                lambda www: [lines.updater_not_trusting_the_signer(builds["other key"], [key_id("other")],
                                                                    key_id("first"))], None),
            "another updater build as 2.0.0": (
                [("1.0", a, s + ["--updater", builds["v2"]])], ("1.1", b, s + ["--updater", builds["v2 again"]]), None, 1,
                [], lambda www: [lines.updater_version_published_before("2.0.0", sha256(self.read(builds["v2"])))],
                None),
            "a version published before with another build": (
                [("1.0", a, []), ("2.0", b, [])], ("1.0", c, []), None, 1, [],
                lambda www: [lines.version_published_before("1.0", www, sha256(a))], None),
            "the same, forced": (
                [("1.0", a, []), ("2.0", b, [])], ("1.0", c, ["--force"]), None, 0, None, lambda www: [
                    lines.refusal(f"publishing 1.0 again with another build (--force; sha256 {sha256(a)} before): "
                                  "clients that took it then will not update to it")], None),
            "a folder published into before the store": (
                [("1.0", a, s + ["--delta"])], ("2.0", b, s + ["--delta"]), before_the_store, 0, None, lambda www: [],
                both_in_the_store),
            "without --delta after a control file": (
                [("1.0", a, ["--delta"])], ("2.0", b, []), None, 0,
                lambda www: [lines.published("2.0", sha256(b), www), lines.control_file_removed(www)], lambda www: [],
                no_control_file),
        }
        for number, (name, (earlier, (version, data, options), before, status, out, err, then)) in enumerate(cases.items()):
            with self.subTest(name):
                self.server.reset()
                www = self.folder(f"mistake{number}")
                build = os.path.join(self.root, f"mistake{number}-build")
                for earlier_version, earlier_data, earlier_options in earlier:
                    self.write(build, earlier_data)
                    done = publish_tool(earlier_version, build, www, *earlier_options)
                    self.assertEqual(done.returncode, 0, done.stderr)
                if before:
                    before(www)
                kept = snapshot(www)
                self.write(build, data)
                done = publish_tool(version, build, www, *options, env=env)
                expected_err = err(www)
                got_err = done.stderr.splitlines()
                # Lines with a moment in them are compared but for it.
                self.assertEqual(len(got_err), len(expected_err), done.stderr)
                for line, want in zip(got_err, expected_err):
                    self.assertEqual(timeless(line), timeless(want))
                self.assertEqual(done.returncode, status, done.stderr)
                if out is not None:
                    expected_out = out if isinstance(out, list) else out(www)
                    printed = done.stdout.splitlines()
                    self.assertEqual(len(printed), len(expected_out), done.stdout)
                    for line, want in zip(printed, expected_out):
                        self.assertEqual(timeless(line), timeless(want))
                if status == 1:
                    self.assertEqual(snapshot(www), kept, "a refused publication leaves the folder as it was")
                if then:
                    then(www)

    def test_the_monitors_check(self):
        """publish-build --check URL FOLDER publishes nothing: status 0 when the live files match,
        3 when they match but the live signature expires within 2 days, 2 when they differ."""
        www = self.folder("monitored")
        build = self.build("monitored-build", os.urandom(5000))
        url = self.server.base_url
        env = dict(os.environ, CURL_CA_BUNDLE=os.path.join(PKI, "ca.pem"))
        self.assertEqual(publish_tool("1.0", build, www, *self.signed, "--expires", "36h").returncode, 0)
        for name in ("linux-version.txt", "linux-version.txt.minisig"):
            self.server.routes[f"/updates/{name}"] = srv.serve_file(os.path.join(www, name))

        def check():
            before = snapshot(www)
            done = subprocess.run([PUBLISH, "--check", url, www], capture_output=True, text=True, timeout=60, env=env)
            self.assertEqual(snapshot(www), before, "a check publishes nothing")
            return done.returncode, [timeless(line) for line in done.stdout.splitlines()], \
                [timeless(line) for line in done.stderr.splitlines()]
        self.assertEqual(check(), (3, [lines.live_match(url)], [timeless(lines.live_expires_soon(0))]))
        resigned = subprocess.run([PUBLISH, "--resign", key("first"), "--public-key", key("first", "pub"), "--check",
                                   url, www], capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual((resigned.returncode, resigned.stderr), (0, ""))
        self.assertEqual(resigned.stdout.splitlines()[-1], lines.live_match(url))
        self.assertEqual(check(), (0, [lines.live_match(url)], []))
        self.server.routes["/updates/linux-version.txt"] = srv.reply(200, b"0.9|" + b"0" * 64 + b"\n")
        self.assertEqual(check(), (2, [], [lines.live_stale_manifest(url, "0.9|" + "0" * 64,
                                                                     f"1.0|{sha256(self.read(build))}")]))

    def test_ctrl_c_leaves_the_folder_as_it_was(self):
        www = self.folder("interrupted")
        build = self.build("interrupted-build", os.urandom(1 << 20))
        self.assertEqual(publish_tool("1.0", build, www, *self.signed).returncode, 0)
        self.write(build, os.urandom(1 << 20))
        before = snapshot(www)
        # Held in its copy of the build, then in its signing (minisign's fsync is its own).
        for when in (1, 2):
            with self.subTest(fsync=when):
                tool = started(held(2, when=when) + [PUBLISH, *self.signed, "2.0", build, www])
                time.sleep(1)
                os.kill(traced(tool), signal.SIGINT)
                done = finished(tool)
                self.assertEqual((done.returncode, done.stdout, done.stderr.splitlines()), (130, "", [lines.INTERRUPTED]))
                self.assertEqual(snapshot(www), before)


ORIGIN_CONF = os.path.join(TOP, "docs", "origin-nginx.conf")
ORIGIN_MAP = os.path.join(TOP, "docs", "origin-nginx-map.conf")
ORIGIN_MAP = os.path.join(TOP, "docs", "origin-nginx-map.conf")
# The calls at which a publication is killed: every flush, link, rename and removal it makes.
KILL_POINTS = (("fsync", "fsync,fdatasync"), ("link", "link,linkat"), ("rename", "rename,renameat,renameat2"),
               ("unlink", "unlink,unlinkat"))


@unittest.skipUnless(find("nginx") and shutil.which("strace"), "needs nginx and strace")
@unittest.skipUnless(KEYS and SIGNED_UPDATER, "KORVIX_TEST_KEYS and KORVIX_UPDATER_SIGNED are set by ctest")
class KilledPublicationTest(UpdaterTest):
    """A publication (and a re-signing) killed with SIGKILL at each of its flushes, links, renames
    and removals in turn (strace's fault injection), behind nginx with docs/origin-nginx.conf on
    the tests' port: a real client then stages the release before or the new one, never fails;
    the next command on the folder completes or undoes it, saying which, and leaves nothing of
    it; a client then still stages a whole release."""
    updater_binary = SIGNED_UPDATER
    signed = ["--sign", key("first"), "--public-key", key("first", "pub")]

    def setUp(self):
        super().setUp()
        os.chmod(self.root, 0o755)
        self.served_root = os.path.join(self.root, "srv")
        os.makedirs(self.served_root)
        work = os.path.join(self.root, "nginx")
        write_nginx_config(work, f"""  access_log off;
  include {ORIGIN_MAP};
  server {{
    listen 127.0.0.1:{PORT} ssl;
    server_name localhost;
    ssl_certificate {PKI}/server.pem;
    ssl_certificate_key {PKI}/server.key;
    root {self.served_root};
    include {ORIGIN_CONF};
  }}""")
        self.server.stop()
        self.addCleanup(self.server.start)
        self.addCleanup(stop_nginx, work, start_nginx(work))
        self.env = dict(os.environ, CURL_CA_BUNDLE=os.path.join(PKI, "ca.pem"))

    def fresh_folder(self, name):
        """A folder of its own, served as /updates (a symbolic link in the served root)."""
        real = os.path.join(self.root, name, "updates")
        os.makedirs(real)
        os.chmod(os.path.dirname(real), 0o755)
        link = os.path.join(self.served_root, "updates")
        os.symlink(real, link + ".new")
        os.replace(link + ".new", link)
        return real

    def client_stages_a_whole_release(self, releases, moment):
        self.reset_local()
        self.set_local_version("0.1\n")
        result = self.run_updater()
        self.assertFalse([line for line in result.lines if line.startswith(lines.FAILURES)], f"{moment}: {result!r}")
        version = self.read(self.path("version")).decode().strip()
        self.assertIn(version, releases, f"{moment}: {result!r}")
        self.assertEqual(self.read(self.path("final")), releases[version], moment)
        return version

    def test_killed_at_every_step(self):
        old, new = os.urandom(300000), os.urandom(300000)
        build = os.path.join(self.root, "build")
        url = self.server.base_url
        releases = {"1.0": old, "2.0": new}
        commands = {"a publication": ["2.0", build, None], "a re-signing": None}
        outcomes = collections.Counter()
        for command, arguments in commands.items():
            for point, calls in KILL_POINTS:
                for number in range(1, 40):
                    moment = f"{command} killed at {point} {number}"
                    with self.subTest(moment):
                        www = self.fresh_folder(f"{command[2:4]}-{point}-{number}")
                        self.write(build, old)
                        done = subprocess.run([PUBLISH, *self.signed, "--delta", "1.0", build, www], capture_output=True,
                                              text=True, timeout=60)
                        self.assertEqual(done.returncode, 0, done.stderr)
                        self.write(build, new)
                        tool = (["--resign", key("first"), "--public-key", key("first", "pub"), www] if arguments is None
                                else [*self.signed, "--delta", "2.0", build, www])
                        killed = subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", f"trace={calls}", "-e",
                                                 f"inject={calls}:signal=KILL:when={number}", PUBLISH, *tool],
                                                capture_output=True, text=True, timeout=60)
                        if killed.returncode == 0:
                            break  # past its last such call
                        self.assertIn(killed.returncode, (-signal.SIGKILL, 128 + signal.SIGKILL), killed.stderr)
                        self.client_stages_a_whole_release(releases, moment)
                        healed = subprocess.run([PUBLISH, "--check", url, www], capture_output=True, text=True, timeout=60,
                                                env=self.env)
                        self.assertEqual((healed.returncode, healed.stderr), (0, ""), moment)
                        said = healed.stdout.splitlines()
                        version, digest = self.read(os.path.join(www, "linux-version.txt")).decode().strip().split("|")
                        what = (f"publication of 2.0 ({sha256(new)})" if arguments is not None
                                else f"re-signing of 1.0 ({sha256(old)})")
                        outcome = ("undone" if said[0] == lines.undid(what, www) else
                                   "completed" if said[0] == lines.completed(what, www) else
                                   "leftovers" if said[0].startswith("removed ") else "nothing")
                        outcomes[outcome] += 1
                        self.assertEqual(said[-1], lines.live_match(url), moment)
                        if outcome in ("undone", "completed"):
                            self.assertEqual(version, "2.0" if outcome == "completed" and arguments is not None
                                             else "1.0", (moment, said))
                        self.assertEqual(self.read(os.path.join(www, "Korvix.lin")), releases[version])
                        self.assertEqual(PublishTest.verified_fields(www, KEYS)["sha256"], digest)
                        remembered = self.read(os.path.join(www, ".publish-history")).decode()
                        self.assertEqual(sorted(name for name in os.listdir(os.path.join(www, "builds"))),
                                         sorted(n for d in {sha256(old), sha256(new)} if d in remembered
                                                for n in (d, d + ".zsync")), f"{moment}: no leftover copies")
                        self.assertEqual([n for n in os.listdir(www) if n.startswith(".publishing") or
                                          n == ".publish-journal"], [], moment)
                        self.assertEqual(self.client_stages_a_whole_release(releases, moment + ", healed"), version)
        print(f"\n  killed publications: {dict(outcomes)}", flush=True)
        self.assertGreater(outcomes["undone"], 0)
        self.assertGreater(outcomes["completed"], 0)


def guide_server_block(port, root):
    """The nginx server block of the first-release guide, with its address, certificate and root
    made the test's own. Each of those lines must be found exactly once, so that the guide and
    the test cannot drift apart."""
    with open(GUIDE) as f:
        block = re.search(r"```nginx\n(.*?)```", f.read(), re.S).group(1)
    for pattern, replacement in ((r"listen 443 ssl;", f"listen 127.0.0.1:{port} ssl;"),
                                 (r"listen \[::\]:443 ssl;", ""),
                                 (r"ssl_certificate \S+;", f"ssl_certificate {PKI}/server.pem;"),
                                 (r"ssl_certificate_key \S+;", f"ssl_certificate_key {PKI}/server.key;"),
                                 (r"root \S+;", f"root {root};")):
        block, found = re.subn(pattern, replacement, block)
        if found != 1:
            raise AssertionError(f"the guide's server block has {found} lines matching {pattern}")
    return block


@unittest.skipUnless(find("nginx"), "needs nginx")
@unittest.skipUnless(KEYS and SIGNED_UPDATER, "KORVIX_TEST_KEYS and KORVIX_UPDATER_SIGNED are set by ctest")
class FirstReleaseTest(UpdaterTest):
    """The guide's nginx server block in front of the tests' port (the test server steps aside
    meanwhile): publish-build's live check, the cache headers, and a signed client staging the
    release."""
    updater_binary = SIGNED_UPDATER
    publish_tool = staticmethod(publish_tool)

    def start_nginx(self, root):
        work = os.path.join(self.root, "nginx")
        write_nginx_config(work, f"  access_log {work}/access.log;\n{guide_server_block(PORT, root)}")
        self.server.stop()
        self.addCleanup(self.server.start)
        self.addCleanup(stop_nginx, work, start_nginx(work))

    def head(self, path):
        context = ssl.create_default_context(cafile=os.path.join(PKI, "ca.pem"))
        connection = http.client.HTTPSConnection("localhost", PORT, context=context, timeout=10)
        try:
            connection.request("HEAD", path)
            response = connection.getresponse()
            return response.status, response.getheader("Cache-Control")
        finally:
            connection.close()

    def test_a_first_release_behind_the_guides_nginx(self):
        os.chmod(self.root, 0o755)
        root = os.path.join(self.root, "srv")
        www = os.path.join(root, "updates")
        os.makedirs(www)
        build = os.path.join(self.root, "build")
        data = os.urandom(70000)
        self.write(build, data)
        self.start_nginx(root)
        env = dict(os.environ, CURL_CA_BUNDLE=os.path.join(PKI, "ca.pem"))
        done = self.publish_tool("1.0", build, www, "--sign", key("first"), "--public-key", key("first", "pub"),
                                 "--delta", "--check", self.server.base_url, env=env)
        self.assertEqual(done.stdout.splitlines(), [lines.published("1.0", sha256(data), www, True, True),
                                                    lines.live_match(self.server.base_url)], done.stderr)
        self.assertEqual(done.returncode, 0)
        self.write(os.path.join(www, ".Korvix.lin.x1y2z3"), b"a publication in progress")
        digest = "?sha256=" + sha256(data)
        expected = {"linux-version.txt": (200, "public, max-age=60"), "linux-version.txt.minisig": (200, "public, max-age=60"),
                    "Korvix.lin": (200, "public, max-age=60"), "Korvix.lin.zsync": (200, "public, max-age=60"),
                    "Korvix.lin" + digest: (200, "public, max-age=31536000, immutable"),
                    "Korvix.lin.zsync" + digest: (200, "public, max-age=31536000, immutable"),
                    ".Korvix.lin.x1y2z3": (404, None), "": (404, None)}
        self.assertEqual({name: self.head(f"/updates/{name}") for name in expected}, expected)
        self.set_local_version("4.7\n")
        self.assertLines(self.run_updater(), self.staged_lines("1.0"))
        self.assertStaged(data, "1.0")

        # The same release again with an updater build beside it: served under its digest with the
        # build's cache headers, and checked live there.
        updater = updater_builds()["v2"]
        updater_digest = sha256(self.read(updater))
        done = self.publish_tool("1.0", build, www, "--sign", key("first"), "--public-key", key("first", "pub"),
                                 "--updater", updater, "--delta", "--check", self.server.base_url, env=env)
        self.assertEqual(done.stdout.splitlines(), [lines.published("1.0", sha256(data), www, True, True),
                                                    lines.updater_published("2.0.0", updater_digest),
                                                    lines.live_match(self.server.base_url)], done.stderr)
        self.assertEqual(done.returncode, 0)
        self.write(os.path.join(www, ".korvix_updater.x1y2z3"), b"a publication in progress")
        self.assertEqual({name: self.head(f"/updates/{name}") for name in
                          ("korvix_updater", "korvix_updater?sha256=" + updater_digest, ".korvix_updater.x1y2z3")},
                         {"korvix_updater": (200, "public, max-age=60"),
                          "korvix_updater?sha256=" + updater_digest: (200, "public, max-age=31536000, immutable"),
                          ".korvix_updater.x1y2z3": (404, None)})
        if os.geteuid() == 0:
            # nginx's workers run as nobody when started by root: the mistake the publish refuses,
            # made behind its back, is what every client then reports.
            os.chmod(www, 0o700)
            self.reset_local()
            self.set_local_version("0.9\n")
            result = self.run_updater()
            self.assertEqual(result.lines[1], lines.manifest_request_failed(self.server.base_url, lines.http_status(403, "Forbidden")),
                             repr(result))
            self.assertEqual(result.rc, 0)


ORIGIN_CONF = os.path.join(TOP, "docs", "origin-nginx.conf")
ORIGIN_MAP = os.path.join(TOP, "docs", "origin-nginx-map.conf")


@unittest.skipUnless(find("nginx"), "needs nginx")
@unittest.skipUnless(KEYS, "KORVIX_TEST_KEYS is set by ctest")
class StoreServedTest(UpdaterTest):
    """The compressed builds and patches of two publications, as nginx serves them with the
    guide's server block and with the origin configuration for a CDN: each build's compressed file
    under its own digest (the older one too, from the store), the live one without, patches as
    immutable files, the store itself and the publisher's own files never."""

    def test_each_digest_is_answered_from_the_store(self):
        os.chmod(self.root, 0o755)
        root = os.path.join(self.root, "srv")
        www = os.path.join(root, "updates")
        os.makedirs(www)
        os.chmod(root, 0o755)
        build = os.path.join(self.root, "build")
        old, new = releases(2, seed=38)
        signed = ["--sign", key("first"), "--public-key", key("first", "pub"), "--delta"]
        for version, data in (("1.0", old), ("2.0", new)):
            self.write(build, data)
            done = publish_tool(version, build, www, *signed)
            self.assertEqual(done.returncode, 0, done.stderr)
        old_digest, new_digest = sha256(old), sha256(new)
        patch = f"patches/{old_digest}-{new_digest}.kxpatch"
        files = {name: self.read(os.path.join(www, name)) for name in
                 (f"builds/{old_digest}.xz", f"builds/{new_digest}.xz", patch, f"builds/{old_digest}")}
        immutable, minute = "public, max-age=31536000, immutable", "public, max-age=60"
        # path: (status, Cache-Control, body or None)
        expected = {
            f"Korvix.lin.xz?sha256={old_digest}": (200, immutable, files[f"builds/{old_digest}.xz"]),
            f"Korvix.lin.xz?sha256={new_digest}": (200, immutable, files[f"builds/{new_digest}.xz"]),
            "Korvix.lin.xz": (200, minute, files[f"builds/{new_digest}.xz"]),
            f"Korvix.lin.xz?sha256={'0' * 64}": (200, minute, files[f"builds/{new_digest}.xz"]),
            f"Korvix.lin?sha256={old_digest}": (200, immutable, old),
            f"Korvix.lin?sha256={old_digest.upper()}": (200, minute, new),
            patch: (200, immutable, files[patch]),
            f"builds/{old_digest}": (404, None, None),
            f"builds/{new_digest}.xz": (404, None, None),
            ".publications": (404, None, None),
        }
        guide = guide_server_block(PORT, root)
        origin = (f"  include {ORIGIN_MAP};\n  server {{\n    listen 127.0.0.1:{PORT} ssl;\n    ssl_certificate {PKI}/server.pem;\n"
                  f"    ssl_certificate_key {PKI}/server.key;\n    root {root};\n    include {ORIGIN_CONF};\n  }}")
        self.server.stop()
        self.addCleanup(self.server.start)
        for name, block in (("the guide's server block", guide), ("origin-nginx.conf", origin)):
            with self.subTest(name):
                work = os.path.join(self.root, "nginx-" + name.split()[0].strip("'"))
                write_nginx_config(work, f"  access_log {work}/access.log;\n{block}")
                pid = start_nginx(work)
                try:
                    self.assertEqual({path: self.get(path) for path in expected}, expected)
                finally:
                    stop_nginx(work, pid)

    @staticmethod
    def get(path):
        context = ssl.create_default_context(cafile=os.path.join(PKI, "ca.pem"))
        connection = http.client.HTTPSConnection("localhost", PORT, context=context, timeout=10)
        try:
            connection.request("GET", "/updates/" + path)
            response = connection.getresponse()
            body = response.read()
            if response.status != 200:
                return response.status, None, None
            return response.status, response.getheader("Cache-Control"), body
        finally:
            connection.close()


if __name__ == "__main__":
    unittest.main()
