/*
 * Tests reading an ELF file's class, byte order, machine and program interpreter, and deciding
 * whether a build can run on this machine. ElfFile assembles a minimal header and program header
 * table in memory. Each test writes it, or a damaged copy, into a temporary directory through
 * file(), then checks the result or the Failure text that failure_of collects. The platform of the
 * test binary itself, read from /proc/self/exe, is the one a build must match.
 */
#include "update/policy/build_platform.h"

#include <elf.h>
#include <limits.h>

#include "layout/failure.h"
#include "temp_dir.h"

namespace korvix {
namespace {

// An ELF file of the given class, byte order and machine with a PT_LOAD entry and, when
// `interpreter` is given, a PT_INTERP entry naming it (with its NUL byte), laid out as a linker
// does: the header, the program header table, the interpreter's path.
struct ElfFile {
  std::uint8_t elf_class = ELFCLASS64;
  std::uint8_t byte_order = ELFDATA2LSB;
  std::uint16_t machine = EM_X86_64;
  std::optional<std::string> interpreter;

  std::string bytes() const {
    const bool wide = elf_class == ELFCLASS64;
    const std::size_t header = wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    const std::size_t entry = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    const std::size_t word = wide ? 8 : 4;
    // There is always one PT_LOAD entry, and a PT_INTERP entry after it only when an interpreter
    // is set, so a file without one looks like a static executable.
    const std::size_t entries = interpreter ? 2 : 1;
    std::string out(header + entries * entry, '\0');
    out.replace(0, SELFMAG, ELFMAG);
    out[EI_CLASS] = static_cast<char>(elf_class);
    out[EI_DATA] = static_cast<char>(byte_order);
    out[EI_VERSION] = EV_CURRENT;
    // e_type and e_machine sit at the same offsets in both classes, right after the 16
    // identification bytes, so the Elf64 offsets serve 32-bit files too.
    put(out, offsetof(Elf64_Ehdr, e_type), ET_DYN, 2);
    put(out, offsetof(Elf64_Ehdr, e_machine), machine, 2);
    put(out, wide ? offsetof(Elf64_Ehdr, e_phoff) : offsetof(Elf32_Ehdr, e_phoff), header, word);
    put(out, wide ? offsetof(Elf64_Ehdr, e_phentsize) : offsetof(Elf32_Ehdr, e_phentsize), entry, 2);
    put(out, wide ? offsetof(Elf64_Ehdr, e_phnum) : offsetof(Elf32_Ehdr, e_phnum), entries, 2);
    put(out, header, PT_LOAD, 4);
    if (interpreter) {
      const std::size_t at = header + entry;
      put(out, at, PT_INTERP, 4);
      // The path is appended right after the table, so its offset is the size so far: 64 + 2 * 56
      // = 176 for a 64-bit file, 52 + 2 * 32 = 116 for a 32-bit one. Its size counts the NUL.
      put(out, at + (wide ? offsetof(Elf64_Phdr, p_offset) : offsetof(Elf32_Phdr, p_offset)), out.size(), word);
      put(out, at + (wide ? offsetof(Elf64_Phdr, p_filesz) : offsetof(Elf32_Phdr, p_filesz)), interpreter->size() + 1,
          word);
      out += *interpreter;
      out += '\0';
    }
    return out;
  }

  void put(std::string& out, std::size_t at, std::uint64_t value, std::size_t width) const {
    for (std::size_t i = 0; i < width; ++i) {
      // Byte i of the value goes to the i-th byte for little-endian and to the i-th from the end
      // for big-endian: 0x1234 in two bytes is 34 12 or 12 34.
      const std::size_t index = byte_order == ELFDATA2MSB ? at + width - 1 - i : at + i;
      out[index] = static_cast<char>(value >> (8 * i) & 0xFF);
    }
  }
};

class BuildPlatformTest : public testing::TempDirTest {
 protected:
  std::string file(std::string_view contents) {
    write(path("build"), contents);
    return path("build");
  }
  // The description of a failure of `read` on `contents`.
  template <typename Read>
  std::string failure_of(Read read, std::string_view contents) {
    // A call that does not throw returns "no failure", so an expectation that wanted an error
    // shows what happened instead.
    try {
      read(file(contents));
    } catch (const Failure& failure) {
      return failure.what();
    }
    return "no failure";
  }
  static ElfPlatform own() { return *read_elf_platform("/proc/self/exe"); }
  // An ELF file for the machine these tests run on.
  static ElfFile native() {
    const ElfPlatform platform = own();
    return ElfFile{platform.elf_class, platform.byte_order, platform.machine, {}};
  }
};

TEST_F(BuildPlatformTest, FilesWithoutTheElfMagicAreNotElf) {
  // Each is empty, shorter than the four magic bytes, or differs from them; every reader answers
  // nothing rather than failing.
  for (const std::string contents : {"", "\x7f", "\x7f" "EL", "#!/bin/sh\necho hello\n", "MZ\x90\x00", "\x7f" "ELG....."}) {
    EXPECT_EQ(read_elf_platform(file(contents)), std::nullopt) << contents;
    EXPECT_EQ(read_elf_interpreter(file(contents)), std::nullopt) << contents;
    EXPECT_EQ(why_build_cannot_run_here(file(contents)), std::nullopt) << contents;
  }
}

TEST_F(BuildPlatformTest, ClassByteOrderMachineAndInterpreterInBothClassesAndByteOrders) {
  for (const std::uint8_t elf_class : {std::uint8_t{ELFCLASS32}, std::uint8_t{ELFCLASS64}}) {
    for (const std::uint8_t order : {std::uint8_t{ELFDATA2LSB}, std::uint8_t{ELFDATA2MSB}}) {
      // A machine number whose two bytes differ shows the byte order taken.
      const ElfFile elf{elf_class, order, 0x1234, "/lib/ld-test.so.1"};
      const std::string name = file(elf.bytes());
      EXPECT_EQ(read_elf_platform(name), (ElfPlatform{elf_class, order, 0x1234}));
      EXPECT_EQ(read_elf_interpreter(name), "/lib/ld-test.so.1");
      EXPECT_EQ(read_elf_interpreter(file(ElfFile{elf_class, order, 0x1234, {}}.bytes())), std::nullopt)
          << "a static executable names no interpreter";
    }
  }
}

TEST_F(BuildPlatformTest, DamagedHeadersAreFailuresNamingTheFileAndTheFault) {
  const std::string good = ElfFile{ELFCLASS64, ELFDATA2LSB, EM_X86_64, "/lib/ld.so"}.bytes();
  const std::string good32 = ElfFile{ELFCLASS32, ELFDATA2MSB, EM_PPC, "/lib/ld.so"}.bytes();
  const auto platform = [](const std::string& name) { read_elf_platform(name); };
  const auto interpreter = [](const std::string& name) { read_elf_interpreter(name); };
  const std::string header = "cannot read the ELF header of " + path("build") + ": ";
  // The machine field ends at byte 20, so 19 bytes cannot hold a platform.
  EXPECT_EQ(failure_of(platform, good.substr(0, 19)), header + "cut short after 19 bytes");
  EXPECT_EQ(failure_of(platform, std::string(good).replace(EI_CLASS, 1, "\3")), header + "unknown class 3");
  EXPECT_EQ(failure_of(platform, std::string(good).replace(EI_DATA, 1, std::string(1, '\0'))),
            header + "unknown byte order 0");

  // The platform is in the first 20 bytes; the interpreter needs the whole header of the class.
  EXPECT_EQ(read_elf_platform(file(good.substr(0, 20))), (ElfPlatform{ELFCLASS64, ELFDATA2LSB, EM_X86_64}));
  // An Elf64 header is 64 bytes and an Elf32 one 52, so one byte less than each is cut short.
  EXPECT_EQ(failure_of(interpreter, good.substr(0, 63)), header + "cut short after 63 bytes");
  EXPECT_EQ(failure_of(interpreter, good32.substr(0, 51)), header + "cut short after 51 bytes");

  const std::string table = "cannot read the program headers of " + path("build") + ": ";
  // 130 bytes reach 10 bytes into the second program header, well short of the 176-byte end of the
  // table.
  EXPECT_EQ(failure_of(interpreter, good.substr(0, 64 + 56 + 10)), table + "cut short");
  std::string small_entries = good;
  // Only the low byte is set, which in this little-endian file turns 56 into 40, smaller than an
  // Elf64 program header.
  small_entries[offsetof(Elf64_Ehdr, e_phentsize)] = 40;
  EXPECT_EQ(failure_of(interpreter, small_entries), table + "entries of 40 bytes");
  std::string many_entries = good;
  many_entries.replace(offsetof(Elf64_Ehdr, e_phnum), 2, "\xff\xff");
  // 65535 entries of 56 bytes make a table of 3669960 bytes, past the 64 KiB the reader allows.
  EXPECT_EQ(failure_of(interpreter, many_entries), table + "65535 entries of 56 bytes are more than 64 KiB");

  const std::string interp = "cannot read the program interpreter of " + path("build") + ": ";
  // Dropping the last byte leaves the path one byte short of its recorded size; putting 'x' in its
  // place keeps the size but loses the ending NUL.
  EXPECT_EQ(failure_of(interpreter, good.substr(0, good.size() - 1)), interp + "cut short");
  EXPECT_EQ(failure_of(interpreter, good.substr(0, good.size() - 1) + "x"), interp + "not ended by a NUL byte");
  const std::size_t size_at = 64 + 56 + offsetof(Elf64_Phdr, p_filesz);
  // size_at is the low byte of the interpreter's p_filesz; setting it to 1 gives an entry of one
  // byte, which is refused.
  EXPECT_EQ(failure_of(interpreter, std::string(good).replace(size_at, 1, "\1")), interp + "an entry of size 1");
  std::string huge = good;
  huge.replace(size_at, 2, std::string{'\x01', '\x10'});  // 4097 bytes
  EXPECT_EQ(failure_of(interpreter, huge), interp + "an entry of size " + std::to_string(PATH_MAX + 1));
  // An offset beyond any file.
  std::string far = good;
  // Setting all eight bytes of p_offset gives the largest 64-bit offset, which no file reaches, so
  // the read reports the path as cut short.
  far.replace(64 + 56 + offsetof(Elf64_Phdr, p_offset), 8, std::string(8, '\xff'));
  EXPECT_EQ(failure_of(interpreter, far), interp + "cut short");
}

TEST_F(BuildPlatformTest, PlatformsForAPerson) {
  EXPECT_EQ(describe_platform({ELFCLASS64, ELFDATA2LSB, EM_X86_64}), "x86-64 (64-bit, little-endian)");
  EXPECT_EQ(describe_platform({ELFCLASS32, ELFDATA2LSB, EM_386}), "i386 (32-bit, little-endian)");
  EXPECT_EQ(describe_platform({ELFCLASS64, ELFDATA2MSB, EM_PPC64}), "PowerPC64 (64-bit, big-endian)");
  EXPECT_EQ(describe_platform({ELFCLASS32, ELFDATA2MSB, 4660}), "ELF machine 4660 (32-bit, big-endian)");
}

TEST_F(BuildPlatformTest, ABuildRunsHereOnlyOnTheUpdatersOwnPlatformWithAnInterpreterThatExists) {
  // This description of the test binary's own platform is the text every refusal below gives for
  // this machine.
  const std::string this_machine = describe_platform(own());
  write(path("ld.so"), "an interpreter");
  ElfFile elf = native();
  EXPECT_EQ(why_build_cannot_run_here(file(elf.bytes())), std::nullopt) << "static";
  elf.interpreter = path("ld.so");
  EXPECT_EQ(why_build_cannot_run_here(file(elf.bytes())), std::nullopt) << "interpreter present";

  // The same build naming a path that does not exist is refused with that path, though its
  // platform matches.
  elf.interpreter = path("missing/ld.so");
  EXPECT_EQ(why_build_cannot_run_here(file(elf.bytes())),
            "it is for " + this_machine + " with the program interpreter " + path("missing/ld.so") +
                ", which this machine does not have");

  // Another machine, class or byte order: each alone is enough, and the rest of the header is not
  // read (it is laid out for another class), so even a header cut short after the machine says so.
  const ElfPlatform here = own();
  // Each entry changes one field of this machine's platform. AArch64 and x86-64 swap so the
  // machine always differs, and the class and byte order each flip.
  const ElfPlatform others[] = {
      {here.elf_class, here.byte_order, static_cast<std::uint16_t>(here.machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64)},
      {static_cast<std::uint8_t>(here.elf_class == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64), here.byte_order, here.machine},
      {here.elf_class, static_cast<std::uint8_t>(here.byte_order == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB),
       here.machine},
  };
  for (const ElfPlatform& other : others) {
    const std::string bytes = ElfFile{other.elf_class, other.byte_order, other.machine, path("ld.so")}.bytes();
    const std::string expected = "it is for " + describe_platform(other) + " and this machine is " + this_machine;
    EXPECT_EQ(why_build_cannot_run_here(file(bytes)), expected);
    EXPECT_EQ(why_build_cannot_run_here(file(bytes.substr(0, 20))), expected);
  }
}

TEST_F(BuildPlatformTest, TheUpdatersOwnExecutableRunsHere) {
  // The test binary itself must pass; being dynamically linked, it also takes the interpreter
  // check through an interpreter path read from a real file.
  EXPECT_EQ(why_build_cannot_run_here("/proc/self/exe"), std::nullopt);
  EXPECT_TRUE(read_elf_interpreter("/proc/self/exe").has_value()) << "the tests are linked dynamically";
}

TEST_F(BuildPlatformTest, AFileThatCannotBeOpenedIsAFailure) {
  // A missing file is a Failure, not nothing: only a file that opens but lacks the magic counts as
  // not ELF.
  EXPECT_THROW(read_elf_platform(path("missing")), Failure);
  EXPECT_THROW(why_build_cannot_run_here(path("missing")), Failure);
}

}  // namespace
}  // namespace korvix
