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

// The descriptor of the first updater note of type `type` in the notes `notes` of a segment
// aligned to `align`, when one is there.
std::optional<std::string_view> note_in(std::string_view notes, std::uint64_t align, std::uint8_t order,
                                        std::uint32_t wanted, const std::string& path) {
  std::size_t at = 0;
  while (notes.size() - at >= NOTE_HEADER_BYTES) {
    const std::uint64_t owner_size = elf_field(notes, at, 4, order);
    const std::uint64_t descriptor_size = elf_field(notes, at + 4, 4, order);
    const std::uint64_t type = elf_field(notes, at + 8, 4, order);
    const std::size_t owner_at = at + NOTE_HEADER_BYTES;
    // Both sizes are below 2^32: none of these sums overflows.
    const std::uint64_t descriptor_start = padded(owner_at + owner_size, align);
    if (descriptor_start + descriptor_size > notes.size()) {
      throw Failure("cannot read the notes of " + path + ": an entry overruns its segment");
    }
    const auto descriptor_at = static_cast<std::size_t>(descriptor_start);
    const std::string_view owner = notes.substr(owner_at, static_cast<std::size_t>(owner_size));
    if (type == wanted && owner.size() == VERSION_NOTE_OWNER.size() + 1 &&
        owner.substr(0, VERSION_NOTE_OWNER.size()) == VERSION_NOTE_OWNER && owner.back() == '\0') {
      return notes.substr(descriptor_at, static_cast<std::size_t>(descriptor_size));
    }
    const std::uint64_t next = padded(descriptor_at + descriptor_size, align);
    if (next >= notes.size()) break;  // the last entry's padding may run past the segment's end
    at = static_cast<std::size_t>(next);
  }
  return std::nullopt;
}

// The text of the first updater note of type `type` in the executable at `path`, without its
// NUL byte, when it has one; a descriptor that is not one text ended by a NUL byte is a failure
// that says it is the note `what`.
std::optional<std::string> note_text(const std::string& path, std::uint32_t type, std::string_view what) {
  const Fd file = open_file(path, O_RDONLY, "cannot open");
  const std::optional<ElfHeader> header = read_elf_header(file.get(), path);
  if (!header) return std::nullopt;
  for (const ElfSegment& segment : read_program_headers(file.get(), *header, path)) {
    if (segment.type != PT_NOTE) continue;
    const auto size = static_cast<std::size_t>(std::min(segment.file_size, MAX_NOTES_BYTES));
    const std::string notes = read_file_range(file.get(), segment.offset, size, path);
    if (notes.size() < size) throw Failure("cannot read the notes of " + path + ": cut short");
    const std::optional<std::string_view> descriptor =
        note_in(notes, segment.align, header->platform.byte_order, type, path);
    if (!descriptor) continue;
    if (descriptor->empty() || descriptor->back() != '\0' || descriptor->find('\0') != descriptor->size() - 1) {
      throw Failure("cannot read the notes of " + path + ": its " + std::string(what) +
                    " note is not one text ended by a NUL byte");
    }
    return std::string(descriptor->substr(0, descriptor->size() - 1));
  }
  return std::nullopt;
}

bool is_key_id(std::string_view text) {
  if (text.size() != 16) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> read_embedded_version(const std::string& path) {
  std::optional<std::string> version = note_text(path, VERSION_NOTE_TYPE, "updater version");
  if (version && version->empty()) {
    throw Failure("cannot read the notes of " + path + ": its updater version note is not one text ended by a NUL byte");
  }
  return version;
}

std::vector<std::string> read_trusted_key_ids(const std::string& path) {
  const std::optional<std::string> text = note_text(path, KEYS_NOTE_TYPE, "trusted keys");
  std::vector<std::string> ids;
  if (!text || text->empty()) return ids;
  std::size_t at = 0;
  for (;;) {
    const std::size_t blank = text->find(' ', at);
    const std::string id = text->substr(at, blank == std::string::npos ? std::string::npos : blank - at);
    if (!is_key_id(id)) {
      throw Failure("cannot read the notes of " + path +
                    ": its trusted keys note is not key ids of 16 hexadecimal digits separated by blanks");
    }
    ids.push_back(id);
    if (blank == std::string::npos) return ids;
    at = blank + 1;
  }
}

}  // namespace korvix
