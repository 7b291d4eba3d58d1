"""What must hold before anything goes live. Each check raises its refusal, one line, and the
caller then leaves the updates folder as it was."""
import os
import stat
import time

from . import history
from .manifest import SIGNATURE, read_published
from .refusal import Refused
from .signing import signing_time_of


def writable_folder(folder):
    if not (os.path.isdir(folder) and os.access(folder, os.W_OK)):
        raise Refused(f"the updates folder {folder} is not a writable folder")


def _inside(path, top):
    return path == top or path.startswith(top.rstrip("/") + "/")


def _parents(path):
    """`path` and every folder above it, up to /."""
    chain = [path]
    while os.path.dirname(chain[-1]) != chain[-1]:
        chain.append(os.path.dirname(chain[-1]))
    return chain


def served_way(folder, served_root):
    """(the folder's real path, every folder the web server passes through to reach it, the
    folder first): from the served root down to the folder, whether the folder lies in the root
    or is a symbolic link there to a folder elsewhere (the web server follows it, so the way then
    goes on from the link's target, up to where it meets the folders above the root)."""
    if not os.path.isdir(served_root):
        raise Refused(f"the served root {served_root} is not a folder")
    folder_real = os.path.realpath(folder)
    root_real = os.path.realpath(served_root)
    if _inside(folder_real, root_real):
        way = _parents(folder_real)
        return folder_real, way[:way.index(root_real) + 1]
    # The folder as named, component by component: does that path pass through the root?
    named = _parents(os.path.abspath(folder))
    through = next((i for i, path in enumerate(named) if os.path.realpath(path) == root_real), None)
    if through is None:
        raise Refused(f"the updates folder {folder} is not inside the served root {served_root}")
    target = [path for path in _parents(folder_real) if not _inside(root_real, path)]
    way = target + [os.path.realpath(path) for path in named[1:through + 1]]
    return folder_real, list(dict.fromkeys(way))


def _mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def readable_by_others(staged, folder_real, way):
    """The web server runs as another user: it needs read permission for others on every published
    file and search permission for others on every folder on its way to them. The mode bits are
    what counts, not access(2), which says yes to root for everything."""
    for path, name in staged:
        mode = _mode(path)
        if not mode & stat.S_IROTH:
            raise Refused(f"{folder_real}/{name} would be mode {mode:04o}: the web server (another user) could not "
                          "read it; the file system must keep mode 0644")
    # The store's folders (builds/, patches/) are on the way to their files; made for the
    # publication, they are made searchable by all.
    store = [os.path.join(folder_real, os.path.dirname(name)) for _, name in staged if "/" in name]
    for path in way + [path for path in dict.fromkeys(store) if os.path.isdir(path)]:
        mode = _mode(path)
        if not mode & stat.S_IXOTH:
            raise Refused(f"{path} is mode {mode:04o}: the web server (another user) cannot reach the files below it; "
                          f"chmod o+x {path}")


def no_stale_signature(folder):
    """Without --sign, a signature left from a signed release would sit beside a manifest it does
    not cover, which clients that check signatures report as a changed manifest. Removing it
    would not help them either (they would find no signature), so the publication is refused."""
    if os.path.exists(os.path.join(folder, SIGNATURE)):
        raise Refused(f"{folder}/{SIGNATURE} is left from a signed release: clients that check signatures would "
                      "refuse this unsigned manifest; publish with --sign (or remove the signature first if no client "
                      "checks one)")


def version_is_new(folder, version, digest, force, remembered):
    """A version published before with another build (the live one, or an earlier one the
    folder's history remembers): clients on that version compare versions only, so they would
    never fetch the new build. With --force, the warning line to print."""
    published = read_published(folder)
    if published is not None and published[0] == version and published[1] != digest:
        old_digest = published[1]
        if not force:
            raise Refused(f"{version} is already published with another build (sha256 {old_digest}): clients on "
                          f"{version} would not update to this one; publish it as a new version, or use --force")
        return (f"replacing {version} (sha256 {old_digest}) with another build (--force): clients on {version} "
                "will not update to it")
    old_digest = history.earlier_digest(remembered, history.BUILD_KIND, version, digest)
    if old_digest is None:
        return None
    if not force:
        raise Refused(f"{version} was published in {folder} before with another build (sha256 {old_digest}): clients "
                      f"that took it then would not update to this one; publish it as a new version, or use --force")
    return (f"publishing {version} again with another build (--force; sha256 {old_digest} before): clients that "
            f"took it then will not update to it")


def updater_version_is_new(version, digest, force, remembered):
    """An updater build under an updater version published before with another build: clients on
    that version would never take it. With --force, the warning line to print."""
    old_digest = history.earlier_digest(remembered, history.UPDATER_KIND, version, digest)
    if old_digest is None:
        return None
    if not force:
        raise Refused(f"korvix_updater {version} was published before with another build (sha256 {old_digest}): "
                      "clients on it would never take this one; build it with a version of its own "
                      "(KORVIX_UPDATER_VERSION), or use --force")
    return (f"publishing korvix_updater {version} again with another build (--force; sha256 {old_digest} before): "
            "clients on it will not take it")


DAY = 86400


def lasts_a_day(expires, now, server_time, expires_text):
    """A signature that would expire within a day (by this clock, or by the live server's when
    --check asked it) is refused: clients would stop updating before anyone re-signs."""
    reference = max(now, server_time or now)
    if expires - reference < DAY:
        raise Refused(f"a signature of --expires {expires_text} would expire at {utc_text(expires)}, within a day"
                      f"{' of the live server' + chr(39) + 's clock' if server_time and server_time > now else ''}: "
                      "clients would soon refuse the manifest as expired; give --expires 1d or more")


# The signed fields a re-signing sets itself; any other the published signature has (the fields of
# a build's extra files) is kept as it stands.
_RESIGN_SETS = ("timestamp", "expires", "size", "version", "sha256", "updater_version", "updater_sha256",
                "updater_size", "rollout_start", "rollout_duration", "rollout_max")


def extra_fields_kept(published_fields):
    from .signed_fields import read_table
    names = [field.name for field in read_table() if field.name not in _RESIGN_SETS]
    return {name: (published_fields[name][0] if len(published_fields.get(name, [])) == 1 else None)
            for name in names}


# A signature published in the second before this clock's (or the second after it) is waited
# for, not refused: publishing twice in a row is no clock error.
SAME_SECOND = 1


def utc_text(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))


def later_than_published(folder):
    """Waits, if need be, until this clock is past the signing time of the signature published in
    the folder, so that a signature made from now on is later: clients refuse a manifest signed
    before the newest one they accepted, as an older manifest served again. A published signature
    dated ahead of this clock (by more than SAME_SECOND) is a refusal: one of the two clocks is
    wrong, and whatever is signed now would be refused by every client that accepted it."""
    published = signing_time_of(os.path.join(folder, SIGNATURE))
    if published is None or int(time.time()) > published:
        return
    deadline = time.monotonic() + SAME_SECOND + 2
    while published - int(time.time()) <= SAME_SECOND and time.monotonic() < deadline:
        if int(time.time()) > published:
            return
        time.sleep(0.05)
    raise Refused(f"{folder}/{SIGNATURE} is signed at {utc_text(published)}, ahead of this machine's clock: a "
                  "signature made now would be older, and clients that accepted that one would refuse it as an "
                  f"older manifest served again; set this clock right, or publish after {utc_text(published)}")
