#include "system/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>

#include "layout/failure.h"
#include "system/fd.h"

extern char** environ;

namespace korvix {

namespace {

struct Pipe {
  Fd read_end;
  Fd write_end;
};

Pipe make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw system_failure("cannot create a pipe", errno);
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

class SpawnActions {
 public:
  SpawnActions() {
    if (const int error = posix_spawn_file_actions_init(&actions_)) throw system_failure("cannot prepare a child process", error);
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  void dup2(int fd, int target) {
    if (const int error = posix_spawn_file_actions_adddup2(&actions_, fd, target)) {
      throw system_failure("cannot prepare a child process", error);
    }
  }
  void close_from(int fd) {
    if (const int error = posix_spawn_file_actions_addclosefrom_np(&actions_, fd)) {
      throw system_failure("cannot prepare a child process", error);
    }
  }
  void change_folder(const std::string& folder) {
    if (const int error = posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str())) {
      throw system_failure("cannot prepare a child process", error);
    }
  }
  void open(int target, const char* path, int flags) {
    if (const int error = posix_spawn_file_actions_addopen(&actions_, target, path, flags, 0)) {
      throw system_failure("cannot prepare a child process", error);
    }
  }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
 public:
  // The updater ignores SIGPIPE and SIGXFSZ for itself, to see EPIPE and EFBIG as errors;
  // children start with every signal at its default and none blocked.
  SpawnAttributes() {
    if (const int error = posix_spawnattr_init(&attributes_)) throw system_failure("cannot prepare a child process", error);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  // The child leads a process group of its own.
  void own_group() {
    short flags = 0;
    posix_spawnattr_getflags(&attributes_, &flags);
    posix_spawnattr_setpgroup(&attributes_, 0);
    posix_spawnattr_setflags(&attributes_, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

using Clock = std::chrono::steady_clock;

// Milliseconds for poll(2) until `until` (never negative), or -1 for no limit.
int poll_milliseconds(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}

// Keeps the last `max_output` bytes of `text`, trimming only once it holds twice that, so that
// a child that writes much costs no copy per read.
void keep_tail(std::string& text, std::size_t max_output, bool final) {
  if (text.size() > (final ? max_output : 2 * max_output)) text.erase(0, text.size() - max_output);
}

// Reads both pipes until the child has closed them, without letting either one fill up, keeping
// at most the last `max_output` bytes of each. False when `until` came first.
bool read_outputs(Fd& out, Fd& err, ChildResult& result, std::optional<Clock::time_point> until,
                  std::size_t max_output) {
  char buffer[4096];
  while (out || err) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, poll_milliseconds(until));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw system_failure("cannot read the output of a child process", errno);
    }
    if (ready == 0) return false;
    for (int i = 0; i < 2; ++i) {
      Fd& fd = i == 0 ? out : err;
      if (!fd || fds[i].revents == 0) continue;
      const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        fd.reset();
        continue;
      }
      std::string& text = i == 0 ? result.out : result.err;
      text.append(buffer, static_cast<std::size_t>(count));
      keep_tail(text, max_output, false);
    }
  }
  keep_tail(result.out, max_output, true);
  keep_tail(result.err, max_output, true);
  return true;
}

int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// Whether the child has ended by `until`, left unreaped (so that its process id, and the id of
// the group it leads, stay its own).
bool ended_by(pid_t pid, Clock::time_point until, const std::string& program) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == pid) return true;
    } else if (errno != EINTR) {
      throw system_failure("cannot wait for " + program, errno);
    }
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int wait_for(pid_t pid, const std::string& program) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw system_failure("cannot wait for " + program, errno);
  }
  return exit_status_of(status);
}

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildResult run_program(const std::vector<std::string>& argv, ChildOutput output) {
  if (argv.empty()) throw Failure("cannot start a child process without a program name");
  const std::string& program = argv.front();
  std::vector<char*> arguments = c_strings(argv);

  SpawnActions actions;
  SpawnAttributes attributes;
  Pipe out;
  Pipe err;
  if (output == ChildOutput::capture) {
    out = make_pipe();
    err = make_pipe();
    actions.dup2(out.write_end.get(), STDOUT_FILENO);
    actions.dup2(err.write_end.get(), STDERR_FILENO);
  }

  pid_t pid = 0;
  const int error = posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), arguments.data(), environ);
  if (error != 0) throw system_failure("cannot start " + program, error);

  ChildResult result;
  if (output == ChildOutput::capture) {
    out.write_end.reset();
    err.write_end.reset();
    try {
      read_outputs(out.read_end, err.read_end, result, std::nullopt, SIZE_MAX / 4);
    } catch (...) {
      wait_for(pid, program);
      throw;
    }
  }
  result.exit_status = wait_for(pid, program);
  return result;
}

ChildResult run_executable(const std::string& path, const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment, const std::string& working_folder,
                           std::chrono::milliseconds limit, std::size_t max_output) {
  if (argv.empty()) throw Failure("cannot start " + path + " without arguments");
  const auto until = Clock::now() + limit;
  std::vector<char*> arguments = c_strings(argv);
  std::vector<char*> variables = c_strings(environment);

  SpawnActions actions;
  SpawnAttributes attributes;
  attributes.own_group();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  actions.change_folder(working_folder);
  actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  actions.dup2(out.write_end.get(), STDOUT_FILENO);
  actions.dup2(err.write_end.get(), STDERR_FILENO);
  // Descriptors without close-on-exec (libcurl's sockets, among them the connection it keeps to
  // the server) are the updater's alone.
  actions.close_from(STDERR_FILENO + 1);

  pid_t pid = 0;
  const int error =
      posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), arguments.data(), variables.data());
  if (error != 0) throw system_failure("cannot start " + path, error);

  // The group is the child's for as long as the child is not reaped: it is signalled only then.
  const auto end_group = [&] {
    ::kill(-pid, SIGKILL);
    return wait_for(pid, path);
  };
  ChildResult result;
  out.write_end.reset();
  err.write_end.reset();
  bool finished = false;
  try {
    finished = read_outputs(out.read_end, err.read_end, result, until, max_output);
  } catch (...) {
    end_group();
    throw;
  }
  // A child that closed its outputs may still go on: it has until the same limit to end.
  result.timed_out = !(finished && ended_by(pid, until, path));
  // Ended or not, what is left of its group ends with it; an ended child's status is its own.
  result.exit_status = end_group();
  return result;
}

}  // namespace korvix
