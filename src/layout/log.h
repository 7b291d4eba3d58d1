#pragma once

#include <concepts>
#include <exception>
#include <string>
#include <string_view>

namespace korvix {

// Writes `line` and a line feed to standard output at once (no buffering, so that the lines keep
// their order with what child processes print). Control characters in the line are shown as
// U+FFFD (see `printable_line`). A full non-blocking output is waited for; any other failure to
// write raises OutputFailure, which no handler of the run catches.
void write_line(std::string_view line);

// `line` with every control character (U+0000..U+001F, U+007F..U+009F) replaced by U+FFFD, so
// that text from a server can neither drive the terminal nor forge lines in a journal. Printable
// text, and bytes that are not UTF-8, stay as they are.
std::string printable_line(std::string_view line);

// True when standard output is a terminal, where a transient status line may be shown.
bool output_is_terminal();

// Shows `text` as the transient status line, replacing the one before; only on a terminal. The
// next line written through `log` erases it first, so what stays on the screen is exactly the
// lines of the log.
void show_status(std::string_view text);

// Erases the transient status line, if one is shown.
void clear_status();

inline std::string_view text_of(std::string_view value) { return value; }
inline std::string_view text_of(const std::exception& failure) { return failure.what(); }
template <std::integral Number>
std::string text_of(Number value) {
  return std::to_string(value);
}

// The console log: one line per call, the values as text joined by single blanks, nothing added
// at either end.
template <typename... Values>
void log(const Values&... values) {
  std::string line;
  bool first = true;
  const auto append = [&](std::string_view text) {
    if (!first) line += ' ';
    line.append(text);
    first = false;
  };
  (append(text_of(values)), ...);
  write_line(line);
}

}  // namespace korvix
