"""The command line: the usage text, the options, and the checks each option makes as it is read.

Options are read in order up to the first argument that is not one (or up to "--"), so that
VERSION, BUILD_FILE and UPDATES_FOLDER may begin with a dash once they have begun; each option
that takes a value takes the next argument, whatever it begins with. An option is checked at the
moment it is read (a key file that cannot be read, a tool that is missing), so the first mistake
on the line is the one reported.
"""
import argparse
import dataclasses
import os
import re
import shutil
from typing import List, Optional

from .refusal import HelpAsked, Refused
from .rollout import percentage
from .updater_release import WITHDRAW, embedded_version

USAGE = """\
Usage: publish-build [OPTION]... VERSION BUILD_FILE UPDATES_FOLDER
       publish-build --resign SECRET_KEY_FILE --public-key FILE [--expires DURATION]
                     [--rollout-max PERCENT] [--check URL] UPDATES_FOLDER
       publish-build --check URL UPDATES_FOLDER

Publishes BUILD_FILE as VERSION in UPDATES_FOLDER, the folder the web server serves as /updates:
the build in the store under its digest (builds/SHA256, with its extra files beside it: its
control file builds/SHA256.zsync), then under the names clients know: Korvix.lin, (--updater)
korvix_updater, (--delta) Korvix.lin.zsync, (--sign) linux-version.txt.minisig, and last the
manifest linux-version.txt ("VERSION|sha256"). Nothing is renamed into place unless every check
passes; a refusal is one line on standard error, status 1, and the folder is left as it was.
One command at a time writes a folder: each holds a lock on .FOLDER.lock beside it. A command
killed half-way is completed or undone by the next one on the folder, which says which. The
third form only checks what the live server serves, and the live signature's expiry (a monitor's
command).

Options:
  --sign SECRET_KEY_FILE  sign the manifest with minisign. minisign asks for the key's password on
                          the terminal; from a script, give it on standard input:
                            printf '%s\\n' "$PASSWORD" | publish-build --sign KEY --public-key PUB ...
  --expires DURATION      how long the signature is believed: a number with s, m, h, d or w
                          (default 7d, at least 1d); re-sign before then with --resign, or clients stop
                          updating and say that the manifest expired
  --resign SECRET_KEY_FILE
                          sign the manifest already published in UPDATES_FOLDER again with a new
                          timestamp and expiry, keeping its rollout (a new cap with
                          --rollout-max). The signature is replaced, and the manifest is written
                          again with the same bytes, so that caches keyed by its validator fetch
                          the new signature as soon as their copy of the manifest expires. The
                          updater build published (--updater) stays named in it, once
                          korvix_updater is checked to be that build
  --public-key FILE       a minisign public key the clients were built with (a .pub file, or any
                          file of RW... lines); repeatable; required with --sign and --resign. The new signature
                          must verify with one of them.
  --updater UPDATER_FILE  with --sign: publish UPDATER_FILE, a korvix_updater build, beside the
                          application's as korvix_updater, and name it in the signature (its
                          version, read from the version the file embeds, its SHA-256 and size):
                          clients then replace themselves with it. Without --updater, the updater
                          build already published stays published and named in the new signature
                          (korvix_updater is checked to be that build). --updater none withdraws
                          it: the signature names none, korvix_updater is removed once the
                          manifest is in place, and clients keep the updater they have (a file
                          named none is ./none)
  --rollout DURATION      a staged rollout (needs --sign): the share of installs offered the
                          build rises linearly from 0 % at publishing to 100 % after DURATION
                          (the syntax of --expires), with no further step; each install takes
                          it at its first run after its own turn. With --rollout 3d:
                            publishing 0 %, 6h 8.3 %, 12h 16.6 %, 1d 33.3 %, 2d 66.6 %, 3d 100 %
                          (publish-build --rollout D [--rollout-max P] --help shows the moments)
  --rollout-max PERCENT   offer the build to at most PERCENT of installs: a whole number from 0
                          to 100, with or without %; 0 halts the rollout. With --resign, the new
                          cap of the published ramp, whose start and duration are kept:
                            halt:   publish-build --resign KEY --public-key PUB --rollout-max 0 UPDATES_FOLDER
                            resume: publish-build --resign KEY --public-key PUB --rollout-max 100 UPDATES_FOLDER
                          A halt cannot stop a build an install has already staged (its next run
                          installs it); withdraw a bad build by publishing the previous one again.
                          The updater's own build (--updater) has no ramp of its own: an install
                          takes it once it has the application's build
  --delta                 also publish, for clients to fetch fewer bytes: Korvix.lin.zsync for
                          delta updates (needs zsyncmake); the build compressed (Korvix.lin.xz,
                          and builds/SHA256.xz); and one patch to it from each build kept
                          (patches/OLD-NEW.kxpatch, needs bsdiff), the builds kept being the last
                          ones published here, in the store (builds/SHA256).
                          Their lengths are signed (xz_size, patches). What it costs, measured on
                          real executables (docs/performance.md): python3.11's 6.8 MB, 8 s of one
                          core per patch, and with the compressed build and the control file 17 s
                          and 106 MiB of memory at the peak; ssh's 1.1 MB, 1.2 s per patch, 2.6 s
                          and 38 MiB in all. Time and memory grow with the build's size about in
                          proportion (minutes and gigabytes for hundreds of megabytes), once per
                          build kept. A terminal shows the seconds of any step longer than 3 s.
                          Files no manifest names any more are removed a day after they stopped
                          being named (a cache's copy of a manifest and its signature has expired
                          by then, and a client's run has ended)
  --keep-builds N         with --delta: how many of the builds published before are kept to make
                          patches from (default 3; 0 keeps none and makes no patch)
  --force                 replace a published VERSION by a different build (clients already on
                          VERSION will not update to it)
  --root DIR              the served root: every folder from DIR down to UPDATES_FOLDER must let
                          others (the web server's user) through; / by default. UPDATES_FOLDER may
                          be a symbolic link in DIR to a folder elsewhere: the web server follows it
  --check URL             after publishing, fetch the manifest (and signature, control file,
                          korvix_updater under its digest, Korvix.lin.xz under the build's digest,
                          the patches the signature names) from URL, the clients' base URL ending
                          in /updates, as clients ask for them, and compare them with what was
                          written (curl; CURL_CA_BUNDLE names a CA file of one's own); then status
                          3 when the live signature expires within 2 days. With --sign or --resign,
                          first compare this machine's clock with the server's (its Date), 5
                          minutes either way. Alone (--check URL UPDATES_FOLDER) it publishes nothing
  --wait DURATION         how long to wait for another publication in the folder to end (the
                          syntax of --expires, or 0 to stop at once; default 2m)
  -h, --help              show this help
  --                      the end of the options: what follows is taken as it stands, even when it
                          begins with '-' (the options end too at the first argument that is none)

Refused: a version with '|', a line break, white space or a blank, a character that is not
printable or bytes that are not UTF-8; a build file that changed while it was read (copied,
hashed, and its size, times and inode compared before and after); a new signature that does
not verify with the --public-key keys; a signature published with a date ahead of this machine's
clock (a new one would be older, and clients would refuse it as an older manifest served again);
with --check and --sign, this machine's clock more than {tolerance} ahead of the server's or
behind it; a signature that would expire within a day (--expires under 1d);
without --sign, a linux-version.txt.minisig left from a signed release; --updater without --sign;
--rollout or --rollout-max without --sign; a --rollout-max that is not a whole percentage from 0
to 100; --rollout with --resign; an UPDATER_FILE that is not an ELF executable or embeds no
updater version, embeds no public key (its key ids note) or none that made the new signature;
an updater build under an updater version published before with another build (without --force); a korvix_updater kept (no --updater, or --resign) that is not the build the
published signature names; VERSION published before in the folder with another build (without
--force: the folder remembers every version and digest published); a published file not readable
by others, or a folder on the way to it that others cannot search; another publication in
progress past --wait.

Publishing the release that is live again (same version, same build) keeps its rollout (a halt
stays a halt) unless --rollout or --rollout-max is given. Publishing without --delta removes an
earlier Korvix.lin.zsync and Korvix.lin.xz once the manifest is in place.

Exit status: 0 published (and, with --check, the live files match); 1 refused, nothing published;
2 published, but the live files differ from what was written; 3 (--check) the live files match,
but the live signature expires within 2 days (re-sign it); 130 interrupted (Ctrl-C), the folder
as it was.
"""

# How far this machine's clock may be ahead of the live server's before a signed publication with
# --check is refused. Clocks kept by NTP agree within a second; five minutes is room for a server
# without it and for the seconds a Date header is behind, and it is far inside the day ahead
# that clients tolerate.
CLOCK_TOLERANCE = 5 * 60
CLOCK_TOLERANCE_TEXT = "5 minutes"

USAGE = USAGE.replace("{tolerance}", CLOCK_TOLERANCE_TEXT)

DEFAULT_EXPIRES = "7d"
DEFAULT_WAIT = "2m"


@dataclasses.dataclass
class Options:
    secret_key: Optional[str] = None   # --sign or --resign
    resign: bool = False
    expires: str = DEFAULT_EXPIRES
    lifetime: int = 0                  # --expires in seconds
    public_keys: List[str] = dataclasses.field(default_factory=list)
    delta: bool = False
    keep_builds: Optional[int] = None  # --keep-builds N
    force: bool = False
    served_root: str = "/"
    check_url: Optional[str] = None    # without its final "/"
    updater: Optional[str] = None      # --updater: a file, WITHDRAW, or None to keep what is published
    updater_version: Optional[str] = None  # the version that file embeds
    rollout: Optional[str] = None      # --rollout DURATION as given
    rollout_seconds: Optional[int] = None
    rollout_max_text: Optional[str] = None
    rollout_max: Optional[int] = None  # --rollout-max, 0 to 100
    wait: str = DEFAULT_WAIT
    wait_seconds: int = 0
    arguments: List[str] = dataclasses.field(default_factory=list)

    @property
    def signing_option(self):
        return "--resign" if self.resign else "--sign"


def readable_file(path):
    return os.path.isfile(path) and os.access(path, os.R_OK)


class _Help(argparse.Action):
    def __call__(self, parser, namespace, values, option_string=None):
        raise HelpAsked(namespace)


class _SecretKey(argparse.Action):
    """--sign and --resign: the last one names the key; --resign anywhere makes it a re-signing."""
    def __call__(self, parser, namespace, value, option_string=None):
        namespace.secret_key = value
        if option_string == "--resign":
            namespace.resign = True
        if not readable_file(value):
            raise Refused(f"cannot read the secret key file {value}")
        if shutil.which("minisign") is None:
            raise Refused("signing needs minisign (Debian package minisign)")


class _Delta(argparse.Action):
    def __call__(self, parser, namespace, values, option_string=None):
        namespace.delta = True
        if shutil.which("zsyncmake") is None:
            raise Refused("--delta needs zsyncmake (Debian package zsync)")


class _KeepBuilds(argparse.Action):
    def __call__(self, parser, namespace, value, option_string=None):
        if not re.fullmatch(r"[0-9]{1,3}", value):
            raise Refused(f"--keep-builds takes a whole number of builds from 0 to 999 (got '{value}')")
        namespace.keep_builds = int(value)


class _CheckUrl(argparse.Action):
    def __call__(self, parser, namespace, value, option_string=None):
        url = value[:-1] if value.endswith("/") else value
        namespace.check_url = url
        if not url.startswith("https://"):
            raise Refused(f"--check needs an https:// URL, as the clients use (got {url})")
        if shutil.which("curl") is None:
            raise Refused("--check needs curl (Debian package curl)")


class _Rollout(argparse.Action):
    def __call__(self, parser, namespace, value, option_string=None):
        namespace.rollout = value
        namespace.rollout_seconds = duration_seconds(value)
        if namespace.rollout_seconds is None:
            raise Refused("--rollout takes a duration: a whole number greater than 0 with s, m, h, d or w "
                          f"(got '{value}')")


class _RolloutMax(argparse.Action):
    def __call__(self, parser, namespace, value, option_string=None):
        namespace.rollout_max_text = value
        namespace.rollout_max = percentage(value)


class _Updater(argparse.Action):
    def __call__(self, parser, namespace, value, option_string=None):
        namespace.updater = value
        namespace.updater_version = None
        if value == WITHDRAW:
            return
        if not readable_file(value):
            raise Refused(f"cannot read the updater file {value}")
        namespace.updater_version = embedded_version(value)


# Each option: its names, what argparse does with it, and for one that takes a value, the words
# of "OPTION needs ..." when the value is missing.
_OPTIONS = [
    (("-h", "--help"), dict(action=_Help, nargs=0), None),
    (("--sign",), dict(action=_SecretKey, dest="secret_key"), "the secret key file"),
    (("--resign",), dict(action=_SecretKey, dest="secret_key"), "the secret key file"),
    (("--expires",), dict(dest="expires"), "a duration"),
    (("--public-key",), dict(action="append", dest="public_keys"), "a public key file"),
    (("--updater",), dict(action=_Updater, dest="updater"), "the updater file (or none)"),
    (("--delta",), dict(action=_Delta, nargs=0), None),
    (("--keep-builds",), dict(action=_KeepBuilds, dest="keep_builds"), "a number of builds"),
    (("--force",), dict(action="store_true", dest="force"), None),
    (("--root",), dict(dest="served_root"), "the served root folder"),
    (("--check",), dict(action=_CheckUrl, dest="check_url"), "the clients' base URL"),
    (("--rollout",), dict(action=_Rollout, dest="rollout"), "a duration"),
    (("--rollout-max",), dict(action=_RolloutMax, dest="rollout_max_text"), "a percentage"),
    (("--wait",), dict(dest="wait"), "a duration"),
]


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Refused(f"{message} (see publish-build --help)")


def _parser():
    parser = _Parser(prog="publish-build", add_help=False, allow_abbrev=False)
    for names, settings, _ in _OPTIONS:
        parser.add_argument(*names, **settings)
    return parser


def _in_order(argv):
    """(the options as argparse reads them, each value joined to its option; the arguments after
    them; the refusal that ended the options early, or None)."""
    takes_value = {name: needs for names, _, needs in _OPTIONS if needs for name in names}
    flags = {name for names, _, needs in _OPTIONS if not needs for name in names}
    read = []
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg == "--":
            return read, argv[i + 1:], None
        if arg in flags:
            read.append(arg)
        elif arg in takes_value:
            if i + 1 == len(argv):
                return read, [], Refused(f"{arg} needs {takes_value[arg]}")
            read.append(f"{arg}={argv[i + 1]}")
            i += 1
        elif arg.startswith("-") and len(arg) > 1:
            return read, [], Refused(f"unknown option {arg} (see publish-build --help)")
        else:
            return read, argv[i:], None
        i += 1
    return read, [], None


def duration_seconds(text):
    """The seconds in DURATION: a whole number greater than 0, at most 9 digits, with an optional
    unit s, m, h, d or w; None for anything else."""
    match = re.fullmatch(r"([1-9][0-9]{0,8})([smhdw]?)", text)
    if not match:
        return None
    return int(match.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800}[match.group(2)]


def parse(argv):
    """The options of `argv`, each checked as it is read, then the checks between them."""
    read, arguments, early_end = _in_order(list(argv))
    options = Options()
    _parser().parse_args(read, namespace=options)
    if early_end:
        raise early_end
    options.public_keys = options.public_keys or []
    options.arguments = arguments
    lifetime = duration_seconds(options.expires)
    if lifetime is None:
        raise Refused("--expires takes a duration: a whole number greater than 0 with s, m, h, d or w "
                      f"(got '{options.expires}')")
    options.lifetime = lifetime
    if options.keep_builds is not None and not options.delta:
        raise Refused("--keep-builds says how many builds --delta keeps for patches: it needs --delta")
    wait = 0 if options.wait == "0" else duration_seconds(options.wait)
    if wait is None:
        raise Refused("--wait takes a duration: 0, or a whole number greater than 0 with s, m, h, d or w "
                      f"(got '{options.wait}')")
    options.wait_seconds = wait
    return options
