#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvix {

// Bytes first to last of a resource, both included, as HTTP ranges count them.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// Where the pieces of an answer go: `write(offset, bytes)`.
using RangeWriter = std::function<void(std::uint64_t, std::string_view)>;

// "bytes FIRST-LAST/TOTAL" of a Content-Range header; fails unless TOTAL is `length` and the range
// lies within it.
ByteRange parse_content_range(std::string_view value, std::uint64_t length);

// The boundary of a "multipart/byteranges; boundary=..." Content-Type, or "" for any other type.
std::string byteranges_boundary(std::string_view content_type);

// Reads a multipart/byteranges body piece by piece: each part's bytes go to the writer at the
// offset its Content-Range gives. Malformed parts, a part longer than its range, more than
// `max_parts` parts, a part outside `span` (from the first byte asked for to the last), parts
// that add up to more bytes than `span` and a body that ends before its closing boundary fail.
class ByteRangesParser {
 public:
  ByteRangesParser(std::string boundary, std::uint64_t length, ByteRange span, std::size_t max_parts, RangeWriter write);
  void feed(std::string_view piece);
  // The closing boundary has come: the rest of the body is no part.
  bool closed() const { return done_; }
  // The body has ended: fails unless the closing boundary came.
  void finish() const;
  const std::vector<ByteRange>& parts() const { return parts_; }

 private:
  void parse_head();
  std::string delimiter_;  // "--" boundary
  std::uint64_t length_;
  ByteRange span_;
  std::size_t max_parts_;
  std::uint64_t part_bytes_ = 0;
  RangeWriter write_;
  std::string head_;
  bool in_data_ = false;
  bool done_ = false;
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_ = 0;
  std::vector<ByteRange> parts_;
};

// How the server answered a range request.
enum class RangeAnswer { ranges, whole_body };

// One request for `ranges` of `url` (the resource has `length` bytes), in increasing order. Each
// piece of the answer goes to `write`; the ranges that came back are added to `received`.
// `whole_body` when the server answered with the whole body (status 200) instead:
// `whole_body_follows` is called, then the body comes to `write` from offset 0. A whole body in a
// content coding or longer than `length`, and an answer larger than the ranges asked for, fail.
RangeAnswer fetch_ranges(const std::string& url, const std::vector<ByteRange>& ranges, std::uint64_t length,
                         const RangeWriter& write, const std::function<void()>& whole_body_follows,
                         std::vector<ByteRange>& received);

}  // namespace korvix
