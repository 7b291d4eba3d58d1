#include "layout/log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "layout/failure.h"
#include "layout/utf8.h"

namespace korvix {

namespace {

// "\r" to the start of the line, then ANSI "erase to the end of the line".
constexpr std::string_view ERASE_LINE = "\r\x1b[K";
bool status_shown = false;

// Waits until standard output can take more: a non-blocking pipe or terminal that is full
// answers EAGAIN, which is a reason to wait, not a failure.
void wait_until_writable() {
  pollfd output{STDOUT_FILENO, POLLOUT, 0};
  while (::poll(&output, 1, -1) < 0) {
    if (errno != EINTR) throw OutputFailure(std::string("cannot write to standard output: ") + std::strerror(errno));
  }
}

void write_out(std::string_view out) {
  while (!out.empty()) {
    const ssize_t count = ::write(STDOUT_FILENO, out.data(), out.size());
    if (count >= 0) {
      out.remove_prefix(static_cast<std::size_t>(count));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_until_writable();
      continue;
    }
    throw OutputFailure(std::string("cannot write to standard output: ") + std::strerror(errno));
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
