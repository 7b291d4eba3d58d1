#include "update/self/embedded_version.h"

#include <elf.h>
#include <fcntl.h>

#include <algorithm>

#include "layout/failure.h"
#include "update/self/version_note.h"
#include "system/elf_file.h"
#include "system/file_system.h"

namespace korvix {

namespace {

// Notes are a few hundred bytes; a larger PT_NOTE segment is read only this far.
constexpr std::uint64_t MAX_NOTES_BYTES = 64 * 1024;
constexpr std::size_t NOTE_HEADER_BYTES = 12;

// Within a segment, the owner and the descriptor of each entry begin at offsets padded to its
// alignment (from the segment's start, which is aligned): 8 for the 8-byte notes of some
// toolchains (.note.gnu.property), 4 otherwise.
std::uint64_t padded(std::uint64_t bytes, std::uint64_t align) {
  const std::uint64_t step = align == 8 ? 8 : 4;
  return (bytes + step - 1) / step * step;
}

// The version in the notes `notes` of a segment aligned to `align`, when one is there.
std::optional<std::string> version_in(std::string_view notes, std::uint64_t align, std::uint8_t order,
                                      const std::string& path) {
  const std::string what = "cannot read the notes of " + path + ": ";
  std::size_t at = 0;
  while (notes.size() - at >= NOTE_HEADER_BYTES) {
    const std::uint64_t owner_size = elf_field(notes, at, 4, order);
    const std::uint64_t descriptor_size = elf_field(notes, at + 4, 4, order);
    const std::uint64_t type = elf_field(notes, at + 8, 4, order);
    const std::size_t owner_at = at + NOTE_HEADER_BYTES;
    // Both sizes are below 2^32: none of these sums overflows.
    const std::uint64_t descriptor_start = padded(owner_at + owner_size, align);
    if (descriptor_start + descriptor_size > notes.size()) throw Failure(what + "an entry overruns its segment");
    const auto descriptor_at = static_cast<std::size_t>(descriptor_start);
    const std::string_view owner = notes.substr(owner_at, static_cast<std::size_t>(owner_size));
    const std::string_view descriptor = notes.substr(descriptor_at, static_cast<std::size_t>(descriptor_size));
    if (type == VERSION_NOTE_TYPE && owner.size() == VERSION_NOTE_OWNER.size() + 1 &&
        owner.substr(0, VERSION_NOTE_OWNER.size()) == VERSION_NOTE_OWNER && owner.back() == '\0') {
      if (descriptor.size() < 2 || descriptor.back() != '\0' || descriptor.find('\0') != descriptor.size() - 1) {
        throw Failure(what + "its updater version note is not one text ended by a NUL byte");
      }
      return std::string(descriptor.substr(0, descriptor.size() - 1));
    }
    const std::uint64_t next = padded(descriptor_at + descriptor_size, align);
    if (next >= notes.size()) break;  // the last entry's padding may run past the segment's end
    at = static_cast<std::size_t>(next);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_embedded_version(const std::string& path) {
  const Fd file = open_file(path, O_RDONLY, "cannot open");
  const std::optional<ElfHeader> header = read_elf_header(file.get(), path);
  if (!header) return std::nullopt;
  for (const ElfSegment& segment : read_program_headers(file.get(), *header, path)) {
    if (segment.type != PT_NOTE) continue;
    const auto size = static_cast<std::size_t>(std::min(segment.file_size, MAX_NOTES_BYTES));
    const std::string notes = read_file_range(file.get(), segment.offset, size, path);
    if (notes.size() < size) throw Failure("cannot read the notes of " + path + ": cut short");
    if (std::optional<std::string> version = version_in(notes, segment.align, header->platform.byte_order, path)) {
      return version;
    }
  }
  return std::nullopt;
}

}  // namespace korvix
