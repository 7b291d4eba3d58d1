#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvix
