/*
 * Checks parse_zsync_control and parse_zsync_header against zsync control files: header lines, an
 * empty line, then a block table whose size Length, Blocksize and Hash-Lengths fix. Variants are
 * made by editing the HEADER text with replaced, and failure_of reads the Failure message. Each
 * case is therefore one string edit and one message. Accepted files have their parsed fields
 * checked, and refused ones must give exact wording after a common prefix.
 */
#include "update/delta/zsync_control.h"

#include <gtest/gtest.h>

#include "layout/failure.h"

namespace korvix {
namespace {

// Blocksize 2048 and Length 5000 give three blocks. Hash-Lengths 2,2,4 are the sequence-match
// count, the rolling checksum bytes and the strong checksum bytes, so each table entry is 2 + 4 =
// 6 bytes.
const std::string HEADER =
    "zsync: 0.6.2\nFilename: Korvix.lin\nMTime: Wed, 16 Dec 2026 11:49:59 +0000\nBlocksize: 2048\n"
    "Length: 5000\nHash-Lengths: 2,2,4\nURL: Korvix.lin\nSHA-1: 2b1363509803464cef4f28abc0b9914535596c61\n";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Replaces only the first occurrence. from must occur in text, or replace throws
  // std::out_of_range.
  return text.replace(text.find(from), from.size(), to);
}

// Returns the Failure message, or an empty string when parsing succeeds, so a success never
// matches an expected message. Other exception types propagate.
std::string failure_of(const std::string& file) {
  try {
    parse_zsync_control(file);
  } catch (const Failure& failure) {
    return failure.what();
  }
  return "";
}

TEST(ZsyncControl, ParsesTheHeaderAndATableOfTheImpliedSize) {
  const std::string table(3 * 6, '\x01');  // 5000 bytes in blocks of 2048: 3 blocks of 2 + 4 bytes
  const ZsyncControl control = parse_zsync_control(HEADER + "\n" + table);
  EXPECT_EQ(control.length, 5000u);
  EXPECT_EQ(control.block_size, 2048u);
  // blocks() rounds up: 5000 / 2048 is about 2.44, so 3.
  EXPECT_EQ(control.blocks(), 3u);
  EXPECT_EQ(control.seq_matches, 2);
  EXPECT_EQ(control.rsum_bytes, 2);
  EXPECT_EQ(control.checksum_bytes, 4);
  // These are the first and last of the 20 bytes read from the 40 hex digits.
  EXPECT_EQ(control.sha1[0], 0x2b);
  EXPECT_EQ(control.sha1[19], 0x61);
  EXPECT_EQ(control.table.size(), table.size());
}

TEST(ZsyncControl, TakesTheChecksumLengthsZsyncmakeChooses) {
  // zsyncmake's choices at the edges: one block with two bytes and no pairs; 1 MiB blocks in
  // pairs of three bytes; 256-byte blocks of a 2 MiB build in pairs of two bytes.
  EXPECT_NO_THROW(parse_zsync_header(replaced(replaced(HEADER, "Length: 5000", "Length: 100"), "2,2,4", "1,2,4")));
  // 16777216 / 1048576 gives 16 blocks with three-byte rolling checksums in pairs.
  EXPECT_NO_THROW(parse_zsync_header(
      replaced(replaced(replaced(HEADER, "Length: 5000", "Length: 16777216"), "Blocksize: 2048", "Blocksize: 1048576"), "2,2,4", "2,3,4")));
  // 2097152 / 256 gives 8192 blocks with two-byte rolling checksums in pairs and five-byte strong
  // checksums.
  EXPECT_NO_THROW(parse_zsync_header(
      replaced(replaced(replaced(HEADER, "Length: 5000", "Length: 2097152"), "Blocksize: 2048", "Blocksize: 256"), "2,2,4", "2,2,5")));
}

TEST(ZsyncControl, RefusesWhatItCannotUse) {
  // HEADER's 3 blocks of 6 bytes need exactly these 18, so one byte fewer or more must be refused.
  const std::string table(18, '\x01');
  const std::string prefix = "the zsync control file is malformed: ";
  // In the huge-table case, 2^40 bytes in 256-byte blocks make 4294967296 blocks, 25769803776
  // table bytes at 6 each. The too-short cases have 1048576 blocks with one sequence match and
  // two-byte rolling checksums, and 8388608 blocks in pairs with one-byte rolling checksums.
  const struct {
    const char* name;
    std::string file;
    std::string failure;
  } cases[] = {
      {"table too short", HEADER + "\n" + table.substr(1), "its block table does not have the size that Length and Blocksize give"},
      {"table too long", HEADER + "\n" + table + "x", "its block table does not have the size that Length and Blocksize give"},
      {"no empty line", HEADER, "no end of the header"},
      {"blocksize not a power of two", replaced(HEADER, "Blocksize: 2048", "Blocksize: 3000") + "\n",
       "Blocksize is not a power of two from 256 to 1048576"},
      {"length zero", replaced(HEADER, "Length: 5000", "Length: 0") + "\n", "Length is not a size"},
      {"length with junk", replaced(HEADER, "Length: 5000", "Length: 5000x") + "\n", "Length is not a size"},
      {"hash lengths out of range", replaced(HEADER, "2,2,4", "3,2,4") + "\n", "Hash-Lengths is out of range"},
      {"hash lengths malformed", replaced(HEADER, "2,2,4", "2,2") + "\n", "Hash-Lengths is not three small numbers"},
      {"bad SHA-1", replaced(HEADER, "2b13", "zz13") + "\n", "SHA-1 is not 40 hexadecimal digits"},
      {"no SHA-1", replaced(HEADER, "SHA-1: 2b1363509803464cef4f28abc0b9914535596c61\n", "") + "\n",
       "Blocksize, Length, Hash-Lengths or SHA-1 is missing"},
      {"compressed variant", HEADER + "Z-Map2: 10\n\n" + table, "it describes a compressed file (Z-Map2)"},
      {"not zsync", replaced(HEADER, "zsync: 0.6.2", "rsync: 3") + "\n", "no zsync version line"},
      {"huge table", replaced(replaced(HEADER, "Length: 5000", "Length: 1099511627776"), "Blocksize: 2048", "Blocksize: 256") + "\n",
       "its block table is too large"},
      // Two bytes of rolling checksum, no pairs, 1 MiB blocks: nearly every offset would cost an
      // MD4 of 1 MiB. One block of that kind, or pairs, are fine (zsyncmake's own choices).
      {"checksums too short for the table",
       replaced(replaced(replaced(HEADER, "Length: 5000", "Length: 1099511627776"), "Blocksize: 2048", "Blocksize: 1048576"),
                "2,2,4", "1,2,3") + "\n",
       "its rolling checksums are too short for its number of blocks"},
      {"one-byte checksums in pairs for 8 M blocks",
       replaced(replaced(replaced(HEADER, "Length: 5000", "Length: 2147483648"), "Blocksize: 2048", "Blocksize: 256"),
                "2,2,4", "2,1,3") + "\n",
       "its rolling checksums are too short for its number of blocks"},
  };
  // Each case's name is printed when it fails. A file that parses without error gives an empty
  // message and so fails here too.
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.file), prefix + c.failure) << c.name;
}

}  // namespace
}  // namespace korvix
