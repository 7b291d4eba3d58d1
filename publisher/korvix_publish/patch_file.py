"""The files a client fetches instead of a whole raw build: a patch from an earlier build
(`.kxpatch`) and the build compressed (`.xz`).

A `.kxpatch` is bsdiff's BSDIFF40 file with its magic replaced and its three bzip2 streams
recompressed with xz, which makes it about a fifth smaller on executables:

    offset 0   8 bytes  magic "KXPATCH1"
    offset 8   8 bytes  u64 little-endian: length X of the control stream as stored
    offset 16  8 bytes  u64 little-endian: length Y of the diff stream as stored
    offset 24  8 bytes  u64 little-endian: length of the new build
    offset 32  X bytes  control stream, one .xz stream
               Y bytes  diff stream, one .xz stream
               rest     extra stream, one .xz stream, to the end of the file

Every .xz stream is LZMA2 at preset 9e with its dictionary lowered to what the input can use (at
most 32 MiB; 4 MiB for a patch's control stream and 8 MiB for its extra stream), so that a client
decodes a compressed build within 34 MiB of memory and the three streams of a patch within 48 MiB. Making a patch costs
what bsdiff costs: about 17 times the new build's size in memory and, for a build of tens of
megabytes, minutes of one core."""
import bz2
import lzma
import os
import struct
import subprocess
import tempfile

from .refusal import Refused

MAGIC = b"KXPATCH1"
BSDIFF_MAGIC = b"BSDIFF40"
HEADER = struct.Struct("<8sQQQ")

MIN_DICT = 4 << 10
MAX_DICT = 32 << 20
# A patch's control and extra streams get smaller dictionaries at most, so that a client decodes
# the three streams of any patch within 48 MiB (src/update/patch/xz_reader.h holds its limits).
MAX_CONTROL_DICT = 4 << 20
MAX_EXTRA_DICT = 8 << 20


def xz_dict_size(n, most=MAX_DICT):
    """The dictionary for an input of `n` bytes: `n` rounded up to a power of two, at least 4 KiB
    and at most `most` (32 MiB: a larger one would only cost the client memory)."""
    size = MIN_DICT
    while size < n and size < most:
        size *= 2
    return size


def _xz(data, most=MAX_DICT):
    """`data` as one .xz stream at preset 9e with the dictionary fitted to it, at most `most`."""
    filters = [{"id": lzma.FILTER_LZMA2, "preset": 9 | lzma.PRESET_EXTREME, "dict_size": xz_dict_size(len(data), most)}]
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, filters=filters)


def _offtin(raw):
    """bsdiff's number: sign and magnitude, little-endian, the sign in the top bit of the last byte."""
    value = int.from_bytes(raw, "little")
    if value & (1 << 63):
        return -(value & ((1 << 63) - 1))
    return value


def _write_atomically(out_path, parts):
    """`parts` written one after the other to a file beside `out_path`, then renamed over it."""
    directory = os.path.dirname(os.path.abspath(out_path))
    fd, tmp = tempfile.mkstemp(prefix=".tmp-", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            for part in parts:
                f.write(part)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o644)
        os.replace(tmp, out_path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    return sum(len(part) for part in parts)


def _bsdiff(old_path, new_path):
    """bsdiff's BSDIFF40 output for the two files, as bytes."""
    with tempfile.TemporaryDirectory(prefix="kxpatch-") as folder:
        out = os.path.join(folder, "patch")
        try:
            result = subprocess.run(["bsdiff", old_path, new_path, out], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        except OSError as error:
            raise Refused(f"cannot run bsdiff: {error.strerror} (Debian's package bsdiff provides it)")
        if result.returncode != 0:
            detail = result.stderr.decode("utf-8", "replace").strip()
            raise Refused(f"bsdiff {old_path} {new_path} failed with status {result.returncode}: {detail}")
        with open(out, "rb") as f:
            return f.read()


def _bsdiff_streams(data, new_size):
    """The three decoded streams (control, diff, extra) of a BSDIFF40 file."""
    if len(data) < 32 or data[:8] != BSDIFF_MAGIC:
        raise Refused("bsdiff wrote something that is not a BSDIFF40 file")
    ctrl_len, diff_len, size = (_offtin(data[i:i + 8]) for i in (8, 16, 24))
    if ctrl_len < 0 or diff_len < 0 or 32 + ctrl_len + diff_len > len(data) or size != new_size:
        raise Refused("bsdiff wrote a BSDIFF40 file whose header does not fit it")
    ctrl_end = 32 + ctrl_len
    diff_end = ctrl_end + diff_len
    try:
        return (bz2.decompress(data[32:ctrl_end]), bz2.decompress(data[ctrl_end:diff_end]),
                bz2.decompress(data[diff_end:]))
    except (OSError, ValueError) as error:
        raise Refused(f"bsdiff wrote a stream that does not decompress: {error}")


def make_patch(old_path, new_path, out_path):
    """Write the patch from the build at `old_path` to the one at `new_path` to `out_path` (beside
    it, then renamed over it) and return its length in bytes."""
    new_size = os.path.getsize(new_path)
    control, diff, extra = _bsdiff_streams(_bsdiff(old_path, new_path), new_size)
    control_xz, diff_xz, extra_xz = _xz(control, MAX_CONTROL_DICT), _xz(diff), _xz(extra, MAX_EXTRA_DICT)
    header = HEADER.pack(MAGIC, len(control_xz), len(diff_xz), new_size)
    return _write_atomically(out_path, [header, control_xz, diff_xz, extra_xz])


def compress_build(path, out_path):
    """Write the build at `path` as one .xz stream to `out_path` (beside it, then renamed over it)
    and return its length in bytes."""
    with open(path, "rb") as f:
        data = f.read()
    return _write_atomically(out_path, [_xz(data)])
