"""Where a publication is prepared: temporary files beside their places in the updates folder and
its store (".publishing.NAME.XXXXXXXX", which the web server does not serve), made readable by all
and flushed, then renamed into place by the publication (journal.py); and a scratch folder outside
the updates folder for what is made before it is staged. The temporary files not renamed, and the
scratch folder, are removed on every way out; a kill leaves them to the next command, which
removes every temporary file under the lock (journal.heal)."""
import hashlib
import os
import secrets
import shutil
import tempfile

from .refusal import Refused

BLOCK = 1 << 20
PUBLISHED_MODE = 0o644
TEMPORARY_PREFIX = ".publishing."
# The store: each build under its digest, written once (see journal.py and docs/publishing.md).
BUILDS = "builds"
PATCHES = "patches"
SIGNATURES = "signatures"  # signatures/<sha256 of the manifest>.minisig


def _identity(status):
    """What changes when a file is written, replaced or touched."""
    return (status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns)


def fsync_folder(folder):
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    except OSError:
        pass  # the renames are done; flushing the folder is a kindness to the disk, not a need


def temporary_name(folder, name):
    return os.path.join(folder, f"{TEMPORARY_PREFIX}{name}.{secrets.token_hex(4)}")


def write_whole(folder, name, data):
    """FOLDER/NAME holding `data`, written as a temporary file, flushed and renamed over it."""
    path = temporary_name(folder, name)
    try:
        with open(path, "wb") as f:
            os.fchmod(f.fileno(), PUBLISHED_MODE)
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(path, os.path.join(folder, name))
    except OSError as error:
        try:
            os.unlink(path)
        except OSError:
            pass
        raise Refused(f"cannot write {folder}/{name}: {error.strerror}")
    fsync_folder(folder)


class Workspace:
    def __init__(self, folder):
        self.folder = folder
        self.temporary = []
        self.scratch = os.path.abspath(tempfile.mkdtemp(prefix="publish-build-"))

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        for path in self.temporary:
            try:
                os.unlink(path)
            except OSError:
                pass
        self.temporary = []
        shutil.rmtree(self.scratch, ignore_errors=True)

    def in_scratch(self, name):
        return os.path.join(self.scratch, name)

    def store_folder(self, name):
        """FOLDER/NAME (builds, patches), made when missing, readable and searchable by all."""
        path = os.path.join(self.folder, name)
        try:
            os.makedirs(path, exist_ok=True)
            os.chmod(path, 0o755)
        except OSError as error:
            raise Refused(f"cannot make the store folder {path}: {error.strerror}")
        return path

    def stage(self, name, source, within=None, whole=None):
        """A temporary file beside FOLDER/NAME (or in the folder `within`) holding the bytes of
        the file `source`: (its path, the SHA-256 of the bytes written, their length). The digest
        is of the bytes as they were written to the copy. With `whole` (the name to give in the
        refusal), the source must be the same file, unchanged, before and after it is read: a
        build still being written would otherwise be published torn."""
        folder = within or self.folder
        digest = hashlib.sha256()
        size = 0
        path = os.path.abspath(temporary_name(folder, name))
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, PUBLISHED_MODE)
        except OSError as error:
            raise Refused(f"cannot copy {source} into {folder}: {error.strerror}")
        self.temporary.append(path)
        try:
            before = os.stat(source)
            with os.fdopen(fd, "wb") as out, open(source, "rb") as f:
                os.fchmod(out.fileno(), PUBLISHED_MODE)
                opened = os.fstat(f.fileno())
                for block in iter(lambda: f.read(BLOCK), b""):
                    out.write(block)
                    digest.update(block)
                    size += len(block)
                out.flush()
                os.fsync(out.fileno())
                after = os.fstat(f.fileno())
            again = os.stat(source)
        except OSError as error:
            raise Refused(f"cannot copy {source} into {folder}: {error.strerror}")
        if whole is not None and not (_identity(before) == _identity(opened) == _identity(after) == _identity(again)
                                      and size == after.st_size):
            raise Refused(f"{whole} changed while it was read: publish it once it is written whole")
        return path, digest.hexdigest(), size

    def forget(self, path):
        """A temporary file that the publication now owns (renamed, or removed by it)."""
        if path in self.temporary:
            self.temporary.remove(path)
