#include "layout/log.h"

#include <unistd.h>

#include <cerrno>

#include "layout/failure.h"

namespace korvix {

namespace {

// "\r" to the start of the line, then ANSI "erase to the end of the line".
constexpr std::string_view ERASE_LINE = "\r\x1b[K";
bool status_shown = false;

void write_out(std::string_view out) {
  std::size_t written = 0;
  while (written < out.size()) {
    const ssize_t count = ::write(STDOUT_FILENO, out.data() + written, out.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw system_failure("cannot write to standard output", errno);
    }
    written += static_cast<std::size_t>(count);
  }
}

}  // namespace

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
  } catch (const Failure&) {
  }
}

void clear_status() {
  if (!status_shown) return;
  status_shown = false;
  try {
    write_out(ERASE_LINE);
  } catch (const Failure&) {
  }
}

void write_line(std::string_view line) {
  std::string out;
  if (status_shown) {
    out = ERASE_LINE;
    status_shown = false;
  }
  out.append(line);
  out += '\n';
  write_out(out);
}

}  // namespace korvix
