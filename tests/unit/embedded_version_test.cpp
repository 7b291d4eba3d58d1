#include "update/self/embedded_version.h"

#include <elf.h>

#include <cstring>

#include "layout/failure.h"
#include "layout/settings.h"
#include "temp_dir.h"
#include "update/self/version_note.h"

namespace korvix {
namespace {

// A 64-bit little-endian ELF file whose only program header is a PT_NOTE segment aligned to
// `align`, holding `notes`.
std::string elf_with_notes(const std::string& notes, std::uint64_t align = 4) {
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = EM_X86_64;
  header.e_phoff = sizeof header;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = 1;
  Elf64_Phdr segment{};
  segment.p_type = PT_NOTE;
  segment.p_offset = sizeof header + sizeof segment;
  segment.p_filesz = notes.size();
  segment.p_align = align;
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  out.append(reinterpret_cast<const char*>(&segment), sizeof segment);
  return out + notes;
}

// One note entry, its owner and descriptor padded to `align` from the segment's start.
std::string note(std::string_view owner, std::string_view descriptor, std::uint32_t type, std::size_t align = 4) {
  const auto word = [](std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); };
  const auto pad = [&](std::string text) {
    text.resize((text.size() + align - 1) / align * align, '\0');
    return text;
  };
  return pad(word(static_cast<std::uint32_t>(owner.size())) + word(static_cast<std::uint32_t>(descriptor.size())) +
             word(type) + std::string(owner)) +
         pad(std::string(descriptor));
}

const std::string OWNER("korvix_updater\0", 15);

class EmbeddedVersionTest : public testing::TempDirTest {
 protected:
  std::string file(std::string_view contents) {
    const std::string at = path("build");
    write(at, contents);
    return at;
  }
};

TEST_F(EmbeddedVersionTest, ThisBuildCarriesItsOwnVersion) {
  EXPECT_EQ(read_embedded_version("/proc/self/exe"), std::string(UPDATER_VERSION));
}

TEST_F(EmbeddedVersionTest, TheVersionNoteIsFoundAmongOthers) {
  const std::string gnu = note(std::string("GNU\0", 4), std::string(16, 'x'), NT_GNU_BUILD_ID);
  EXPECT_EQ(read_embedded_version(file(elf_with_notes(gnu + note(OWNER, std::string("2.0.0\0", 6), 1)))), "2.0.0");
  // In a segment of 8-byte notes, the descriptor starts at the next multiple of 8.
  EXPECT_EQ(read_embedded_version(file(elf_with_notes(note(std::string("GNU\0", 4), "abcd", 5, 8) +
                                                      note(OWNER, std::string("3.1\0", 4), 1, 8), 8))),
            "3.1");
}

TEST_F(EmbeddedVersionTest, NoVersionWithoutTheNote) {
  EXPECT_EQ(read_embedded_version(file("#!/bin/sh\nexit 1\n")), std::nullopt);
  EXPECT_EQ(read_embedded_version(file(elf_with_notes(""))), std::nullopt);
  // Another type, or an owner that only begins like it.
  EXPECT_EQ(read_embedded_version(file(elf_with_notes(note(OWNER, std::string("2.0\0", 4), 2)))), std::nullopt);
  EXPECT_EQ(read_embedded_version(file(elf_with_notes(note(std::string("korvix_updater2\0", 16), std::string("2.0\0", 4), 1)))),
            std::nullopt);
}

TEST_F(EmbeddedVersionTest, MalformedNotesAreFailures) {
  const std::string whole = note(OWNER, std::string("2.0.0\0", 6), 1);
  const std::string cases[] = {
      elf_with_notes(whole.substr(0, whole.size() - 8)),   // the descriptor overruns the segment
      elf_with_notes(note(OWNER, "2.0.0", 1)),              // no NUL byte
      elf_with_notes(note(OWNER, std::string("2\0.0\0", 5), 1)),  // a NUL byte inside
      elf_with_notes(whole).substr(0, sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) + 8),  // the segment cut short
  };
  for (const std::string& contents : cases) EXPECT_THROW(read_embedded_version(file(contents)), Failure);
}

// The keys note: the ids of the keys a build trusts.
TEST_F(EmbeddedVersionTest, TheTrustedKeyIdsAreReadFromTheKeysNote) {
  const std::string version = note(OWNER, std::string("2.0.0\0", 6), VERSION_NOTE_TYPE);
  const auto keys = [&](std::string_view text) {
    return file(elf_with_notes(version + note(OWNER, std::string(text) + '\0', KEYS_NOTE_TYPE)));
  };
  EXPECT_EQ(read_trusted_key_ids(keys("5099BAB551759D17 CE81431AC3E98344")),
            (std::vector<std::string>{"5099BAB551759D17", "CE81431AC3E98344"}));
  EXPECT_EQ(read_trusted_key_ids(keys("5099BAB551759D17")), std::vector<std::string>{"5099BAB551759D17"});
  // An empty note, no note, and no ELF file at all: no key.
  EXPECT_TRUE(read_trusted_key_ids(keys("")).empty());
  EXPECT_TRUE(read_trusted_key_ids(file(elf_with_notes(version))).empty());
  EXPECT_TRUE(read_trusted_key_ids(file("#!/bin/sh\nexit 1\n")).empty());
  // The version is read beside it as before.
  EXPECT_EQ(read_embedded_version(keys("5099BAB551759D17")), "2.0.0");
  // This build has no keys built in, hence no keys note.
  EXPECT_TRUE(read_trusted_key_ids("/proc/self/exe").empty());
}

TEST_F(EmbeddedVersionTest, AMalformedKeysNoteIsAFailure) {
  for (const std::string& text : {std::string("5099BAB551759D17"),  // no NUL byte
                                  std::string("5099bab551759d17\0"), std::string("5099BAB551759D1\0"),
                                  std::string("5099BAB551759D17  CE81431AC3E98344\0"), std::string("5099BAB551759D17 \0"),
                                  std::string("5099BAB551759D17\0CE81431AC3E98344\0")}) {
    EXPECT_THROW(read_trusted_key_ids(file(elf_with_notes(note(OWNER, text, KEYS_NOTE_TYPE)))), Failure) << text;
  }
}

}  // namespace
}  // namespace korvix
