"""What was ever published into an updates folder: each version with the digest of its build, for
the application's builds and the updater's own, in `.publish-history` in the folder (lines
"KIND<TAB>VERSION<TAB>SHA256", KIND "build" or "updater"; never served, as no dot file is). A
version once published names that build for good: clients on it compare versions only, so they
would never take another build under it. A folder published into before the history was kept
starts from what its manifest and signature name."""
import os

from .manifest import read_published
from .refusal import Refused
from .workspace import write_whole

HISTORY = ".publish-history"
BUILD_KIND, UPDATER_KIND = "build", "updater"


def read(folder):
    """The (kind, version, digest) remembered for `folder`, oldest first."""
    path = os.path.join(folder, HISTORY)
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "surrogateescape")
    except FileNotFoundError:
        return _from_the_live_files(folder)
    except OSError as error:
        raise Refused(f"cannot read {path}: {error.strerror}")
    entries = []
    for line in text.split("\n"):
        parts = line.split("\t")
        if len(parts) == 3:
            entries.append(tuple(parts))
    return entries


def _from_the_live_files(folder):
    from .updater_release import published_version_and_digest  # the signature's fields
    entries = []
    published = read_published(folder)
    if published and len(published[1]) == 64:
        entries.append((BUILD_KIND, published[0], published[1]))
    updater = published_version_and_digest(folder)
    if updater:
        entries.append((UPDATER_KIND, *updater))
    return entries


def earlier_digest(entries, kind, version, digest):
    """The digest of another build published before as `version` (of `kind`), or None."""
    return next((d for k, v, d in entries if k == kind and v == version and d != digest), None)


def remember(folder, additions):
    """Adds the (kind, version, digest) not yet remembered; written whole (temporary file, flush,
    rename), so a kill leaves the history before or after, and a second call adds nothing."""
    entries = read(folder)
    new = [entry for entry in additions if entry not in entries]
    if not new and os.path.exists(os.path.join(folder, HISTORY)):
        return
    text = "".join(f"{k}\t{v}\t{d}\n" for k, v, d in entries + new)
    write_whole(folder, HISTORY, text.encode("utf-8", "surrogateescape"))
