#include "update/policy/build_platform.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <string_view>

#include "layout/failure.h"
#include "system/file_system.h"

namespace korvix {

namespace {

// The updater's own executable: what it runs on is what this machine runs.
constexpr const char* OWN_EXECUTABLE = "/proc/self/exe";

// Where the fields read here lie in the two classes of ELF file.
struct ClassLayout {
  std::size_t header_size, phoff_at, phoff_width, phentsize_at, phnum_at;
  std::size_t entry_size, type_at, offset_at, filesz_at, word_width;
};
constexpr ClassLayout ELF32_LAYOUT{sizeof(Elf32_Ehdr),         offsetof(Elf32_Ehdr, e_phoff),
                                   sizeof(Elf32_Off),          offsetof(Elf32_Ehdr, e_phentsize),
                                   offsetof(Elf32_Ehdr, e_phnum), sizeof(Elf32_Phdr),
                                   offsetof(Elf32_Phdr, p_type), offsetof(Elf32_Phdr, p_offset),
                                   offsetof(Elf32_Phdr, p_filesz), sizeof(Elf32_Word)};
constexpr ClassLayout ELF64_LAYOUT{sizeof(Elf64_Ehdr),         offsetof(Elf64_Ehdr, e_phoff),
                                   sizeof(Elf64_Off),          offsetof(Elf64_Ehdr, e_phentsize),
                                   offsetof(Elf64_Ehdr, e_phnum), sizeof(Elf64_Phdr),
                                   offsetof(Elf64_Phdr, p_type), offsetof(Elf64_Phdr, p_offset),
                                   offsetof(Elf64_Phdr, p_filesz), sizeof(Elf64_Xword)};
// The bytes up to and including e_machine, the same in both classes.
constexpr std::size_t PLATFORM_BYTES = offsetof(Elf32_Ehdr, e_machine) + sizeof(Elf32_Half);
// Linux refuses to run a file whose program header table is larger than this.
constexpr std::uint64_t MAX_PROGRAM_HEADERS = 65536;

// Up to `size` bytes at `offset`; fewer at the end of the file.
std::string read_range(int fd, std::uint64_t offset, std::size_t size, const std::string& path) {
  constexpr auto max_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > max_offset - size) return {};  // beyond the end of any file
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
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

// The unsigned field of `width` bytes at `at`, in the file's byte order.
std::uint64_t field(std::string_view bytes, std::size_t at, std::size_t width, std::uint8_t byte_order) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t index = byte_order == ELFDATA2MSB ? at + i : at + width - 1 - i;
    value = value << 8 | static_cast<std::uint8_t>(bytes[index]);
  }
  return value;
}

struct Header {
  ElfPlatform platform;
  std::string bytes;  // up to the size of the larger header, fewer for a short file
};

std::optional<Header> read_header(int fd, const std::string& path) {
  Header header;
  header.bytes = read_range(fd, 0, sizeof(Elf64_Ehdr), path);
  const std::string_view bytes = header.bytes;
  if (bytes.size() < SELFMAG || bytes.substr(0, SELFMAG) != std::string_view(ELFMAG, SELFMAG)) return std::nullopt;
  const std::string what = "cannot read the ELF header of " + path + ": ";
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
      field(bytes, offsetof(Elf32_Ehdr, e_machine), sizeof(Elf32_Half), header.platform.byte_order));
  return header;
}

std::string_view machine_name(std::uint16_t machine) {
  switch (machine) {
    case EM_386: return "i386";
    case EM_X86_64: return "x86-64";
    case EM_ARM: return "ARM";
    case EM_AARCH64: return "AArch64";
    case EM_RISCV: return "RISC-V";
    case EM_PPC: return "PowerPC";
    case EM_PPC64: return "PowerPC64";
    case EM_S390: return "IBM S/390";
    case EM_MIPS: return "MIPS";
    case EM_SPARC: return "SPARC";
    case EM_SPARCV9: return "SPARC V9";
    case EM_IA_64: return "IA-64";
    case EM_LOONGARCH: return "LoongArch";
    default: return {};
  }
}

bool path_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<ElfPlatform> read_elf_platform(const std::string& path) {
  const Fd file = open_file(path, O_RDONLY, "cannot open");
  const std::optional<Header> header = read_header(file.get(), path);
  if (!header) return std::nullopt;
  return header->platform;
}

std::optional<std::string> read_elf_interpreter(const std::string& path) {
  const Fd file = open_file(path, O_RDONLY, "cannot open");
  const std::optional<Header> header = read_header(file.get(), path);
  if (!header) return std::nullopt;
  const ClassLayout& layout = header->platform.elf_class == ELFCLASS64 ? ELF64_LAYOUT : ELF32_LAYOUT;
  const std::uint8_t order = header->platform.byte_order;
  const std::string_view bytes = header->bytes;
  if (bytes.size() < layout.header_size) {
    throw Failure("cannot read the ELF header of " + path + ": cut short after " + std::to_string(bytes.size()) +
                  " bytes");
  }
  const std::uint64_t table_offset = field(bytes, layout.phoff_at, layout.phoff_width, order);
  const std::uint64_t entry_size = field(bytes, layout.phentsize_at, sizeof(Elf32_Half), order);
  const std::uint64_t entries = field(bytes, layout.phnum_at, sizeof(Elf32_Half), order);
  if (entries == 0) return std::nullopt;
  const std::string table_what = "cannot read the program headers of " + path + ": ";
  if (entry_size < layout.entry_size) {
    throw Failure(table_what + "entries of " + std::to_string(entry_size) + " bytes");
  }
  if (entries * entry_size > MAX_PROGRAM_HEADERS) {
    throw Failure(table_what + std::to_string(entries) + " entries of " + std::to_string(entry_size) +
                  " bytes are more than 64 KiB");
  }
  const std::size_t table_size = static_cast<std::size_t>(entries * entry_size);
  const std::string table = read_range(file.get(), table_offset, table_size, path);
  if (table.size() < table_size) throw Failure(table_what + "cut short");

  for (std::size_t at = 0; at < table_size; at += static_cast<std::size_t>(entry_size)) {
    const std::string_view entry = std::string_view(table).substr(at, layout.entry_size);
    if (field(entry, layout.type_at, sizeof(Elf32_Word), order) != PT_INTERP) continue;
    // Linux takes the first entry only and refuses a path that is empty, longer than PATH_MAX
    // or not ended by a NUL byte.
    const std::string what = "cannot read the program interpreter of " + path + ": ";
    const std::uint64_t offset = field(entry, layout.offset_at, layout.word_width, order);
    const std::uint64_t size = field(entry, layout.filesz_at, layout.word_width, order);
    if (size < 2 || size > PATH_MAX) throw Failure(what + "an entry of size " + std::to_string(size));
    std::string name = read_range(file.get(), offset, static_cast<std::size_t>(size), path);
    if (name.size() < size) throw Failure(what + "cut short");
    if (name.back() != '\0') throw Failure(what + "not ended by a NUL byte");
    name.resize(name.find('\0'));
    return name;
  }
  return std::nullopt;
}

std::string describe_platform(const ElfPlatform& platform) {
  const std::string_view name = machine_name(platform.machine);
  return (name.empty() ? "ELF machine " + std::to_string(platform.machine) : std::string(name)) + " (" +
         (platform.elf_class == ELFCLASS64 ? "64" : "32") + "-bit, " +
         (platform.byte_order == ELFDATA2MSB ? "big" : "little") + "-endian)";
}

std::optional<std::string> why_build_cannot_run_here(const std::string& path) {
  const std::optional<ElfPlatform> build = read_elf_platform(path);
  if (!build) return std::nullopt;
  const std::optional<ElfPlatform> own = read_elf_platform(OWN_EXECUTABLE);
  if (!own) throw Failure(std::string("cannot tell what this machine runs: ") + OWN_EXECUTABLE + " is not an ELF file");
  if (*build != *own) return "it is for " + describe_platform(*build) + " and this machine is " + describe_platform(*own);
  // Checked only once the platform matches: the rest of the header is read by its class.
  const std::optional<std::string> interpreter = read_elf_interpreter(path);
  if (interpreter && !path_exists(*interpreter)) {
    return "it is for " + describe_platform(*build) + " with the program interpreter " + *interpreter +
           ", which this machine does not have";
  }
  return std::nullopt;
}

}  // namespace korvix
