#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvix {

// What identifies the bytes kept from a download that did not finish (KEPT_FILE_NAME in the
// staging folder), as its record (KEPT_RECORD_NAME beside it) holds it: the bytes are the start
// of the build with this digest, as this server published it with this validator and size.
struct KeptDownload {
  std::string sha256;     // the digest the manifest announced, lower case
  std::uint64_t size = 0; // the length of the whole build, as the server announced it
  std::string validator;  // the server's strong ETag, else its Last-Modified, for If-Range
};

// The kept bytes of a build and their record.
struct KeptBytes {
  KeptDownload record;
  std::uint64_t have = 0;  // bytes at hand, at most record.size
};

// The paths of the kept bytes and of their record in the staging folder.
std::string kept_file_path();
std::string kept_record_path();

// The record as text ("korvix-kept-download 1", then one "name value" line for each field),
// and back; parsing gives nothing for any text that is not exactly such a record with a digest
// of 64 lower-case hexadecimal digits, a size above 0 and a validator fit for a header.
std::string format_kept_record(const KeptDownload& record);
std::optional<KeptDownload> parse_kept_record(std::string_view text);

// Whether a server's validator may be kept and sent back in If-Range: printable ASCII only (no
// line break could reach the request), not empty, at most 256 characters.
bool usable_validator(std::string_view value);

// Writes the record whole: beside its name, flushed, then renamed over it.
void write_kept_record(const KeptDownload& record);

// The kept bytes of the build with digest `sha256`, or nothing. Whatever does not belong to that
// build is removed on the way: bytes without a readable record, a record for another digest,
// a record without bytes, and bytes past the size the record gives.
std::optional<KeptBytes> kept_download_for(const std::string& sha256);

// Removes the kept bytes and their record; either may be missing.
void forget_kept_download();

// Cuts the kept bytes of the build with digest `sha256` to at most `most` bytes; at 0 they go,
// with their record.
void trim_kept_download(const std::string& sha256, std::uint64_t most);

}  // namespace korvix
