#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "system/child_process.h"
#include "layout/failure.h"

namespace korvix {
namespace {

TEST(ChildProcess, CapturesOutputAndExitStatus) {
  const ChildResult result = run_program({"sh", "-c", "echo out; echo err >&2; exit 3"}, ChildOutput::capture);
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err\n");
}

TEST(ChildProcess, ArgumentsArePassedAsTheyAreWithoutAShell) {
  const ChildResult result = run_program({"printf", "%s|", "a b", "$HOME", "*", ";true"}, ChildOutput::capture);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "a b|$HOME|*|;true|");
}

TEST(ChildProcess, LargeOutputOnBothStreamsDoesNotBlock) {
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
  EXPECT_EQ(run_program({"sh", "-c", "trap - PIPE; grep -q Ign /dev/null; awk '/^SigIgn/ {exit ($2 ~ /1000$/)}' /proc/self/status"},
                        ChildOutput::capture).exit_status, 0);
}

TEST(ChildProcess, AProgramThatCannotBeStartedIsAFailure) {
  try {
    run_program({"no-such-program-for-the-updater"}, ChildOutput::capture);
    FAIL();
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "cannot start no-such-program-for-the-updater: No such file or directory");
  }
  EXPECT_THROW(run_program({"/etc/passwd"}, ChildOutput::share), Failure);
}

// run_executable: a program by its path, with exactly the environment given, bounded in time and
// in the output it keeps.
TEST(ChildProcess, AnExecutableRunsWithExactlyItsEnvironmentAndNoInput) {
  const ChildResult result = run_executable("/bin/sh", {"sh", "-c", "echo \"$HOME|$PATH|$OTHER\"; read -r line || echo done >&2"},
                                            {"HOME=/scratch/home", "PATH=/scratch/bin"}, std::chrono::seconds(30), 4096);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.out, "/scratch/home|/scratch/bin|\n");
  EXPECT_EQ(result.err, "done\n");
}

TEST(ChildProcess, AnExecutableIsNotSearchedForOnThePath) {
  EXPECT_THROW(run_executable("sh", {"sh", "-c", "true"}, {}, std::chrono::seconds(30), 4096), Failure);
}

TEST(ChildProcess, AnExecutableKeepsTheEndOfItsOutput) {
  const ChildResult result = run_executable("/bin/sh", {"sh", "-c", "head -c 300000 /dev/zero; echo; echo last line"},
                                            {}, std::chrono::seconds(30), 1000);
  EXPECT_EQ(result.out.size(), 1000u);
  EXPECT_TRUE(result.out.ends_with("\nlast line\n"));
}

TEST(ChildProcess, AnExecutablePastItsTimeIsKilled) {
  // Both ways of lasting: with its outputs open, and with them closed.
  for (const char* script : {"sleep 30", "exec >&- 2>&-; sleep 30"}) {
    const ChildResult result =
        run_executable("/bin/sh", {"sh", "-c", script}, {"PATH=/bin:/usr/bin"}, std::chrono::milliseconds(200), 4096);
    EXPECT_TRUE(result.timed_out) << script;
    EXPECT_EQ(result.exit_status, 128 + 9) << script;
  }
}

}  // namespace
}  // namespace korvix
