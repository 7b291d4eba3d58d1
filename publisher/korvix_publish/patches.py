"""What --delta publishes besides the control file, for clients to fetch fewer bytes than the raw
build: the build compressed (builds/<D>.xz, live as Korvix.lin.xz) and one patch to it from each
build kept (patches/<F>-<D>.kxpatch), with the build itself kept in the store (builds/<D>) to make
the next release's patches from. Their lengths go in the signature (xz_size, and patches as F:N
items), so a client asks only for files that exist and takes no unsigned length. patch_file.py
makes the files.

Store files are named by the digests of what they hold, so they never change: one already in the
store (the same build published again) is used as it is. A patch no smaller than the compressed
build (or than the build, when compressing it saves nothing, and no compressed build is published)
is left out: a client would fetch more with it."""
import dataclasses
import os
import re
from typing import Dict, List, Optional, Tuple

from . import patch_file, progress
from .manifest import SIGNATURE
from .refusal import Refused
from .signed_fields import fields_in
from .signing import published_comment

COMPRESSED = "Korvix.lin.xz"
STORE = "builds"
PATCHES = "patches"
DEFAULT_KEEP = 3

_ITEM = re.compile(r"([0-9a-f]{64}):([0-9]{1,20})")
_SIZE = re.compile(r"[0-9]{1,20}")


def store_build(digest):
    return f"{STORE}/{digest}"


def store_compressed(digest):
    return f"{STORE}/{digest}.xz"


def patch_name(old, new):
    return f"{PATCHES}/{old}-{new}.kxpatch"


@dataclasses.dataclass
class Delivery:
    # (the file, its name in the store, its live name or None, the signed fields that name it), as
    # main.extra_files lists the files made from a build.
    extras: List[Tuple[str, str, Optional[str], Dict[str, object]]] = dataclasses.field(default_factory=list)
    names: List[str] = dataclasses.field(default_factory=list)  # the store files the signature names
    lines: List[str] = dataclasses.field(default_factory=list)  # what was made, for the output

    @property
    def values(self):
        return {**NONE, **{k: v for *_, fields in self.extras for k, v in fields.items()}}


# The signed fields of a publication without a compressed build or patches.
NONE = {"xz_size": None, "patches": None}


def _share(size, build_size):
    return f"{100 * size / build_size:.1f} %" if build_size else "all"


def prepare(workspace, folder, build_path, digest, build_size, kept):
    """The files to publish beside the build at `build_path` (`digest` and `build_size` its own),
    made in the scratch folder of `workspace` (or found in the store), and their signed fields,
    with patches from the builds `kept` (digests, newest first)."""
    delivery = Delivery()
    in_store = lambda name: os.path.isfile(os.path.join(folder, name))

    compressed_name = store_compressed(digest)
    if in_store(compressed_name):
        compressed = os.path.join(folder, compressed_name)
    else:
        compressed = workspace.in_scratch("build.xz")
        with progress.step(f"compressing the build ({build_size} bytes)"):
            patch_file.compress_build(build_path, compressed)
    xz_size = os.path.getsize(compressed)
    if xz_size < build_size:
        delivery.extras.append((compressed, compressed_name, COMPRESSED, {"xz_size": xz_size}))
        delivery.names.append(compressed_name)
        delivery.lines.append(f"compressed {COMPRESSED}: {xz_size} bytes, {_share(xz_size, build_size)} of the build")
    # A way is worth publishing only when a client fetches less by it.
    smallest = min(xz_size, build_size)

    items = []
    for old in kept:
        name = patch_name(old, digest)
        if in_store(name):
            made = os.path.join(folder, name)
            size = os.path.getsize(made)
        else:
            made = workspace.in_scratch(f"{old}.kxpatch")
            with progress.step(f"making the patch from {old}"):
                size = patch_file.make_patch(os.path.join(folder, store_build(old)), build_path, made)
            if size >= smallest:
                delivery.lines.append(f"no patch from {old}: {size} bytes, no smaller than the "
                                      + ("compressed build" if xz_size < build_size else "build"))
                continue
        items.append(f"{old}:{size}")
        delivery.extras.append((made, name, None, {}))
        delivery.names.append(name)
        delivery.lines.append(f"patch from {old}: {size} bytes, {_share(size, build_size)} of the build")
    if items:
        made, name, live, _ = delivery.extras[-1]
        delivery.extras[-1] = (made, name, live, {"patches": ",".join(items)})
    return delivery


def published(folder, digest):
    """The signed fields xz_size and patches of the signature published in `folder` for the build
    `digest`, once the files they name are checked to be there with those lengths (for --resign,
    which keeps them); NONE when it names neither. A field malformed or a file missing or of
    another length is a refusal: signing again would announce files that clients cannot take."""
    found = fields_in(published_comment(os.path.join(folder, SIGNATURE)) or "")
    values = dict(NONE)
    how = "publish the build again with --sign and --delta"
    sizes = found.get("xz_size", [])
    if sizes:
        if len(sizes) != 1 or not _SIZE.fullmatch(sizes[0]):
            raise Refused(f"{folder}/{SIGNATURE} has a malformed xz_size: {how}")
        _check_length(folder, COMPRESSED, int(sizes[0]), how)
        values["xz_size"] = int(sizes[0])
    items = found.get("patches", [])
    if items:
        if len(items) != 1:
            raise Refused(f"{folder}/{SIGNATURE} has more than one patches field: {how}")
        for item in items[0].split(","):
            match = _ITEM.fullmatch(item)
            if not match:
                raise Refused(f"{folder}/{SIGNATURE} names a patch malformed ({item}): {how}")
            _check_length(folder, patch_name(match.group(1), digest), int(match.group(2)), how)
        values["patches"] = items[0]
    return values


def _check_length(folder, name, size, how):
    try:
        matches = os.stat(os.path.join(folder, name)).st_size == size
    except OSError:
        matches = False
    if not matches:
        raise Refused(f"{folder}/{name} is not the file of {size} bytes that {SIGNATURE} names: {how}")


def named_files(values, digest):
    """The files, and the query each is asked for with, that the signed `values` name: what
    --check fetches as clients fetch them."""
    names, queries = [], {}
    if values.get("xz_size") is not None:
        names.append(COMPRESSED)
        queries[COMPRESSED] = f"?sha256={digest}"
    for item in (values.get("patches") or "").split(","):
        if item:
            names.append(patch_name(item.split(":")[0], digest))
    return names, queries
