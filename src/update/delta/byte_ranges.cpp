#include "update/delta/byte_ranges.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "system/ascii.h"
#include "layout/failure.h"
#include "layout/trim.h"
#include "update/net/https_client.h"
#include "update/transfer/run_deadline.h"

namespace korvix {

namespace {

constexpr std::size_t MAX_PART_HEAD = 8192;
constexpr std::size_t MAX_EPILOGUE = 8192;

Failure bad_answer(const std::string& why) { return Failure("the server's range answer is not usable: " + why); }

bool take_number(std::string_view& text, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

}  // namespace

ByteRange parse_content_range(std::string_view value, std::uint64_t length) {
  std::string_view text = value;
  ByteRange range;
  std::uint64_t total = 0;
  if (!text.starts_with("bytes ")) throw bad_answer("a Content-Range that is not in bytes");
  text.remove_prefix(6);
  if (!take_number(text, range.first) || !text.starts_with('-')) throw bad_answer("a malformed Content-Range");
  text.remove_prefix(1);
  if (!take_number(text, range.last) || !text.starts_with('/')) throw bad_answer("a malformed Content-Range");
  text.remove_prefix(1);
  if (!take_number(text, total) || !trim(text).empty()) throw bad_answer("a malformed Content-Range");
  if (total != length) throw bad_answer("a Content-Range whose length is not the control file's");
  if (range.first > range.last || range.last >= length) throw bad_answer("a Content-Range outside the build");
  return range;
}

std::string byteranges_boundary(std::string_view content_type) {
  const std::string lower = ascii_lower(content_type);
  if (!lower.starts_with("multipart/byteranges")) return "";
  const std::size_t at = lower.find("boundary=");
  if (at == std::string::npos) return "";
  std::string boundary(content_type.substr(at + 9));
  const std::size_t end = boundary.find(';');
  if (end != std::string::npos) boundary.resize(end);
  boundary = trim(boundary);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  return boundary;
}

ByteRangesParser::ByteRangesParser(std::string boundary, std::uint64_t length, ByteRange span, std::size_t max_parts,
                                   RangeWriter write)
    : delimiter_("--" + boundary), length_(length), span_(span), max_parts_(max_parts), write_(std::move(write)) {}

void ByteRangesParser::feed(std::string_view piece) {
  while (!piece.empty() && !done_) {
    if (in_data_) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, piece.size()));
      write_(offset_, piece.substr(0, take));
      offset_ += take;
      remaining_ -= take;
      piece.remove_prefix(take);
      if (remaining_ == 0) in_data_ = false;
      continue;
    }
    // Between parts: a line break, the delimiter, then the part's headers and an empty line.
    // Each search starts where a match could begin in the bytes just added, so that a part's
    // head is searched once, not once for every piece it arrives in.
    const std::size_t before = head_.size();
    head_.append(piece.substr(0, MAX_PART_HEAD - std::min(before, MAX_PART_HEAD)));
    const std::string closing = delimiter_ + "--";
    const std::size_t close = head_.find(closing, before - std::min(before, closing.size() - 1));
    const std::size_t headers_end = head_.find("\r\n\r\n", before - std::min<std::size_t>(before, 3));
    if (close != std::string::npos && (headers_end == std::string::npos || close < headers_end)) {
      done_ = true;
      return;
    }
    if (headers_end == std::string::npos) {
      if (head_.size() >= MAX_PART_HEAD) throw bad_answer("a part's headers are too long");
      piece.remove_prefix(head_.size() - before);
      continue;
    }
    const std::size_t used = headers_end + 4 - before;
    head_.resize(headers_end + 4);
    parse_head();
    head_.clear();
    piece.remove_prefix(used);
  }
}

void ByteRangesParser::parse_head() {
  const std::size_t start = head_.find(delimiter_);
  if (start == std::string::npos || !trim(std::string_view(head_).substr(0, start)).empty()) {
    throw bad_answer("a part that does not begin with the boundary");
  }
  std::string_view lines = std::string_view(head_).substr(start + delimiter_.size());
  std::optional<ByteRange> range;
  while (!lines.empty()) {
    std::size_t end = lines.find("\r\n");
    if (end == std::string_view::npos) end = lines.size();
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(std::min(lines.size(), end + 2));
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && ascii_lower(trim(line.substr(0, colon))) == "content-range") {
      range = parse_content_range(trim(line.substr(colon + 1)), length_);
    }
  }
  if (!range) throw bad_answer("a part without a Content-Range");
  // A server may merge ranges, never answer more parts than were asked for or bytes outside
  // them: the answer is bounded by the request, in memory, writes and time.
  if (parts_.size() == max_parts_) throw bad_answer("more parts than ranges asked for");
  if (range->first < span_.first || range->last > span_.last) throw bad_answer("a part outside the ranges asked for");
  if (range->last - range->first + 1 > span_.last - span_.first + 1 - part_bytes_) {
    throw bad_answer("parts that add up to more bytes than were asked for");
  }
  part_bytes_ += range->last - range->first + 1;
  parts_.push_back(*range);
  offset_ = range->first;
  remaining_ = range->last - range->first + 1;
  in_data_ = true;
}

void ByteRangesParser::finish() const {
  if (!done_ || in_data_) throw bad_answer("the multipart answer ends before its closing boundary");
}

RangeAnswer fetch_ranges(const std::string& url, const std::vector<ByteRange>& ranges, std::uint64_t length,
                         const RangeWriter& write, const std::function<void()>& whole_body_follows,
                         std::vector<ByteRange>& received) {
  std::string spec;
  for (const ByteRange& range : ranges) {
    if (!spec.empty()) spec += ',';
    spec += std::to_string(range.first) + "-" + std::to_string(range.last);
  }
  HttpsResponse response = https_get_range(url, spec);
  // Each answer's announced length is compared with what it can hold before the run's deadline
  // is given anything for it, and the deadline is then given no more than what was asked for.
  const std::optional<std::uint64_t> announced = response.wire_length();
  const auto announced_as = [&](std::string_view what, std::string_view than, std::uint64_t bytes) {
    return bad_answer(std::string(what) + " announced as " + std::to_string(*announced) + " bytes, " + std::string(than) + " " +
                      std::to_string(bytes));
  };
  constexpr std::size_t BLOCK = 64 * 1024;
  if (response.status() == 200) {
    // The range request asks for no content coding, so a coded body could not be taken as it
    // comes: the full download, which decodes it, is the one to fetch it.
    const auto coding = response.header("Content-Encoding");
    if (coding && ascii_lower(trim(*coding)) != "identity") throw bad_answer("a whole body in a content coding");
    if (announced && *announced != length) throw announced_as("a whole body", "not the control file's Length of", length);
    allow_transfer(length);
    whole_body_follows();
    std::uint64_t offset = 0;
    while (const auto block = response.read_block(BLOCK)) {
      if (block->size() > length - offset) throw bad_answer("a whole body longer than the control file's Length");
      write(offset, *block);
      offset += block->size();
    }
    return RangeAnswer::whole_body;
  }
  if (response.status() != 206) throw bad_answer("status " + std::to_string(response.status()));
  const ByteRange span{ranges.front().first, ranges.back().last};
  const std::string boundary = byteranges_boundary(response.header("Content-Type").value_or(""));
  if (boundary.empty()) {
    const auto content_range = response.header("Content-Range");
    if (!content_range) throw bad_answer("a single part without a Content-Range");
    const ByteRange range = parse_content_range(*content_range, length);
    if (range.first < span.first || range.last > span.last) throw bad_answer("a part outside the ranges asked for");
    const std::uint64_t bytes = range.last - range.first + 1;
    if (announced && *announced != bytes) throw announced_as("a part", "not the length of its Content-Range,", bytes);
    allow_transfer(bytes);
    std::uint64_t offset = range.first;
    while (const auto block = response.read_block(BLOCK)) {
      if (offset + block->size() > range.last + 1) throw bad_answer("a part longer than its range");
      write(offset, *block);
      offset += block->size();
    }
    if (offset != range.last + 1) throw bad_answer("a part shorter than its range");
    received.push_back(range);
    return RangeAnswer::ranges;
  }
  // The most a multipart answer can hold before the parser refuses it: the span's bytes, a head
  // for each part asked for and the closing one, and the epilogue that is read.
  const std::uint64_t most = span.last - span.first + 1 + (ranges.size() + 1) * MAX_PART_HEAD + MAX_EPILOGUE;
  if (announced && *announced > most) throw announced_as("an answer", "more than the ranges asked for can take,", most);
  allow_transfer(announced ? *announced : most);
  ByteRangesParser parser(boundary, length, span, ranges.size(), write);
  while (!parser.closed()) {
    const auto block = response.read_block(BLOCK);
    if (!block) break;
    parser.feed(*block);
  }
  parser.finish();
  // What follows the closing boundary (an epilogue, which servers do not send) is read a little
  // way, so that the connection can serve the next request, but never for ever.
  std::size_t epilogue = 0;
  while (epilogue <= MAX_EPILOGUE) {
    const auto block = response.read_block(BLOCK);
    if (!block) break;
    epilogue += block->size();
  }
  received.insert(received.end(), parser.parts().begin(), parser.parts().end());
  return RangeAnswer::ranges;
}

}  // namespace korvix
