#include "update/delta/zsync_control.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "layout/failure.h"
#include "layout/trim.h"
#include "update/net/https_client.h"
#include "update/transfer/run_deadline.h"

namespace korvix {

namespace {

Failure malformed(const std::string& why) { return Failure("the zsync control file is malformed: " + why); }

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ZsyncControl parse_zsync_header(std::string_view header) {
  ZsyncControl control;
  bool version = false, blocksize = false, length = false, hashes = false, sha1 = false;
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find('\n', pos);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view line = header.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw malformed("a header line without a colon");
    const std::string_view key = line.substr(0, colon);
    const std::string value = trim(line.substr(colon + 1));
    if (key == "zsync") {
      version = value.starts_with("0.");
    } else if (key == "Blocksize") {
      const auto size = number(value);
      if (!size || *size < 256 || *size > 1024 * 1024 || (*size & (*size - 1)) != 0) {
        throw malformed("Blocksize is not a power of two from 256 to 1048576");
      }
      control.block_size = static_cast<std::size_t>(*size);
      blocksize = true;
    } else if (key == "Length") {
      const auto size = number(value);
      if (!size || *size == 0 || *size > (std::uint64_t{1} << 40)) throw malformed("Length is not a size");
      control.length = *size;
      length = true;
    } else if (key == "Hash-Lengths") {
      int parts[3] = {};
      std::size_t start = 0;
      for (int i = 0; i < 3; ++i) {
        const std::size_t comma = i < 2 ? value.find(',', start) : value.size();
        const auto part = comma == std::string::npos ? std::nullopt : number(std::string_view(value).substr(start, comma - start));
        if (!part || *part > 16) throw malformed("Hash-Lengths is not three small numbers");
        parts[i] = static_cast<int>(*part);
        start = comma + 1;
      }
      if (parts[0] < 1 || parts[0] > 2 || parts[1] < 1 || parts[1] > 4 || parts[2] < 3 || parts[2] > 16) {
        throw malformed("Hash-Lengths is out of range");
      }
      control.seq_matches = parts[0];
      control.rsum_bytes = parts[1];
      control.checksum_bytes = parts[2];
      hashes = true;
    } else if (key == "SHA-1") {
      if (value.size() != 40) throw malformed("SHA-1 is not 40 hexadecimal digits");
      for (std::size_t i = 0; i < 20; ++i) {
        const int high = hex_value(value[2 * i]);
        const int low = hex_value(value[2 * i + 1]);
        if (high < 0 || low < 0) throw malformed("SHA-1 is not 40 hexadecimal digits");
        control.sha1[i] = static_cast<std::uint8_t>(high << 4 | low);
      }
      sha1 = true;
    } else if (key.starts_with("Z-") || key == "Recompress") {
      // The blocks would be of a compressed form, not of the build as published.
      throw malformed("it describes a compressed file (" + std::string(key) + ")");
    }
    // Filename, MTime and URL are not needed: the build is always fetched from its own URL.
  }
  if (!version) throw malformed("no zsync version line");
  if (!blocksize || !length || !hashes || !sha1) throw malformed("Blocksize, Length, Hash-Lengths or SHA-1 is missing");
  if (control.blocks() > MAX_ZSYNC_TABLE / control.entry_size()) throw malformed("its block table is too large");
  // Every offset of a seed whose rolling checksum (of a pair of blocks, when pairs are asked
  // for) matches a block costs an MD4 of a block: on bytes that match nothing, one of N blocks
  // of `bits` bits matches with a chance of N / 2^bits, so N * Blocksize / 2^bits MD4 bytes a
  // seed byte. zsyncmake gives a checksum about log2(Length * Blocksize) - 8.6 bits, which keeps
  // that below 2^8.6 / Blocksize (1.5 at 256-byte blocks); a table that would cost more than 2
  // is refused.
  const int bits = std::min(48, 8 * control.rsum_bytes * control.seq_matches);
  if (static_cast<std::uint64_t>(control.blocks()) * control.block_size > (std::uint64_t{1} << (bits + 1))) {
    throw malformed("its rolling checksums are too short for its number of blocks");
  }
  return control;
}

ZsyncControl parse_zsync_control(std::string_view file) {
  const std::size_t end = file.find("\n\n");
  if (end == std::string_view::npos || end > MAX_ZSYNC_HEADER) throw malformed("no end of the header");
  ZsyncControl control = parse_zsync_header(file.substr(0, end));
  const std::string_view table = file.substr(end + 2);
  if (table.size() != control.blocks() * control.entry_size()) {
    throw malformed("its block table does not have the size that Length and Blocksize give");
  }
  control.table.assign(table.begin(), table.end());
  return control;
}

ZsyncControl fetch_zsync_control(const std::string& url, std::optional<std::uint64_t> signed_size) {
  HttpsResponse response = https_get(url, Streaming::yes);
  // What the server announces extends nothing: the header's first bytes come within the delta's
  // own time, and the table then gets what the header (checked) says it takes.
  if (const auto announced = response.wire_length(); announced && *announced > MAX_ZSYNC_HEADER + 2 + MAX_ZSYNC_TABLE) {
    throw malformed("it announces " + std::to_string(*announced) + " bytes, more than any control file takes");
  }
  std::string file;
  std::size_t limit = MAX_ZSYNC_HEADER + 2;
  std::optional<ZsyncControl> header;
  while (const auto block = response.read_block(64 * 1024)) {
    file.append(*block);
    if (!header) {
      const std::size_t end = file.find("\n\n");
      if (end != std::string::npos) {
        header = parse_zsync_header(std::string_view(file).substr(0, end));
        // The control file is not signed; its Length bounds every fetch of the delta, so it must
        // be the size the publisher signed.
        if (signed_size && header->length != *signed_size) {
          throw malformed("its Length " + std::to_string(header->length) + " is not the build's signed size " +
                          std::to_string(*signed_size));
        }
        limit = end + 2 + header->blocks() * header->entry_size();
        if (const auto announced = response.announced_length(); announced && *announced != limit) {
          throw malformed("it announces " + std::to_string(*announced) + " bytes, but its header gives " + std::to_string(limit));
        }
        allow_transfer(limit);
      }
    }
    if (file.size() > limit) throw malformed("it is longer than its header says");
  }
  return parse_zsync_control(file);
}

}  // namespace korvix
