"""What an updater build says about itself without being run: whether the file is an ELF
executable, and the updater version embedded in it, the ELF note of owner "korvix_updater" and
type 1 whose descriptor is the version and a NUL byte (src/update/self/version_note.h writes it into
the section .note.korvix, which the linker puts into a PT_NOTE segment), and the key ids of the
public keys it trusts, the note of the same owner and type 2 whose descriptor is the ids (16
upper-case hexadecimal digits each, as minisign shows a key id) separated by single blanks and a
NUL byte; a build without keys has no such note, and one with no note or an empty one trusts no
key. The notes are found through the program headers, as the updater finds them, so a stripped
build reads the same.

Standard library only."""
import struct
from collections import namedtuple

ELF_MAGIC = b"\x7fELF"
ET_EXEC, ET_DYN = 2, 3
PT_INTERP, PT_NOTE = 3, 4
VERSION_NOTE_OWNER = b"korvix_updater"
VERSION_NOTE_TYPE = 1
KEYS_NOTE_TYPE = 2
MAX_PROGRAM_HEADERS = 65536  # bytes of the table; Linux refuses to run a file with more
MAX_NOTES = 64 * 1024  # bytes of one note segment that are read

UpdaterBuild = namedtuple("UpdaterBuild", "is_elf_executable version")


class MalformedBuild(Exception):
    """An ELF file whose headers or notes are cut short or overrun what holds them."""


def _text_of(descriptor, what):
    if not descriptor.endswith(b"\0") or descriptor.index(b"\0") != len(descriptor) - 1:
        raise MalformedBuild(f"its {what} note is not one text ended by a NUL byte")
    return descriptor[:-1].decode("utf-8", "replace")


def _notes(notes, align, order, found):
    """Adds to `found` (type -> text) the updater's notes in one note segment."""
    step = 8 if align == 8 else 4
    pad = lambda n: (n + step - 1) // step * step  # noqa: E731
    at = 0
    while len(notes) - at >= 12:
        owner_size, descriptor_size, kind = struct.unpack_from(order + "III", notes, at)
        owner_at = at + 12
        # Offsets from the segment's start (which is aligned) are padded, as readelf and the loader do.
        descriptor_at = pad(owner_at + owner_size)
        if descriptor_at + descriptor_size > len(notes):
            raise MalformedBuild("a note overruns its segment")
        owner = notes[owner_at:owner_at + owner_size]
        descriptor = notes[descriptor_at:descriptor_at + descriptor_size]
        if owner == VERSION_NOTE_OWNER + b"\0" and kind not in found:
            if kind == VERSION_NOTE_TYPE:
                if len(descriptor) < 2:
                    raise MalformedBuild("its updater version note is not one text ended by a NUL byte")
                found[kind] = _text_of(descriptor, "updater version")
            elif kind == KEYS_NOTE_TYPE:
                found[kind] = _text_of(descriptor, "key ids")
        at = pad(descriptor_at + descriptor_size)


def read_updater_build(path):
    """UpdaterBuild(is_elf_executable, version) of the file at `path`: is_elf_executable when it
    is an ELF file of type ET_EXEC, or ET_DYN with a program interpreter (a position-independent
    executable, not a library); version the embedded updater version, or None. A file that is not
    ELF gives (False, None); MalformedBuild for an ELF file whose headers are cut short, OSError for
    one that cannot be read."""
    executable, found = _read_notes(path)
    return UpdaterBuild(executable, found.get(VERSION_NOTE_TYPE))


def embedded_key_ids(path):
    """The key ids that the keys note of the file at `path` lists: empty without one (a build
    without keys, or not ELF). MalformedBuild and OSError as read_updater_build."""
    text = _read_notes(path)[1].get(KEYS_NOTE_TYPE, "")
    return text.split(" ") if text else []


def _read_notes(path):
    """(is_elf_executable, type -> text of the updater's notes) of the file at `path`. A file that
    is not ELF gives (False, {})."""
    with open(path, "rb") as f:
        def read(offset, size):
            f.seek(offset)
            data = f.read(size)
            if len(data) < size:
                raise MalformedBuild(f"{path} is cut short at byte {offset + len(data)}")
            return data

        head = f.read(64)
        if head[:4] != ELF_MAGIC:
            return False, {}
        if len(head) < 20 or head[4] not in (1, 2) or head[5] not in (1, 2):
            raise MalformedBuild(f"{path} has an ELF header that is cut short or of no known class or byte order")
        wide = head[4] == 2
        order = "<" if head[5] == 1 else ">"
        if len(head) < (64 if wide else 52):
            raise MalformedBuild(f"{path} has an ELF header that is cut short")
        (elf_type,) = struct.unpack_from(order + "H", head, 16)
        if wide:
            (table, ) = struct.unpack_from(order + "Q", head, 32)
            entry_size, entries = struct.unpack_from(order + "HH", head, 54)
        else:
            (table, ) = struct.unpack_from(order + "I", head, 28)
            entry_size, entries = struct.unpack_from(order + "HH", head, 42)
        if entries and entry_size < (56 if wide else 32):
            raise MalformedBuild(f"{path} has program header entries of {entry_size} bytes")
        if entries * entry_size > MAX_PROGRAM_HEADERS:
            raise MalformedBuild(f"{path} has a program header table larger than 64 KiB")
        segments = []
        data = read(table, entries * entry_size) if entries else b""
        for i in range(entries):
            at = i * entry_size
            if wide:
                kind, _, offset, _, _, size, _, align = struct.unpack_from(order + "IIQQQQQQ", data, at)
            else:
                kind, offset, _, _, size, _, _, align = struct.unpack_from(order + "IIIIIIII", data, at)
            segments.append((kind, offset, size, align))
        executable = elf_type == ET_EXEC or (elf_type == ET_DYN and any(s[0] == PT_INTERP for s in segments))
        found = {}
        for kind, offset, size, align in segments:
            if kind == PT_NOTE:
                _notes(read(offset, min(size, MAX_NOTES)), align, order, found)
        return executable, found
