/*
 * Keeps the record that identifies partly downloaded bytes in the staging folder as a small fixed
 * text format, and decides whether those bytes belong to a given digest. write_kept_record
 * replaces the record through a temporary file renamed over it. kept_download_for reads the bytes'
 * size and the record together and removes both when they do not match. trim_kept_download builds
 * on kept_download_for to shorten the bytes.
 */
#include "update/transfer/resume.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "layout/failure.h"
#include "system/file_system.h"
#include "layout/paths.h"
#include "layout/settings.h"
#include "system/temporary_file.h"
#include "layout/updater_layout.h"

namespace korvix {

namespace {

constexpr std::string_view RECORD_HEADER = "korvix-kept-download 1";
constexpr std::size_t MAX_VALIDATOR = 256;
// A record is a few lines; anything larger is not one.
constexpr std::size_t MAX_RECORD = 1024;

// Upper-case digits are refused, so a record's digest can match only the lower-case digest
// compared in kept_download_for.
bool lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The value of the line "name value" that is next in `text`, which moves past it.
std::optional<std::string_view> take_field(std::string_view& text, std::string_view name) {
  // A last line without its newline is no field, which is why format_kept_record ends each field
  // with one.
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  // "sizes 5" or a bare "size" fail here, because the name must be followed by a space.
  if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ' ') return std::nullopt;
  return line.substr(name.size() + 1);
}

}  // namespace

std::string kept_file_path() { return join_path(layout().UPDATE_DIR, KEPT_FILE_NAME); }
std::string kept_record_path() { return join_path(layout().UPDATE_DIR, KEPT_RECORD_NAME); }

bool usable_validator(std::string_view value) {
  if (value.empty() || value.size() > MAX_VALIDATOR) return false;
  for (const char c : value) {
    // Where char is signed, bytes above 0x7F are negative and fail the first test, so only
    // printable ASCII passes.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::string format_kept_record(const KeptDownload& record) {
  return std::string(RECORD_HEADER) + "\nsha256 " + record.sha256 + "\nsize " + std::to_string(record.size) +
         "\nvalidator " + record.validator + "\n";
}

std::optional<KeptDownload> parse_kept_record(std::string_view text) {
  if (!text.starts_with(std::string(RECORD_HEADER) + "\n")) return std::nullopt;
  text.remove_prefix(RECORD_HEADER.size() + 1);
  const auto sha256 = take_field(text, "sha256");
  const auto size = take_field(text, "size");
  const auto validator = take_field(text, "validator");
  // Any text left after the three fields, such as an extra line, makes the record invalid.
  if (!sha256 || !size || !validator || !text.empty()) return std::nullopt;
  KeptDownload record;
  const auto [end, error] = std::from_chars(size->data(), size->data() + size->size(), record.size);
  // Rejects text after the digits, a value too large for uint64, and 0. Because 0 is already
  // refused, the leading-digit test only catches leading zeros such as "0123".
  if (error != std::errc() || end != size->data() + size->size() || record.size == 0 || (*size)[0] == '0') {
    return std::nullopt;
  }
  if (!lower_hex_digest(*sha256) || !usable_validator(*validator)) return std::nullopt;
  record.sha256 = *sha256;
  record.validator = *validator;
  return record;
}

void write_kept_record(const KeptDownload& record) {
  const std::string path = kept_record_path();
  TemporaryFile file = TemporaryFile::beside(path);
  write_all(file.fd(), format_kept_record(record), file.path());
  file.flush_and_rename(path);
}

std::optional<KeptBytes> kept_download_for(const std::string& sha256) {
  // With no regular kept file, record stays empty; the short-circuit at the check below then skips
  // *have and removes any leftover record.
  const std::optional<std::uint64_t> have = regular_file_size(kept_file_path());
  std::optional<KeptDownload> record;
  if (have) {
    try {
      const std::optional<std::string> text = read_file_if_exists(kept_record_path());
      if (text && text->size() <= MAX_RECORD) record = parse_kept_record(*text);
    } catch (const Failure&) {
      // A record that cannot be read identifies nothing: the bytes go.
    }
  }
  // Example: a record with size 1000 and 1200 bytes at hand is removed, and so are 0 bytes at
  // hand.
  if (!record || record->sha256 != sha256 || *have == 0 || *have > record->size) {
    forget_kept_download();
    return std::nullopt;
  }
  return KeptBytes{*record, *have};
}

void forget_kept_download() {
  remove_file(kept_file_path());
  remove_file(kept_record_path());
}

void trim_kept_download(const std::string& sha256, std::uint64_t most) {
  const std::optional<KeptBytes> kept = kept_download_for(sha256);
  if (!kept || kept->have <= most) return;
  if (most == 0) return forget_kept_download();
  const std::string path = kept_file_path();
  if (::truncate(path.c_str(), static_cast<off_t>(most)) != 0) throw system_failure("cannot truncate " + path, errno);
}

}  // namespace korvix
