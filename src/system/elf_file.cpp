/*
 * Reads an ELF file's header and program header table from a descriptor with bounded preads, and
 * decodes each field byte by byte in the file's own byte order. The offsets and widths of those
 * fields are taken from the ClassLayout of the file's class. read_elf_header must come first: the
 * bytes it keeps are the header that read_program_headers decodes, so the header is read only
 * once.
 */
#include "system/elf_file.h"

#include <elf.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "layout/failure.h"

namespace korvix {

namespace {

// Where the fields read here lie in the two classes of ELF file.
struct ClassLayout {
  // Positions, in bytes from the start of the header, of e_phoff, e_phentsize and e_phnum, and the
  // width of e_phoff.
  std::size_t header_size, phoff_at, phoff_width, phentsize_at, phnum_at;
  // Positions within one program header entry, and the entry's size; word_width is the width of
  // p_offset, p_filesz and p_align, which is 4 in ELF32 and 8 in ELF64.
  std::size_t entry_size, type_at, offset_at, filesz_at, align_at, word_width;
};
constexpr ClassLayout ELF32_LAYOUT{sizeof(Elf32_Ehdr),          offsetof(Elf32_Ehdr, e_phoff),
                                   sizeof(Elf32_Off),           offsetof(Elf32_Ehdr, e_phentsize),
                                   offsetof(Elf32_Ehdr, e_phnum), sizeof(Elf32_Phdr),
                                   offsetof(Elf32_Phdr, p_type), offsetof(Elf32_Phdr, p_offset),
                                   offsetof(Elf32_Phdr, p_filesz), offsetof(Elf32_Phdr, p_align),
                                   sizeof(Elf32_Word)};
constexpr ClassLayout ELF64_LAYOUT{sizeof(Elf64_Ehdr),          offsetof(Elf64_Ehdr, e_phoff),
                                   sizeof(Elf64_Off),           offsetof(Elf64_Ehdr, e_phentsize),
                                   offsetof(Elf64_Ehdr, e_phnum), sizeof(Elf64_Phdr),
                                   offsetof(Elf64_Phdr, p_type), offsetof(Elf64_Phdr, p_offset),
                                   offsetof(Elf64_Phdr, p_filesz), offsetof(Elf64_Phdr, p_align),
                                   sizeof(Elf64_Xword)};
// The bytes up to and including e_machine, the same in both classes.
constexpr std::size_t PLATFORM_BYTES = offsetof(Elf32_Ehdr, e_machine) + sizeof(Elf32_Half);
// Linux refuses to run a file whose program header table is larger than this.
constexpr std::uint64_t MAX_PROGRAM_HEADERS = 65536;

}  // namespace

std::string read_file_range(int fd, std::uint64_t offset, std::size_t size, const std::string& path) {
  constexpr auto max_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // An offset so large that offset + size would pass the largest off_t gives no bytes at all, so
  // the caller sees a short read and no pread offset can overflow.
  if (offset > max_offset - size) return {};  // beyond the end of any file
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
    // A zero count is the end of the file: the bytes read so far are kept and the string is cut to
    // them.
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      throw system_failure("cannot read " + path, errno);
    }
    done += static_cast<std::size_t>(count);
  }
  bytes.resize(done);
  return bytes;
}

// The caller must keep at + width within `bytes`, because no bound is checked here.
std::uint64_t elf_field(std::string_view bytes, std::size_t at, std::size_t width, std::uint8_t byte_order) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // Bytes are shifted in most significant first. For example, the LSB bytes 3E 00 with width 2
    // are read at index 1 and then index 0, which gives 0x003E.
    const std::size_t index = byte_order == ELFDATA2MSB ? at + i : at + width - 1 - i;
    value = value << 8 | static_cast<std::uint8_t>(bytes[index]);
  }
  return value;
}

std::optional<ElfHeader> read_elf_header(int fd, const std::string& path) {
  ElfHeader header;
  // Reading the size of the larger header (64 bytes) lets one read serve both classes; a shorter
  // file gives fewer bytes.
  header.bytes = read_file_range(fd, 0, sizeof(Elf64_Ehdr), path);
  const std::string_view bytes = header.bytes;
  // A file without the magic is not an ELF file at all, so it gives nothing rather than a failure.
  if (bytes.size() < SELFMAG || bytes.substr(0, SELFMAG) != std::string_view(ELFMAG, SELFMAG)) return std::nullopt;
  const std::string what = "cannot read the ELF header of " + path + ": ";
  // This check keeps the e_machine read below within the bytes read.
  if (bytes.size() < PLATFORM_BYTES) {
    throw Failure(what + "cut short after " + std::to_string(bytes.size()) + " bytes");
  }
  header.platform.elf_class = static_cast<std::uint8_t>(bytes[EI_CLASS]);
  header.platform.byte_order = static_cast<std::uint8_t>(bytes[EI_DATA]);
  if (header.platform.elf_class != ELFCLASS32 && header.platform.elf_class != ELFCLASS64) {
    throw Failure(what + "unknown class " + std::to_string(header.platform.elf_class));
  }
  if (header.platform.byte_order != ELFDATA2LSB && header.platform.byte_order != ELFDATA2MSB) {
    throw Failure(what + "unknown byte order " + std::to_string(header.platform.byte_order));
  }
  header.platform.machine = static_cast<std::uint16_t>(
      elf_field(bytes, offsetof(Elf32_Ehdr, e_machine), sizeof(Elf32_Half), header.platform.byte_order));
  return header;
}

std::vector<ElfSegment> read_program_headers(int fd, const ElfHeader& header, const std::string& path) {
  const ClassLayout& layout = header.platform.elf_class == ELFCLASS64 ? ELF64_LAYOUT : ELF32_LAYOUT;
  const std::uint8_t order = header.platform.byte_order;
  const std::string_view bytes = header.bytes;
  // The bytes may cover the 64-bit size but not hold a whole header of this class, so the length
  // is checked against the class's own header size before any field is read.
  if (bytes.size() < layout.header_size) {
    throw Failure("cannot read the ELF header of " + path + ": cut short after " + std::to_string(bytes.size()) +
                  " bytes");
  }
  const std::uint64_t table_offset = elf_field(bytes, layout.phoff_at, layout.phoff_width, order);
  const std::uint64_t entry_size = elf_field(bytes, layout.phentsize_at, sizeof(Elf32_Half), order);
  const std::uint64_t entries = elf_field(bytes, layout.phnum_at, sizeof(Elf32_Half), order);
  // A file with no table gives no segments, whatever its entry size says.
  if (entries == 0) return {};
  const std::string table_what = "cannot read the program headers of " + path + ": ";
  // Each entry must be at least the class's size so that every field is read inside its entry;
  // larger entries are accepted and stepped over whole.
  if (entry_size < layout.entry_size) {
    throw Failure(table_what + "entries of " + std::to_string(entry_size) + " bytes");
  }
  // Both factors are 16-bit, so the product cannot overflow. For example, 13 entries of 56 bytes
  // make 728 bytes, which is allowed.
  if (entries * entry_size > MAX_PROGRAM_HEADERS) {
    throw Failure(table_what + std::to_string(entries) + " entries of " + std::to_string(entry_size) +
                  " bytes are more than 64 KiB");
  }
  const std::size_t table_size = static_cast<std::size_t>(entries * entry_size);
  const std::string table = read_file_range(fd, table_offset, table_size, path);
  // This also catches a table offset too large for any file, for which read_file_range gives no
  // bytes.
  if (table.size() < table_size) throw Failure(table_what + "cut short");

  std::vector<ElfSegment> segments;
  for (std::size_t at = 0; at < table_size; at += static_cast<std::size_t>(entry_size)) {
    // Only the class's entry size is viewed from each entry; any bytes past it are skipped by the
    // step of entry_size.
    const std::string_view entry = std::string_view(table).substr(at, layout.entry_size);
    segments.push_back(ElfSegment{
        .type = static_cast<std::uint32_t>(elf_field(entry, layout.type_at, sizeof(Elf32_Word), order)),
        .offset = elf_field(entry, layout.offset_at, layout.word_width, order),
        .file_size = elf_field(entry, layout.filesz_at, layout.word_width, order),
        .align = elf_field(entry, layout.align_at, layout.word_width, order),
    });
  }
  return segments;
}

}  // namespace korvix
