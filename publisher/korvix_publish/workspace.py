"""Where a publication is prepared: temporary files beside their places in the updates folder
(".NAME.XXXXXXXX", which the web server does not serve), made readable by all and flushed, then
renamed into place; and a scratch folder outside it for what is made before it is staged. What
is not renamed, and the scratch folder, are removed on every way out, and so are the store's
folders (builds/, patches/) made for the publication if they are left empty."""
import hashlib
import os
import shutil
import tempfile

from .refusal import Refused

BLOCK = 1 << 20
PUBLISHED_MODE = 0o644
FOLDER_MODE = 0o755


class Workspace:
    def __init__(self, folder):
        self.folder = folder
        self.temporary = []
        self.made_folders = []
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
        for path in reversed(self.made_folders):
            try:
                os.rmdir(path)
            except OSError:
                pass  # not empty: something went live in it
        shutil.rmtree(self.scratch, ignore_errors=True)

    def in_scratch(self, name):
        return os.path.join(self.scratch, name)

    def subfolder(self, name):
        """The folder FOLDER/NAME, made (mode 0755) when missing."""
        path = os.path.join(self.folder, name)
        if not os.path.isdir(path):
            try:
                os.mkdir(path)
                self.made_folders.append(path)
                os.chmod(path, FOLDER_MODE)
                _flush(self.folder)
            except OSError as error:
                raise Refused(f"cannot make the folder {path}: {error.strerror}")
        return path

    def stage(self, name, source):
        """A temporary file beside FOLDER/NAME (NAME may be in a folder of the store, such as
        builds/) holding the bytes of the file `source`: (its path, the SHA-256 of the bytes
        written, their length)."""
        digest = hashlib.sha256()
        size = 0
        place, base = os.path.split(name)
        try:
            folder = self.subfolder(place) if place else self.folder
            fd, path = tempfile.mkstemp(prefix=f".{base}.", dir=folder)
        except OSError as error:
            raise Refused(f"cannot copy {source} into {self.folder}: {error.strerror}")
        path = os.path.abspath(path)
        self.temporary.append(path)
        try:
            with os.fdopen(fd, "wb") as out, open(source, "rb") as f:
                os.fchmod(out.fileno(), PUBLISHED_MODE)
                for block in iter(lambda: f.read(BLOCK), b""):
                    out.write(block)
                    digest.update(block)
                    size += len(block)
                out.flush()
                os.fsync(out.fileno())
        except OSError as error:
            raise Refused(f"cannot copy {source} into {self.folder}: {error.strerror}")
        return path, digest.hexdigest(), size

    def go_live(self, staged):
        """Renames each (temporary path, name) into place, in the order given, flushing each
        folder renamed into before a rename into another one (a file of the store is on disk
        before the manifest that names it), and the last one at the end, so the renames outlive a
        power cut in their order."""
        previous = None
        for path, name in staged:
            folder = os.path.dirname(path)
            if previous not in (None, folder):
                _flush(previous)
            previous = folder
            try:
                os.replace(path, os.path.join(self.folder, name))
            except OSError as error:
                raise Refused(f"cannot rename {path} to {name}: {error.strerror}; what was renamed before it "
                              "is live, what follows is not")
            self.temporary.remove(path)
        _flush(previous or self.folder)


def _flush(folder):
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    except OSError:
        pass  # the renames are done; flushing the folder is a kindness to the disk, not a need
