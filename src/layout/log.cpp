#include "layout/log.h"

#include <unistd.h>

#include <cerrno>

#include "layout/failure.h"

namespace korvix {

void write_line(std::string_view line) {
  std::string out(line);
  out += '\n';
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

}  // namespace korvix
