#include "install/stopper.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "system/child_process.h"
#include "layout/failure.h"
#include "layout/log.h"
#include "system/sleep.h"
#include "layout/trim.h"
#include "status/outcome.h"

namespace korvix {

namespace {

// The process list as pgrep prints it: one identifier per line, in its order. The updater's own
// process is left out, should its command line ever match the pattern.
std::vector<std::string> process_list(const std::string& output) {
  const std::string own_pid = std::to_string(::getpid());
  std::vector<std::string> pids;
  const std::string text = trim(output);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(pos, end - pos);
    if (!entry.empty() && entry != own_pid) pids.push_back(entry);
    pos = end + 1;
  }
  return pids;
}

}  // namespace

bool kill_korvix_if_running() {
  try {
    // Only the processes of the user who runs the updater: another user's process is not this
    // user's application, and kill could not stop it anyway.
    const std::string user = std::to_string(::getuid());
    const ChildResult found =
        run_program({"pgrep", "-u", user, "-f", std::string(PROCESS_PATTERN)}, ChildOutput::capture);
    const std::vector<std::string> pids = found.exit_status == 0 ? process_list(found.out) : std::vector<std::string>{};
    if (pids.empty()) {
      log("Korvix is not running.");
      return false;
    }
    for (const std::string& pid : pids) {
      log("Korvix process found (PID=" + pid + "), terminating...");
      run_program({"kill", "-TERM", pid}, ChildOutput::share);
    }
    sleep_seconds(2);
    for (const std::string& pid : pids) {
      if (run_program({"ps", "-p", pid}, ChildOutput::capture).exit_status == 0) {
        log("Process", pid, "still alive. Killing forcefully.");
        run_program({"kill", "-KILL", pid}, ChildOutput::share);
      }
    }
    sleep_seconds(1);
    log("Korvix stopped successfully.");
    return true;
  } catch (const Failure& failure) {
    log("Error while killing Korvix:", failure);
    note_install_failure(failure);
    return false;
  }
}

}  // namespace korvix
