#include "system/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

// Reads both pipes until the child has closed them, without letting either one fill up.
void read_outputs(Fd& out, Fd& err, ChildResult& result) {
  char buffer[4096];
  while (out || err) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw system_failure("cannot read the output of a child process", errno);
    }
    for (int i = 0; i < 2; ++i) {
      Fd& fd = i == 0 ? out : err;
      if (!fd || fds[i].revents == 0) continue;
      const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        fd.reset();
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(count));
    }
  }
}

int wait_for(pid_t pid, const std::string& program) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw system_failure("cannot wait for " + program, errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

}  // namespace

ChildResult run_program(const std::vector<std::string>& argv, ChildOutput output) {
  if (argv.empty()) throw Failure("cannot start a child process without a program name");
  const std::string& program = argv.front();
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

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
      read_outputs(out.read_end, err.read_end, result);
    } catch (...) {
      wait_for(pid, program);
      throw;
    }
  }
  result.exit_status = wait_for(pid, program);
  return result;
}

}  // namespace korvix
