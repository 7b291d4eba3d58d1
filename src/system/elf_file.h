#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvix {

// Reading the headers of an ELF file (the executable format of Linux) from a descriptor, for the
// platform check of a build and for the version embedded in an updater build. Nothing here
// trusts an offset or a size from the file: every read is bounded and a short one is a failure.

// What an ELF file is built for, as the first bytes of its header say: two executables with equal
// platforms run on the same machines.
struct ElfPlatform {
  std::uint8_t elf_class = 0;   // ELFCLASS32 or ELFCLASS64
  std::uint8_t byte_order = 0;  // ELFDATA2LSB or ELFDATA2MSB
  std::uint16_t machine = 0;    // EM_X86_64, EM_AARCH64, ... in the file's byte order
  bool operator==(const ElfPlatform&) const = default;
};

// The first bytes of an ELF file: its platform, and up to the size of the larger header (fewer
// for a short file).
struct ElfHeader {
  ElfPlatform platform;
  std::string bytes;
};

// One entry of the program header table.
struct ElfSegment {
  std::uint32_t type = 0;  // PT_LOAD, PT_INTERP, PT_NOTE, ...
  std::uint64_t offset = 0;
  std::uint64_t file_size = 0;
  std::uint64_t align = 0;
};

// The header of the file open as `fd` (named `path` in failures), or nothing when it does not
// begin with the ELF magic (a script, another format). A file that begins with it but whose
// header is cut short before the machine or names no known class or byte order is a failure.
std::optional<ElfHeader> read_elf_header(int fd, const std::string& path);

// The program header table of the file whose header is `header`. A header or table cut short,
// entries smaller than the class's, and a table larger than Linux accepts (64 KiB) are failures.
std::vector<ElfSegment> read_program_headers(int fd, const ElfHeader& header, const std::string& path);

// Up to `size` bytes at `offset`; fewer at the end of the file.
std::string read_file_range(int fd, std::uint64_t offset, std::size_t size, const std::string& path);

// The unsigned field of `width` bytes at `at` of `bytes`, in the byte order `byte_order`.
std::uint64_t elf_field(std::string_view bytes, std::size_t at, std::size_t width, std::uint8_t byte_order);

}  // namespace korvix
