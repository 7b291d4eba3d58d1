/*
 * Tests the multipart/byteranges reading: parse_content_range and byteranges_boundary read single
 * headers, and ByteRangesParser takes a response body in pieces through feed(), hands each part's
 * bytes to a callback with their file offset, and is ended by finish(). The cases check three
 * things: parts land at their offsets however the body is cut, malformed bodies raise Failure from
 * feed or finish, and an answer with more than was asked for is refused. A last case checks that
 * closed() turns true at the closing boundary, so bytes after it are never read as parts.
 */
#include "update/delta/byte_ranges.h"

#include <gtest/gtest.h>


#include "layout/failure.h"

namespace korvix {
namespace {

// Each part is CRLF, "--" and the boundary, two headers, a blank line, then its bytes. The
// Content-Range is built from the range and the given length, not from the bytes, so a part can
// claim more bytes than it holds, or another total. Leaving out the closing delimiter gives a body
// that never ends.
std::string body_of(const std::vector<std::pair<ByteRange, std::string>>& parts, const std::string& boundary,
                    std::uint64_t length, bool close = true) {
  std::string body;
  for (const auto& [range, bytes] : parts) {
    body += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
            std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(length) + "\r\n\r\n" + bytes;
  }
  if (close) body += "\r\n--" + boundary + "--\r\n";
  return body;
}

TEST(ByteRanges, ContentRangeAndBoundary) {
  EXPECT_EQ(parse_content_range("bytes 10-19/100", 100).first, 10u);
  EXPECT_EQ(parse_content_range("bytes 10-19/100", 100).last, 19u);
  EXPECT_THROW(parse_content_range("bytes 10-19/101", 100), Failure);  // another length
  // The last index may be at most length - 1, so 100 is past the end of a 100-byte file; the
  // reversed range below is refused too.
  EXPECT_THROW(parse_content_range("bytes 10-100/100", 100), Failure);
  EXPECT_THROW(parse_content_range("bytes 19-10/100", 100), Failure);
  EXPECT_THROW(parse_content_range("items 1-2/100", 100), Failure);
  EXPECT_EQ(byteranges_boundary("multipart/byteranges; boundary=00000000001"), "00000000001");
  // The media type matches whatever its case, and a quoted boundary comes back without its quotes,
  // space included; any other type gives an empty boundary.
  EXPECT_EQ(byteranges_boundary("Multipart/Byteranges; boundary=\"a b\""), "a b");
  EXPECT_EQ(byteranges_boundary("application/octet-stream"), "");
}

TEST(ByteRanges, PartsArriveAtTheirOffsetsWhateverThePieces) {
  const std::string body = body_of({{{0, 3}, "abcd"}, {{10, 14}, "klmno"}, {{95, 99}, "vwxyz"}}, "XYZ", 100);
  std::string expected(100, '.');
  expected.replace(0, 4, "abcd");
  expected.replace(10, 5, "klmno");
  expected.replace(95, 5, "vwxyz");
  // Pieces of 1 and 7 bytes split the boundaries, headers and part bytes across feed calls; the
  // whole body in one piece is the control.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, body.size()}) {
    std::string image(100, '.');
    // Arguments: the boundary, the file's total length, the range asked for, the most parts
    // allowed, and the callback for the bytes.
    ByteRangesParser parser("XYZ", 100, {0, 99}, 3, [&](std::uint64_t offset, std::string_view bytes) {
      // A part may come in several slices, each with its own offset, so each slice is written
      // where it says.
      image.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
    });
    for (std::size_t pos = 0; pos < body.size(); pos += piece) parser.feed(std::string_view(body).substr(pos, piece));
    parser.finish();
    EXPECT_EQ(parser.parts().size(), 3u) << piece;
    EXPECT_EQ(image, expected) << "pieces of " << piece;
  }
}

// fails is true only when feed or finish throws Failure, so a fault found at either step counts.
TEST(ByteRanges, BrokenAnswersFail) {
  const auto fails = [](const std::string& body) {
    ByteRangesParser parser("XYZ", 100, {0, 99}, 3, [](std::uint64_t, std::string_view) {});
    try {
      parser.feed(body);
      parser.finish();
    } catch (const Failure&) {
      return true;
    }
    return false;
  };
  // One part with its closing delimiter is the well-formed case against which the others differ.
  EXPECT_FALSE(fails(body_of({{{0, 3}, "abcd"}}, "XYZ", 100)));
  EXPECT_TRUE(fails(body_of({{{0, 3}, "abcd"}}, "XYZ", 100, false)));  // no closing boundary
  EXPECT_TRUE(fails(body_of({{{0, 3}, "ab"}}, "XYZ", 100, false)));    // cut short
  EXPECT_TRUE(fails(body_of({{{0, 3}, "abcd"}}, "XYZ", 200)));          // another length
  EXPECT_TRUE(fails("\r\n--XYZ\r\nContent-Type: text/plain\r\n\r\nabcd\r\n--XYZ--\r\n"));  // no Content-Range
  // Headers with no blank line after them must be refused, not gathered without end.
  EXPECT_TRUE(fails("\r\n--XYZ\r\n" + std::string(10000, 'h')));         // endless headers
}

TEST(ByteRanges, AnAnswerHoldsNoMoreThanWasAskedFor) {
  // Asked: bytes 10 to 29 in at most two ranges.
  const auto fails = [](const std::string& body) {
    ByteRangesParser parser("XYZ", 100, {10, 29}, 2, [](std::uint64_t, std::string_view) {});
    try {
      // Feeding one byte at a time makes each check work on split input.
      for (const char c : body) parser.feed(std::string_view(&c, 1));
      parser.finish();
    } catch (const Failure&) {
      return true;
    }
    return false;
  };
  EXPECT_FALSE(fails(body_of({{{10, 19}, "0123456789"}, {{20, 29}, "0123456789"}}, "XYZ", 100)));
  EXPECT_FALSE(fails(body_of({{{10, 29}, std::string(20, 'm')}}, "XYZ", 100)));  // merged
  EXPECT_TRUE(fails(body_of({{{10, 10}, "a"}, {{11, 11}, "b"}, {{12, 12}, "c"}}, "XYZ", 100)));  // more parts
  EXPECT_TRUE(fails(body_of({{{0, 3}, "abcd"}}, "XYZ", 100)));                                   // outside
  // Each part lies inside the 10-29 request alone, but together they give the same range twice.
  EXPECT_TRUE(fails(body_of({{{10, 29}, std::string(20, 'm')}, {{10, 29}, std::string(20, 'm')}}, "XYZ", 100)));
}

TEST(ByteRanges, TheClosingBoundaryIsFoundAcrossPiecesAndEndsTheParts) {
  // The one-part body is 96 bytes: 9 for the opening delimiter, 40 and 30 for the two headers, 2
  // for the blank line, 4 for the part and 11 for the closing delimiter. The 100000 'j' bytes
  // follow it.
  const std::string body = body_of({{{0, 3}, "abcd"}}, "XYZ", 100) + std::string(100000, 'j');
  ByteRangesParser parser("XYZ", 100, {0, 99}, 1, [](std::uint64_t, std::string_view) {});
  std::size_t fed = 0;
  while (!parser.closed() && fed < body.size()) parser.feed(std::string_view(body).substr(fed++, 1));
  EXPECT_TRUE(parser.closed());
  // Since the body ends at byte 96, closed() must turn true within a few bytes of it.
  EXPECT_LT(fed, 100u) << "the junk after the closing boundary is never a part";
  // finish succeeds even though the bytes after the closing boundary were never fed.
  parser.finish();
}

}  // namespace
}  // namespace korvix
