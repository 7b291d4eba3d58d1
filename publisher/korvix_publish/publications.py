"""The record of the publications made into a folder (RECORD, one line each, oldest first): when
each went live, its build's digest, and the files of the store (builds/ and patches/) that its
manifest and signature name. From it come the builds kept for patches (the builds of the last
publications) and the files no manifest can name any more, which are removed.

A file stops being named when the publication that named it is followed by one that does not. It
is removed only RETIRE_AFTER later: a cache keeps the manifest a minute and its signature (which
names the patches and the compressed build's length) a day under the manifest's digest, and a
client that read them may take a run's ceiling of 4 hours to fetch what they name. A day covers
both. Files the record does not name (put there by hand, or before the record existed) are never
removed.

The record is written as a temporary file renamed into place before the manifest, so a
publication killed before its manifest went live leaves, at worst, a line for a build that was
never live (kept for patches all the same, which costs only a patch). The lines of publications
whose files are all removed are dropped afterwards, in a second write, so a run killed between
the two finds the same lines and removes nothing twice."""
import os
import re

from .refusal import say

RECORD = ".publications"
RETIRE_AFTER = 86400

_DIGEST = re.compile(r"[0-9a-f]{64}")
# Store names as this tool writes them; nothing else in a line is ever taken for a file to remove.
_STORE_NAME = re.compile(r"(builds/[0-9a-f]{64}(\.xz|\.zsync)?|patches/[0-9a-f]{64}-[0-9a-f]{64}\.kxpatch)")


class Publication:
    def __init__(self, seconds, digest, names):
        self.seconds, self.digest, self.names = seconds, digest, list(names)

    def line(self):
        return " ".join([str(self.seconds), self.digest, *self.names]) + "\n"


def read(folder):
    """The publications recorded in `folder`, oldest first; lines that are not one are skipped."""
    try:
        with open(os.path.join(folder, RECORD), encoding="ascii", errors="replace") as f:
            rows = f.read().splitlines()
    except FileNotFoundError:
        return []
    except OSError as error:
        say(f"cannot read {folder}/{RECORD}: {error.strerror}; no earlier build is kept for patches", error=True)
        return []
    publications = []
    for row in rows:
        words = row.split(" ")
        if len(words) >= 2 and words[0].isdigit() and _DIGEST.fullmatch(words[1]):
            names = [name for name in words[2:] if _STORE_NAME.fullmatch(name)]
            publications.append(Publication(int(words[0]), words[1], names))
    return publications


def exists(folder):
    return os.path.lexists(os.path.join(folder, RECORD))


def kept_builds(folder, publications, keep, new_digest):
    """The digests of the builds kept for patches to `new_digest`: those of the last `keep`
    publications of other builds, newest first, whose build is in the store."""
    kept = []
    for publication in reversed(publications):
        if len(kept) == keep:
            break
        digest = publication.digest
        if digest != new_digest and digest not in kept and os.path.isfile(os.path.join(folder, "builds", digest)):
            kept.append(digest)
    return kept


def retired(publications, now, kept):
    """(the publications whose files no manifest can name any more, the names of theirs to
    remove): every publication but the last that was followed more than RETIRE_AFTER ago, its
    files but those a later publication names and the builds kept for patches."""
    old = [p for p, after in zip(publications, publications[1:]) if now - after.seconds > RETIRE_AFTER]
    still_named = {name for p in publications if p not in old for name in p.names}
    still_named |= {f"builds/{digest}" for digest in kept}
    names = {name for p in old for name in p.names if name not in still_named}
    # The last publication of a build kept stays in the record: the next one keeps the same builds.
    latest = {p.digest: p for p in publications}
    dropped = [p for p in old if not (p.digest in kept and latest[p.digest] is p)]
    return dropped, sorted(names)


def text(publications):
    return "".join(p.line() for p in publications)


def remove(folder, names):
    """Removes the store's files `names` (those already gone are fine); the lines (for standard
    error) of those that cannot be removed: the publication stands."""
    problems = []
    for name in names:
        try:
            os.unlink(os.path.join(folder, name))
        except FileNotFoundError:
            pass
        except OSError as error:
            problems.append(f"cannot remove {folder}/{name}: {error.strerror}; no manifest names it any more")
    return problems
