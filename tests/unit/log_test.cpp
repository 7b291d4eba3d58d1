/*
 * Tests the log line writer by capturing standard output in a pipe. Values are joined with single
 * blanks and end in a newline. Control characters become U+FFFD, while other valid and invalid
 * UTF-8 bytes pass unchanged. A failed write to standard output raises OutputFailure, which a
 * handler for Failure does not catch.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "layout/failure.h"
#include "layout/log.h"

namespace korvix {
namespace {

// Sends standard output into a pipe for the duration of one test.
class CapturedStdout {
 public:
  // The pipe's write end replaces descriptor 1 and the original is kept in saved_; nothing reads
  // until finish, so output beyond the pipe's buffer would block the writer.
  CapturedStdout() {
    EXPECT_EQ(pipe(ends_), 0);
    saved_ = dup(STDOUT_FILENO);
    dup2(ends_[1], STDOUT_FILENO);
  }
  ~CapturedStdout() { restore(); }
  std::string finish() {
    // Restoring first closes the last write end, so the read loop below ends at end of file
    // instead of waiting.
    restore();
    std::string out;
    char buffer[4096];
    ssize_t count;
    while ((count = read(ends_[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(count));
    close(ends_[0]);
    return out;
  }

 private:
  void restore() {
    // saved_ at -1 marks the work as done, so the destructor after finish does nothing.
    if (saved_ < 0) return;
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(ends_[1]);
    saved_ = -1;
  }
  int ends_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(Log, JoinsValuesWithSingleBlanks) {
  CapturedStdout captured;
  log("SHA256 mismatch! expected:", std::string(64, 'a'), "got:", std::string(64, 'b'));
  // A Failure prints its message, with its newline replaced so the record stays on one line.
  log("Failed to read version info:", Failure("one\ntwo"));
  log("Process", std::string("42"), "still alive.", 7);
  // An empty value still gets a blank on each side, and the next value's own leading blank adds a
  // third.
  log("Local version:", "", " Remote version:", "4.8");
  EXPECT_EQ(captured.finish(), "SHA256 mismatch! expected: " + std::string(64, 'a') + " got: " + std::string(64, 'b') +
                                   "\nFailed to read version info: one\xEF\xBF\xBDtwo\nProcess 42 still alive. 7\n"
                                   "Local version:   Remote version: 4.8\n");
}

TEST(Log, ControlCharactersAreShownAsReplacementCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"4.8\x1b]0;title\x07", "4.8" + replacement + "]0;title" + replacement},
      {"a\r\nb\tc", "a" + replacement + replacement + "b" + replacement + "c"},
      {"del\x7f c1\xC2\x9b nul" + std::string(1, '\0'), "del" + replacement + " c1" + replacement + " nul" + replacement},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0"},
      {"not utf-8: \xFF\x9b", "not utf-8: \xFF\x9b"},
  };
  // C0 controls, DEL and the two-byte C1 control each become one replacement character; valid
  // multi-byte characters, including a no-break space, and bytes that are not UTF-8 pass
  // unchanged.
  for (const auto& c : cases) EXPECT_EQ(printable_line(c.in), c.out) << c.in;
}

TEST(Log, AClosedStandardOutputIsNotAHandledFailure) {
  const int saved = dup(STDOUT_FILENO);
  const int read_only = open("/dev/null", O_RDONLY);
  // Descriptor 1 now refers to a file opened read-only, so every write to it fails.
  dup2(read_only, STDOUT_FILENO);
  EXPECT_THROW(log("lost"), OutputFailure);
  // The catch order shows that OutputFailure is not a Failure: if it were, the first handler would
  // take it.
  try {
    log("lost");
  } catch (const Failure&) {
    ADD_FAILURE() << "a handler of the run would catch it";
  } catch (const OutputFailure&) {
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(read_only);
}

}  // namespace
}  // namespace korvix
