/*
 * Tests two ways to run a child. run_program looks the program up by name and either captures its
 * output or shares the updater's. run_executable starts a program by absolute path with exactly
 * the given environment and folder, an empty input, a time limit and a cap on kept output, in a
 * process group of its own. Both report the exit status, with a death by signal given as 128 plus
 * the signal number, and both raise Failure when the program cannot start.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "system/child_process.h"
#include "layout/failure.h"

namespace korvix {
namespace {

TEST(ChildProcess, CapturesOutputAndExitStatus) {
  // Exit status 3 comes back as is, and stdout and stderr are kept apart.
  const ChildResult result = run_program({"sh", "-c", "echo out; echo err >&2; exit 3"}, ChildOutput::capture);
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err\n");
}

TEST(ChildProcess, ArgumentsArePassedAsTheyAreWithoutAShell) {
  // printf applies "%s|" to each argument, so the output shows each one unchanged: no splitting,
  // variable expansion, globbing or command separation.
  const ChildResult result = run_program({"printf", "%s|", "a b", "$HOME", "*", ";true"}, ChildOutput::capture);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "a b|$HOME|*|;true|");
}

TEST(ChildProcess, LargeOutputOnBothStreamsDoesNotBlock) {
  // Each stream gets 300000 bytes, far more than a pipe holds. A parent that read one stream to
  // its end while the child blocked writing the other would never finish.
  const ChildResult result =
      run_program({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, ChildOutput::capture);
  EXPECT_EQ(result.out.size(), 300000u);
  EXPECT_EQ(result.err.size(), 300000u);
}

TEST(ChildProcess, SharedOutputIsNotCaptured) {
  const ChildResult result = run_program({"true"}, ChildOutput::share);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
}

TEST(ChildProcess, SignalsAndIgnoredSignalsAreReset) {
  // The updater ignores SIGPIPE; its children must not inherit that.
  EXPECT_EQ(run_program({"sh", "-c", "kill -TERM $$"}, ChildOutput::capture).exit_status, 128 + 15);
  // SIGPIPE is signal 13, bit 12 of the SigIgn mask, which shows as hex ending in 1000. awk exits
  // 1 only if that bit is set, so status 0 means the child does not ignore SIGPIPE.
  EXPECT_EQ(run_program({"sh", "-c", "trap - PIPE; grep -q Ign /dev/null; awk '/^SigIgn/ {exit ($2 ~ /1000$/)}' /proc/self/status"},
                        ChildOutput::capture).exit_status, 0);
}

TEST(ChildProcess, AProgramThatCannotBeStartedIsAFailure) {
  try {
    run_program({"no-such-program-for-the-updater"}, ChildOutput::capture);
    FAIL();
  } catch (const Failure& failure) {
    // The message is "cannot start", the name as given, then the system's error text.
    EXPECT_STREQ(failure.what(), "cannot start no-such-program-for-the-updater: No such file or directory");
  }
  // A file that exists but cannot be run fails in the same way.
  EXPECT_THROW(run_program({"/etc/passwd"}, ChildOutput::share), Failure);
}

// run_executable: a program by its path, with exactly the environment given, bounded in time and
// in the output it keeps.
TEST(ChildProcess, AnExecutableRunsWithExactlyItsEnvironmentAndNoInput) {
  // The arguments are the path, argv, the environment, the folder, the time limit and the most
  // output to keep. $OTHER is unset, and read meets end of input at once, so "done" reaches
  // stderr.
  const ChildResult result = run_executable("/bin/sh", {"sh", "-c", "echo \"$HOME|$PATH|$OTHER\"; read -r line || echo done >&2"},
                                            {"HOME=/scratch/home", "PATH=/scratch/bin"}, "/", std::chrono::seconds(30), 4096);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.out, "/scratch/home|/scratch/bin|\n");
  EXPECT_EQ(result.err, "done\n");
}

TEST(ChildProcess, AnExecutableIsNotSearchedForOnThePath) {
  // A bare "sh" is not looked up in PATH, and the environment is empty anyway.
  EXPECT_THROW(run_executable("sh", {"sh", "-c", "true"}, {}, "/", std::chrono::seconds(30), 4096), Failure);
}

TEST(ChildProcess, AnExecutableKeepsTheEndOfItsOutput) {
  // Of the 300000-plus bytes written, only the last 1000 are kept, so the final line survives.
  const ChildResult result = run_executable("/bin/sh", {"sh", "-c", "head -c 300000 /dev/zero; echo; echo last line"},
                                            {}, "/", std::chrono::seconds(30), 1000);
  EXPECT_EQ(result.out.size(), 1000u);
  EXPECT_TRUE(result.out.ends_with("\nlast line\n"));
}

TEST(ChildProcess, AnExecutablePastItsTimeIsKilled) {
  // Both ways of lasting: with its outputs open, and with them closed.
  for (const char* script : {"sleep 30", "exec >&- 2>&-; sleep 30"}) {
    const ChildResult result =
        run_executable("/bin/sh", {"sh", "-c", script}, {"PATH=/bin:/usr/bin"}, "/", std::chrono::milliseconds(200), 4096);
    EXPECT_TRUE(result.timed_out) << script;
    // SIGKILL is 9, so 137. The second script closes its outputs, so the end of output cannot stop
    // the wait; the time limit must end it.
    EXPECT_EQ(result.exit_status, 128 + 9) << script;
  }
}

TEST(ChildProcess, AnExecutableRunsInItsFolderAsAGroupOfItsOwn) {
  // The script prints its folder, its process group id and its pid.
  const ChildResult result = run_executable("/bin/sh", {"sh", "-c", "pwd; ps -o pgid= -p $$; echo $$"},
                                            {"PATH=/bin:/usr/bin"}, "/tmp", std::chrono::seconds(30), 4096);
  EXPECT_EQ(result.exit_status, 0);
  std::istringstream lines(result.out);
  std::string folder;
  long group = 0;
  long pid = 0;
  lines >> folder >> group >> pid;
  EXPECT_EQ(folder, "/tmp");
  // A process whose group id equals its own pid leads its own group.
  EXPECT_EQ(group, pid) << result.out;
  // The child's group differs from the test's, so it is not in the caller's group.
  EXPECT_NE(group, static_cast<long>(::getpgrp()));
}

TEST(ChildProcess, WhatAnExecutableStartedInItsGroupEndsWithIt) {
  // Past its time, and ended by itself: either way a process left in its group is killed. The
  // process writes its pid first, and holds no output open.
  for (const char* script : {"sleep 60 >/dev/null 2>&1 & echo $!; sleep 30", "sleep 60 >/dev/null 2>&1 & echo $!"}) {
    const ChildResult result =
        run_executable("/bin/sh", {"sh", "-c", script}, {"PATH=/bin:/usr/bin"}, "/", std::chrono::milliseconds(500), 4096);
    // The output is the pid of the sleep left running in the background.
    const pid_t left = static_cast<pid_t>(std::stol(result.out));
    bool gone = false;
    // The test checks every 10 ms, up to 500 times, which is about 5 seconds.
    for (int i = 0; i < 500 && !gone; ++i) {
      // A child of the shell, reparented away from it: gone, or a zombie about to be reaped.
      std::ifstream status("/proc/" + std::to_string(left) + "/stat");
      std::string pid_text, name, state;
      // The third field of /proc/<pid>/stat is the state. A file that cannot be read means the
      // process no longer exists.
      gone = !(status >> pid_text >> name >> state) || state == "Z";
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << script;
  }
}

}  // namespace
}  // namespace korvix
