#include "layout/log.h"

#include <unistd.h>

#include "layout/failure.h"
#include "system/file_system.h"
#include "system/utf8.h"

namespace korvix {

namespace {

// "\r" to the start of the line, then ANSI "erase to the end of the line".
constexpr std::string_view ERASE_LINE = "\r\x1b[K";
bool status_shown = false;

void write_out(std::string_view out) {
  try {
    write_all(STDOUT_FILENO, out, "to standard output");
  } catch (const Failure& failure) {
    throw OutputFailure(failure.what());
  }
}

bool is_control(char32_t value) { return value < 0x20 || (value >= 0x7F && value <= 0x9F); }

}  // namespace

std::string printable_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t pos = 0; pos < line.size();) {
    const auto code_point = decode_code_point(line, pos);
    if (!code_point) {
      // Not UTF-8: written as it stands.
      out += line[pos++];
      continue;
    }
    if (is_control(code_point->value)) {
      append_utf8(out, U'\uFFFD');
    } else {
      out.append(line.substr(pos, code_point->length));
    }
    pos += code_point->length;
  }
  return out;
}

bool output_is_terminal() {
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  return terminal;
}

// The status line is a courtesy: a terminal that cannot take it is no reason to fail a download,
// so its write failures are left for the next real line to report.
void show_status(std::string_view text) {
  if (!output_is_terminal()) return;
  std::string out(ERASE_LINE);
  out.append(text);
  try {
    write_out(out);
    status_shown = true;
  } catch (const OutputFailure&) {
  }
}

void clear_status() {
  if (!status_shown) return;
  status_shown = false;
  try {
    write_out(ERASE_LINE);
  } catch (const OutputFailure&) {
  }
}

void write_line(std::string_view line) {
  std::string out;
  if (status_shown) {
    out = ERASE_LINE;
    status_shown = false;
  }
  out.append(printable_line(line));
  out += '\n';
  write_out(out);
}

}  // namespace korvix
