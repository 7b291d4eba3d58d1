/*
 * Turns a response body into UTF-8. charset_of takes the charset parameter from a Content-Type
 * value, and decode_text converts through iconv in 4096-byte output chunks. It falls back to
 * repair_utf8 when iconv is not used or cannot open the charset.
 */
#include "update/net/charset.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <memory>

#include "system/ascii.h"
#include "layout/trim.h"
#include "system/utf8.h"

namespace korvix {

namespace {

// Charset names come from the server; only names of the form the registry uses reach iconv, so
// that no suffix such as "//TRANSLIT" or a path-like name changes what iconv does.
bool plausible_charset_name(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':' || c == '+';
  });
}

// unique_ptr needs a pointer, so the iconv_t is held on the heap; this deleter closes the
// descriptor, then frees that holder.
struct IconvCloser {
  void operator()(iconv_t* handle) const {
    iconv_close(*handle);
    delete handle;
  }
};

}  // namespace

std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view parameter = content_type.substr(pos + 1);
    const std::size_t next = parameter.find(';');
    // pos stays an index into content_type, while next is relative to parameter, which starts at
    // pos + 1. For "text/html; charset=x", pos is 9, parameter is " charset=x" and next is npos,
    // so the loop ends after this parameter.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
    parameter = parameter.substr(0, next);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string name = trim(parameter.substr(0, equals));
    std::string value = trim(parameter.substr(equals + 1));
    // Only a value with a double quote at both ends loses them; anything inside is kept as it is.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (ascii_lower(name) == "charset") return value;
  }
  return "";
}

std::string decode_text(std::string_view bytes, std::string_view charset) {
  const std::string name = ascii_lower(charset);
  if (name.empty() || name == "utf-8" || name == "utf8" || !plausible_charset_name(name)) {
    return repair_utf8(bytes);
  }
  const iconv_t opened = iconv_open("UTF-8", std::string(charset).c_str());
  if (opened == reinterpret_cast<iconv_t>(-1)) return repair_utf8(bytes);
  const std::unique_ptr<iconv_t, IconvCloser> converter(new iconv_t(opened));

  std::string out;
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  for (;;) {
    char* out_ptr = buffer;
    std::size_t out_left = sizeof buffer;
    // Once no input is left, as with an empty body, a null input pointer makes iconv only write
    // its reset sequence.
    const std::size_t result = iconv(*converter, in_left > 0 ? &in : nullptr, &in_left, &out_ptr, &out_left);
    out.append(buffer, sizeof buffer - out_left);
    if (result != static_cast<std::size_t>(-1)) {
      if (in_left == 0) {
        // Flush any shift state of stateful encodings.
        out_ptr = buffer;
        out_left = sizeof buffer;
        iconv(*converter, nullptr, nullptr, &out_ptr, &out_left);
        out.append(buffer, sizeof buffer - out_left);
        break;
      }
      continue;
    }
    // E2BIG means the output buffer filled; its bytes are already appended, so the call repeats
    // with an empty buffer.
    if (errno == E2BIG) continue;
    append_utf8(out, U'\uFFFD');
    // For EILSEQ, one byte is skipped and conversion resumes after it.
    if (errno == EILSEQ && in_left > 0) {
      ++in;
      --in_left;
      continue;
    }
    break;  // EINVAL: an incomplete sequence at the end of the input
  }
  return out;
}

}  // namespace korvix
