// Entry of korvix_updater. Arguments are ignored.
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "korvix_updater.h"

namespace {

// Written with write(2): the last-resort report must not depend on the streams that may have
// failed.
void report_unhandled(const char* description) {
  std::string line = "korvix_updater: error: ";
  line += description;
  line += '\n';
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

int main() {
  // A closed standard output and a file-size limit surface as errors of the writes (EPIPE,
  // EFBIG) instead of signals that would end the run without a word.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  // Ignored by whoever started the run (the disposition survives exec), SIGCHLD would have the
  // kernel reap every child at its end: none could be waited for, and the process id of the
  // candidate build's group could be another process's by the time its group is killed.
  ::signal(SIGCHLD, SIG_DFL);
  try {
    return korvix::run_update();
  } catch (const std::exception& failure) {
    report_unhandled(failure.what());
  } catch (...) {
    report_unhandled("unknown failure");
  }
  return 2;
}
