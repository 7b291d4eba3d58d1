/*
 * Decides whether a build can run here by comparing its ELF platform with the platform of the
 * updater's own executable, then checking that the build's program interpreter exists.
 * read_elf_platform and read_elf_interpreter open the file and read it through the ELF helpers,
 * and describe_platform puts a platform into words for the messages. A file that is not ELF gives
 * nothing at each step, so it is never refused here.
 */
#include "update/policy/build_platform.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <string_view>

#include "layout/failure.h"
#include "system/elf_file.h"
#include "system/file_system.h"

namespace korvix {

namespace {

// The updater's own executable: what it runs on is what this machine runs.
constexpr const char* OWN_EXECUTABLE = "/proc/self/exe";

// Names for common ELF e_machine values; for any other value the empty view makes
// describe_platform show the raw number.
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

// Any stat failure counts as absent, not only a missing file.
bool path_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<ElfPlatform> read_elf_platform(const std::string& path) {
  const Fd file = open_regular_file(path, path);
  const std::optional<ElfHeader> header = read_elf_header(file.get(), path);
  if (!header) return std::nullopt;
  return header->platform;
}

std::optional<std::string> read_elf_interpreter(const std::string& path) {
  const Fd file = open_regular_file(path, path);
  const std::optional<ElfHeader> header = read_elf_header(file.get(), path);
  if (!header) return std::nullopt;
  // The loop returns at the first PT_INTERP segment, so any later ones are never read.
  for (const ElfSegment& segment : read_program_headers(file.get(), *header, path)) {
    if (segment.type != PT_INTERP) continue;
    // Linux takes the first entry only and refuses a path that is empty, longer than PATH_MAX
    // or not ended by a NUL byte.
    const std::string what = "cannot read the program interpreter of " + path + ": ";
    // A size of 1 can hold only the NUL, an empty path, so 2 is the least accepted; the upper
    // bound also lets the size be cast to size_t for the read.
    if (segment.file_size < 2 || segment.file_size > PATH_MAX) {
      throw Failure(what + "an entry of size " + std::to_string(segment.file_size));
    }
    std::string name = read_file_range(file.get(), segment.offset, static_cast<std::size_t>(segment.file_size), path);
    // A result shorter than the entry's size is refused rather than used as a path.
    if (name.size() < segment.file_size) throw Failure(what + "cut short");
    if (name.back() != '\0') throw Failure(what + "not ended by a NUL byte");
    // The path stops at its first NUL, so an entry "/lib/ld.so\0x\0" gives "/lib/ld.so".
    name.resize(name.find('\0'));
    return name;
  }
  return std::nullopt;
}

// EM_X86_64 with ELFCLASS64 and ELFDATA2LSB gives "x86-64 (64-bit, little-endian)"; machine 999
// gives "ELF machine 999 (...)". Any class other than ELFCLASS64 is shown as 32-bit.
std::string describe_platform(const ElfPlatform& platform) {
  const std::string_view name = machine_name(platform.machine);
  return (name.empty() ? "ELF machine " + std::to_string(platform.machine) : std::string(name)) + " (" +
         (platform.elf_class == ELFCLASS64 ? "64" : "32") + "-bit, " +
         (platform.byte_order == ELFDATA2MSB ? "big" : "little") + "-endian)";
}

// A build that is not ELF returns before the updater's own executable is read; only an updater
// that is not ELF is a failure.
std::optional<std::string> why_build_cannot_run_here(const std::string& path) {
  const std::optional<ElfPlatform> build = read_elf_platform(path);
  if (!build) return std::nullopt;
  const std::optional<ElfPlatform> own = read_elf_platform(OWN_EXECUTABLE);
  if (!own) throw Failure(std::string("cannot tell what this machine runs: ") + OWN_EXECUTABLE + " is not an ELF file");
  if (*build != *own) return "it is for " + describe_platform(*build) + " and this machine is " + describe_platform(*own);
  // Checked only once the platform matches: the rest of the header is read by its class.
  const std::optional<std::string> interpreter = read_elf_interpreter(path);
  // Only an interpreter that is named and absent is a reason; a static build names none and
  // passes.
  if (interpreter && !path_exists(*interpreter)) {
    return "it is for " + describe_platform(*build) + " with the program interpreter " + *interpreter +
           ", which this machine does not have";
  }
  return std::nullopt;
}

}  // namespace korvix
