"""A publication made safe against a kill at any instant, by a journal.

Everything a publication writes is first a flushed temporary file (workspace.py): its builds and
their extra files (the control file, ...) in the store (builds/<sha256>, written once, never
changed), hard links of them to go live under the names clients know (Korvix.lin,
Korvix.lin.zsync, korvix_updater), the signature and the manifest. The live files it replaces are
kept as hard links (".publishing.before.NAME...") too. Then the journal, `.publish-journal` in the
folder, is written whole: the renames in their order (the store's first, the manifest last), the
names that were absent before, the store files new to it, the live names to remove once the
manifest is in place, and what the history gains. Then the renames, then those removals and the
history, then the journal is removed.

The manifest's rename is the moment the publication happens (or, when the manifest's bytes stay
the same, the rename of the signature into the store: Publication.signature). Killed before it, the next command on
the folder (under the lock, lock.py) undoes it: the kept live files are renamed back, the names
absent before removed, the store files new to it removed; killed after it, the next command
completes it (the removals, the history). Either way every temporary file goes, and it says which
in one line. A client meanwhile reads the old manifest or the new one, and finds the build either
names: in the store under its digest (the origin answers NAME?sha256=D from builds/D,
docs/origin-nginx.conf), and under its live name for the renames' order."""
import json
import os
import signal

from . import history
from .manifest import MANIFEST, SIGNATURE, sha256_of
from .refusal import Refused, say
from .workspace import BUILDS, PATCHES, SIGNATURES, TEMPORARY_PREFIX, fsync_folder, temporary_name

JOURNAL = ".publish-journal"
BACKUP = "before."
_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# What the last publication made live names, once made (an interruption after it says so).
committed = None


def _link_or_copy(source, destination):
    try:
        os.link(source, destination)
    except OSError:
        import shutil  # a file system without hard links: a copy, flushed
        shutil.copy2(source, destination)
        with open(destination, "rb+") as f:
            os.fsync(f.fileno())


class Publication:
    """The renames that make one publication live, and what follows them; `what` names it in the
    lines ("publication of 4.8 (<sha256>)")."""

    def __init__(self, folder, workspace, what):
        self.folder, self.workspace, self.what = folder, workspace, what
        self.renames = []   # (temporary, destination), relative to the folder
        self.new = []       # store files it adds
        self.removals = []  # live names removed once the manifest is in place
        self.remembered = []  # (kind, version, digest) for the history
        self.commit_at = None  # the rename that makes it (None: the last, the manifest's)

    def _relative(self, path):
        return os.path.relpath(path, self.folder)

    def store(self, temporary, store_name):
        """Puts the staged `temporary` in the store as STORE_NAME (under builds/ or patches/),
        unless the store holds it already (written once: the same digest, the same bytes); returns
        the file that holds its bytes, to link live names to."""
        destination = os.path.join(self.folder, store_name)
        if os.path.isfile(destination):
            os.unlink(temporary)
            self.workspace.forget(temporary)
            return destination
        self.renames.append((self._relative(temporary), store_name))
        self.new.append(store_name)
        return temporary

    def live(self, source, name):
        """NAME in the folder, once the publication is made, the same file as `source` (a store
        file or one staged for the store)."""
        link = temporary_name(self.folder, name)
        try:
            _link_or_copy(source, link)
        except OSError as error:
            raise Refused(f"cannot write {self.folder}/{name}: {error.strerror}")
        self.workspace.temporary.append(link)
        self.renames.append((self._relative(link), name))

    def file(self, temporary, name):
        """A file staged in the folder (the manifest, last) renamed to NAME."""
        self.renames.append((self._relative(temporary), name))

    def signature(self, made, manifest):
        """The signature `made` of the manifest file `manifest`: in the store under the
        manifest's digest (signatures/M.minisig, which the origin answers for
        linux-version.txt.minisig?sha256=M, so the old manifest keeps its own signature until the
        new manifest is in place), then as linux-version.txt.minisig. When the manifest's bytes
        are those published (a re-signing, the live release again), clients see the new
        signature as soon as its store file is in place: that rename is then the one that makes
        the publication, and a kill after it is completed, never undone (a client that accepted
        the new signature would refuse the old one as older)."""
        digest = sha256_of(manifest)
        name = f"{SIGNATURES}/{digest}.minisig"
        live = os.path.join(self.folder, MANIFEST)
        self.renames.append((self._relative(self.workspace.stage(os.path.basename(name), made)[0]), name))
        if not os.path.lexists(os.path.join(self.folder, name)):
            self.new.append(name)
        try:
            unchanged = os.path.isfile(live) and sha256_of(live) == digest
        except OSError:
            unchanged = False
        if unchanged:
            self.commit_at = len(self.renames) - 1
        self.renames.append((self._relative(self.workspace.stage(SIGNATURE, made)[0]), SIGNATURE))

    def commit(self):
        """Makes it live, as the journal says; signals are held meanwhile (a few renames), so
        Ctrl-C or SIGTERM finds the folder before or after, never between."""
        for name in self.new:
            self.workspace.store_folder(os.path.dirname(name))
        kept = {}
        for _, name in self.renames:
            path = os.path.join(self.folder, name)
            if name not in self.new and os.path.lexists(path):
                backup = temporary_name(self.folder, BACKUP + os.path.basename(name))
                try:
                    _link_or_copy(path, backup)
                except OSError as error:
                    raise Refused(f"cannot keep {path} while publishing: {error.strerror}")
                self.workspace.temporary.append(backup)
                kept[name] = self._relative(backup)
        journal = {"what": self.what, "renames": self.renames, "kept": kept,
                   "commit": len(self.renames) - 1 if self.commit_at is None else self.commit_at,
                   "absent": [name for _, name in self.renames if name not in kept and name not in self.new],
                   "new": self.new, "removals": self.removals, "history": self.remembered}
        signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS)
        try:
            _write_journal(self.folder, journal)
            done = 0
            try:
                for temporary, name in self.renames:
                    _rename(os.path.join(self.folder, temporary), os.path.join(self.folder, name))
                    done += 1
            except OSError as error:
                if done <= journal["commit"]:
                    _undo(self.folder, journal)
                    raise Refused(f"cannot rename into {self.folder}: {error.strerror}; the folder is as it was")
                raise Refused(f"cannot rename into {self.folder}: {error.strerror}; the publication is live, and the "
                              "next command on the folder completes it")
            _flush(self.folder, journal)
            _complete(self.folder, journal)
            global committed
            committed = self.what
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, _SIGNALS)
        self.workspace.temporary = []


def _rename(temporary, destination):
    os.replace(temporary, destination)
    # Two links of one file: rename(2) leaves both (the name already held these bytes).
    if os.path.lexists(temporary):
        os.unlink(temporary)


def _flush(folder, journal):
    for sub in {os.path.dirname(name) for _, name in journal["renames"]}:
        fsync_folder(os.path.join(folder, sub) if sub else folder)


def _write_journal(folder, journal):
    path = temporary_name(folder, JOURNAL)
    try:
        with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
            json.dump(journal, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(path, os.path.join(folder, JOURNAL))
    except OSError as error:
        raise Refused(f"cannot write the journal {folder}/{JOURNAL}: {error.strerror}")
    fsync_folder(folder)


def _remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _complete(folder, journal):
    """After the rename that makes it: the renames left, the removals, the history, the kept
    files, the journal."""
    for temporary, name in journal["renames"]:
        if os.path.lexists(os.path.join(folder, temporary)):
            _rename(os.path.join(folder, temporary), os.path.join(folder, name))
    _flush(folder, journal)
    for name in journal["removals"]:
        _remove(os.path.join(folder, name))
    history.remember(folder, [tuple(entry) for entry in journal["history"]])
    for backup in journal["kept"].values():
        _remove(os.path.join(folder, backup))
    _remove(os.path.join(folder, JOURNAL))
    fsync_folder(folder)


def _undo(folder, journal):
    """Before the manifest's rename: the live files as they were, the new store files gone."""
    for _, name in reversed(journal["renames"]):
        path = os.path.join(folder, name)
        if name in journal["kept"]:
            backup = os.path.join(folder, journal["kept"][name])
            if os.path.lexists(backup):
                _rename(backup, path)
        elif name in journal["absent"] or name in journal["new"]:
            _remove(path)
    _flush(folder, journal)
    _remove(os.path.join(folder, JOURNAL))
    fsync_folder(folder)


def _temporary_files(folder):
    found = []
    for sub in ("", BUILDS, PATCHES, SIGNATURES):
        where = os.path.join(folder, sub)
        try:
            names = os.listdir(where)
        except OSError:
            continue
        found += [os.path.join(where, name) for name in names if name.startswith(TEMPORARY_PREFIX)]
    return found


def heal(folder):
    """Under the lock, before anything else: completes or undoes the publication a kill
    interrupted, saying which, and removes every temporary file left."""
    path = os.path.join(folder, JOURNAL)
    journal = None
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            journal = json.load(f)
    except FileNotFoundError:
        pass
    except (OSError, ValueError) as error:
        raise Refused(f"cannot read the journal {path} of an interrupted publication: {error}; "
                      "see docs/publishing.md (a killed publication)")
    if journal is not None:
        making = journal["renames"][journal["commit"]][0]
        if os.path.lexists(os.path.join(folder, making)):
            _undo(folder, journal)
            say(f"undid the interrupted {journal['what']} in {folder}: the release before it is live")
        else:
            _complete(folder, journal)
            say(f"completed the interrupted {journal['what']} in {folder}: it is live")
    left = _temporary_files(folder)
    for leftover in left:
        _remove(leftover)
    if left and journal is None:
        say(f"removed {len(left)} temporary files of an interrupted publication in {folder}; the release live "
            "is unchanged")
