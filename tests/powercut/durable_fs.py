"""A test file system (FUSE) that remembers what a power cut would keep, and injects disk faults.

It passes every operation through to a backing folder and keeps, beside it, the durable state
under a strict POSIX model:
  - a file's data and mode become durable when that file is flushed (fsync or fdatasync);
  - a name (create, rename, unlink, mkdir, rmdir, symlink) becomes durable when its folder is
    flushed (fsync of the folder);
  - what stands in the backing folder when the file system is mounted is durable.
A file whose name is durable but whose data never was comes back empty.

On the command "cut" (a line on standard input) it replaces the backing folder's contents by the
durable state and answers "done": the power cut. The caller kills the programs that used the file
system first, then unmounts it, which ends this program.

With --cut-at K it stops at the K-th changing operation (create, write, truncate, fsync, rename,
...): it prints "cut-point K OP NAME" and holds the operation, never carried out, until the
command "release" (sent once the caller has been killed) makes it fail. "count" answers "ops N",
the number of changing operations so far.

Faults (--fault, JSON, any number): {"op": "write", "name": "Korvix.lin.tmp", "after": BYTES}
gives ENOSPC for a write that reaches past BYTES; {"op": "fsync", "name": PATTERN} gives EIO
from fsync; {"op": "read", "name": PATTERN} gives EIO on a read; {"op": "rename", "name": PATTERN}
gives EIO from a rename whose source or target name matches. PATTERN is an fnmatch pattern of
the last path component.

Usage: durable_fs.py BACKING MOUNTPOINT [--cut-at K] [--fault JSON]...
Test code: no hard links, no extended attributes; one mount lives for one run.
"""
import argparse
import errno
import fnmatch
import json
import os
import shutil
import stat
import sys
import threading

try:
    from fusepy import FUSE, FuseOSError, Operations
except ImportError:  # Debian's python3-fusepy, seen from another Python
    sys.path.append("/usr/lib/python3/dist-packages")
    from fusepy import FUSE, FuseOSError, Operations


class Node:
    """One file, folder or link, whatever names it has had."""
    def __init__(self, kind, mode, data=None, target=None):
        self.kind = kind  # "file", "dir" or "link"
        self.mode = mode  # the durable mode
        self.data = data  # the durable contents of a file (None: never flushed)
        self.target = target  # a link's target
        self.entries = {}  # a folder's durable entries: name -> Node


class DurableFS(Operations):
    use_ns = True  # times in nanoseconds, as the installer sets them

    def __init__(self, backing, cut_at=None, faults=()):
        self.backing = os.path.realpath(backing)
        self.mutex = threading.RLock()
        self.cut_at = cut_at
        self.faults = list(faults)
        self.ops = 0
        self.released = threading.Event()
        self.live = {}  # relative path ("" for the root) -> Node
        self._adopt("")

    # The durable state
    def _adopt(self, rel):
        """Takes what stands at `rel` in the backing folder as durable (at mount time)."""
        full = self._full(rel)
        info = os.lstat(full)
        if stat.S_ISDIR(info.st_mode):
            node = Node("dir", stat.S_IMODE(info.st_mode))
            self.live[rel] = node
            for name in os.listdir(full):
                node.entries[name] = self._adopt(os.path.join(rel, name) if rel else name)
        elif stat.S_ISLNK(info.st_mode):
            node = Node("link", 0o777, target=os.readlink(full))
            self.live[rel] = node
        else:
            with open(full, "rb") as f:
                node = Node("file", stat.S_IMODE(info.st_mode), data=f.read())
            self.live[rel] = node
        return node

    def _restore(self):
        """Replaces the backing folder's contents by the durable state."""
        root = self.live[""]
        for name in os.listdir(self.backing):
            path = os.path.join(self.backing, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)

        def build(folder, node):
            for name, child in node.entries.items():
                path = os.path.join(folder, name)
                if child.kind == "dir":
                    os.mkdir(path)
                    build(path, child)
                    os.chmod(path, child.mode)
                elif child.kind == "link":
                    os.symlink(child.target, path)
                else:
                    with open(path, "wb") as f:
                        f.write(child.data or b"")
                    os.chmod(path, child.mode)
        build(self.backing, root)
        os.chmod(self.backing, root.mode)

    # Bookkeeping
    @staticmethod
    def _rel(path):
        return path.lstrip("/")

    def _full(self, rel):
        return os.path.join(self.backing, rel) if rel else self.backing

    def _parent(self, rel):
        return self.live[os.path.dirname(rel)]

    def _moment(self, op, path):
        """Counts a changing operation; at the chosen one, the power goes (the call never ends)."""
        with self.mutex:
            self.ops += 1
            cut_here = self.cut_at is not None and self.ops == self.cut_at
        if cut_here:
            # The operation is never carried out. The kernel waits for an answer even for a
            # killed caller, so the answer (an error) comes once the caller has been killed.
            print(f"cut-point {self.ops} {op} {os.path.basename(path)}", flush=True)
            self.released.wait()
            raise FuseOSError(errno.EIO)

    def _fault(self, op, *paths, offset=None):
        for fault in self.faults:
            if fault["op"] != op:
                continue
            if not any(fnmatch.fnmatch(os.path.basename(p), fault["name"]) for p in paths):
                continue
            if op == "write":
                if offset is not None and offset > fault["after"]:
                    raise FuseOSError(errno.ENOSPC)
                continue
            raise FuseOSError(errno.EIO)

    # Reading: straight through
    def getattr(self, path, fh=None):
        try:
            info = os.lstat(self._full(self._rel(path)))
        except OSError as error:
            raise FuseOSError(error.errno)
        attributes = {key: getattr(info, key) for key in ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size")}
        # Mounted with use_ns: times in nanoseconds.
        attributes.update(st_atime=info.st_atime_ns, st_mtime=info.st_mtime_ns, st_ctime=info.st_ctime_ns)
        return attributes

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._full(self._rel(path)))

    def readlink(self, path):
        return os.readlink(self._full(self._rel(path)))

    def access(self, path, amode):
        if not os.access(self._full(self._rel(path)), amode):
            raise FuseOSError(errno.EACCES)

    def statfs(self, path):
        info = os.statvfs(self.backing)
        return {key: getattr(info, key) for key in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                                                    "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

    def open(self, path, flags):
        rel = self._rel(path)
        if flags & os.O_TRUNC:
            self._moment("truncate", rel)
        return self._call(os.open, self._full(rel), flags & ~os.O_CREAT)

    def read(self, path, size, offset, fh):
        self._fault("read", self._rel(path))
        return self._call(os.pread, fh, size, offset)

    def release(self, path, fh):
        os.close(fh)

    def flush(self, path, fh):
        return 0

    opendir = None
    releasedir = None

    # Changing: through, with the durable state kept beside
    @staticmethod
    def _call(function, *args):
        try:
            return function(*args)
        except OSError as error:
            raise FuseOSError(error.errno)

    def create(self, path, mode, fi=None):
        rel = self._rel(path)
        self._moment("create", rel)
        with self.mutex:
            fd = self._call(os.open, self._full(rel), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
            self.live[rel] = Node("file", stat.S_IMODE(os.fstat(fd).st_mode))
            return fd

    def write(self, path, data, offset, fh):
        rel = self._rel(path)
        self._moment("write", rel)
        self._fault("write", rel, offset=offset + len(data))
        return self._call(os.pwrite, fh, data, offset)

    def truncate(self, path, length, fh=None):
        rel = self._rel(path)
        self._moment("truncate", rel)
        self._call(os.truncate, self._full(rel), length)

    def fsync(self, path, datasync, fh):
        rel = self._rel(path)
        self._moment("fsync", rel)
        self._fault("fsync", rel)
        with self.mutex:
            node = self.live.get(rel)
            if node is not None and node.kind == "file":
                with open(self._full(rel), "rb") as f:
                    node.data = f.read()
                node.mode = stat.S_IMODE(os.lstat(self._full(rel)).st_mode)

    def fsyncdir(self, path, datasync, fh):
        rel = self._rel(path)
        self._moment("fsyncdir", rel)
        self._fault("fsync", rel or ".")
        with self.mutex:
            node = self.live[rel]
            prefix = rel + "/" if rel else ""
            node.entries = {p[len(prefix):]: n for p, n in self.live.items()
                            if p.startswith(prefix) and p != rel and "/" not in p[len(prefix):]}

    def mkdir(self, path, mode):
        rel = self._rel(path)
        self._moment("mkdir", rel)
        with self.mutex:
            self._call(os.mkdir, self._full(rel), mode)
            self.live[rel] = Node("dir", stat.S_IMODE(os.lstat(self._full(rel)).st_mode))

    def symlink(self, target, source):
        rel = self._rel(target)
        self._moment("symlink", rel)
        with self.mutex:
            self._call(os.symlink, source, self._full(rel))
            self.live[rel] = Node("link", 0o777, target=source)

    def unlink(self, path):
        rel = self._rel(path)
        self._moment("unlink", rel)
        with self.mutex:
            self._call(os.unlink, self._full(rel))
            self.live.pop(rel, None)

    def rmdir(self, path):
        rel = self._rel(path)
        self._moment("rmdir", rel)
        with self.mutex:
            self._call(os.rmdir, self._full(rel))
            self.live.pop(rel, None)

    def rename(self, old, new):
        old_rel, new_rel = self._rel(old), self._rel(new)
        self._moment("rename", old_rel)
        self._fault("rename", old_rel, new_rel)
        with self.mutex:
            self._call(os.rename, self._full(old_rel), self._full(new_rel))
            moved = {p: n for p, n in self.live.items() if p == old_rel or p.startswith(old_rel + "/")}
            for p in list(self.live):
                if p == new_rel or p.startswith(new_rel + "/"):
                    del self.live[p]
            for p, n in moved.items():
                del self.live[p]
                self.live[new_rel + p[len(old_rel):]] = n

    def link(self, target, source):
        raise FuseOSError(errno.EPERM)

    def chmod(self, path, mode):
        rel = self._rel(path)
        self._moment("chmod", rel)
        self._call(os.chmod, self._full(rel), stat.S_IMODE(mode))

    def chown(self, path, uid, gid):
        rel = self._rel(path)
        self._moment("chown", rel)
        self._call(os.lchown, self._full(rel), uid, gid)

    def utimens(self, path, times=None):
        rel = self._rel(path)
        self._moment("utimens", rel)
        try:
            if times is None:
                os.utime(self._full(rel), follow_symlinks=False)
            else:
                os.utime(self._full(rel), ns=tuple(int(t) for t in times), follow_symlinks=False)
        except OSError as error:
            raise FuseOSError(error.errno)


def commands(fs):
    """The control channel: "count" answers the number of changing operations, "cut" cuts the
    power, "exit" ends without a cut (the backing folder keeps everything)."""
    for line in sys.stdin:
        command = line.strip()
        if command == "release":
            fs.released.set()
            print("done", flush=True)
        elif command == "count":
            with fs.mutex:
                print(f"ops {fs.ops}", flush=True)
        elif command == "cut":
            with fs.mutex:
                fs._restore()
            print("done", flush=True)
        elif command == "exit":
            print("done", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("backing")
    parser.add_argument("mountpoint")
    parser.add_argument("--cut-at", type=int)
    parser.add_argument("--fault", action="append", default=[], type=json.loads)
    args = parser.parse_args()
    fs = DurableFS(args.backing, args.cut_at, args.fault)
    threading.Thread(target=commands, args=(fs,), daemon=True).start()
    print("mounting", flush=True)
    FUSE(fs, args.mountpoint, foreground=True, nothreads=False, default_permissions=True, allow_other=True,
         big_writes=True, attr_timeout=0, entry_timeout=0, negative_timeout=0)


if __name__ == "__main__":
    main()
