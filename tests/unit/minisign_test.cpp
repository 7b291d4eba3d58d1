/*
 * Checks the minisign verifier with fixed public keys and two signature files over one message,
 * one prehashed and one legacy. Each check parses the key list and the four-line signature, then
 * verifies the message. failure_of gives an empty string on success or the Failure text otherwise,
 * so each refusal is pinned to its exact reason: changed message, changed trusted comment, unknown
 * key, malformed line or unknown algorithm. A last test fixes the longest untrusted comment line
 * that is accepted.
 */
#include "update/trust/minisign.h"

#include <gtest/gtest.h>

#include "layout/failure.h"

namespace korvix {
namespace {

// Made once with minisign 0.11 (`minisign -G -W`, then `minisign -S` and `minisign -S -l` over
// MESSAGE); only the public halves are kept.
constexpr std::string_view KEY = "RWRkVnE2Cc/qwKV/h50DIw2AcGIBx4qDjFYR4Zfg0GpzWgT8PAVtOKmX";
constexpr std::string_view OTHER_KEY = "RWSQvpstcAJmrb3FHiXFwLmtvTFKpRRZf+/1auiS5lWBtISBfZ888jL6";
constexpr std::string_view MESSAGE = "4.8|abc\n";
const std::string PREHASHED =
    "untrusted comment: signature from minisign secret key\n"
    "RURkVnE2Cc/qwCFIP1xpMpQKf6FtJwDP8OXeGFnKdNOfMXaj8FgNUdvJMJMYqae/xCtn2UbB7fQkbOb1o5G7YwfQSDUuYBS/fwk=\n"
    "trusted comment: hello\n"
    "8THmCtNl5+BsDu6fo6Gst2FD8qXSx1t6VPUWKYz3eI/a7mnv4mmvvCRBHmqH861F85ahPvVfIKr2STfNOFn8Aw==\n";
const std::string LEGACY =
    "untrusted comment: signature from minisign secret key\n"
    "RWRkVnE2Cc/qwPaguuHtOXap72gK5JC0PgkN3ACb9aY3WWOnqsU+7UgVUd8tvttiSB25JuJnOxrAYX9qEyNGGGG7CLh1QOJHMw0=\n"
    "trusted comment: legacy\n"
    "eKt0u+ySTblG+BkbTCDQmJcV0hRd+whKbtJGQT39FoKCl/sQPLix9L7W+m1jpW1Qyb4YkInB9tH9obf2m4CNAQ==\n";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto pos = text.find(from);
  // A pattern that is not found fails the test, so a case cannot pass with its signature left
  // unaltered.
  EXPECT_NE(pos, std::string::npos) << from;
  return text.replace(pos, from.size(), to);
}

std::string failure_of(std::string_view message, const std::string& signature_file, std::string_view keys) {
  try {
    verify_signature(message, parse_signature(signature_file), parse_public_keys(keys));
  } catch (const Failure& failure) {
    return failure.what();
  }
  return "";
}

TEST(Minisign, KeysAndTheirIds) {
  const MinisignKey key = parse_public_key(KEY);
  EXPECT_EQ(key_id_text(key.key_id), "C0EACF0936715664");  // as minisign names it
  // Entries are split on semicolons and blank entries are skipped, so this list yields exactly two
  // keys.
  EXPECT_EQ(parse_public_keys(std::string(OTHER_KEY) + " ; ;" + std::string(KEY)).size(), 2u);
  EXPECT_THROW(parse_public_key("RWRkVnE2Cc/qwKV/h50DIw2AcGIBx4qDjFYR4Zfg0GpzWgT8PAVtOK"), Failure);  // cut short
  // Any byte beyond the encoded key's length makes the key unparsable.
  EXPECT_THROW(parse_public_key(std::string(KEY) + "x"), Failure);
}

TEST(Minisign, BothAlgorithmsVerifyAndLineEndsMayBeCrLf) {
  EXPECT_TRUE(parse_signature(PREHASHED).prehashed);
  EXPECT_FALSE(parse_signature(LEGACY).prehashed);
  EXPECT_EQ(parse_signature(PREHASHED).trusted_comment, "hello");
  // Both signature forms verify against the same key and message.
  EXPECT_EQ(failure_of(MESSAGE, PREHASHED, KEY), "");
  EXPECT_EQ(failure_of(MESSAGE, LEGACY, KEY), "");
  std::string crlf;
  // Every LF becomes CR LF, including the one that ends the last line.
  for (const char c : PREHASHED) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(failure_of(MESSAGE, crlf, KEY), "");
  // A second key in the list signs.
  EXPECT_EQ(failure_of(MESSAGE, PREHASHED, std::string(OTHER_KEY) + ";" + std::string(KEY)), "");
}

TEST(Minisign, EveryRefusalSaysWhichCheckFailed) {
  // The message check and the trusted-comment check are reported apart, so a change to either one
  // is traced to its own line.
  const std::string changed = "the manifest's signature does not verify: the manifest was changed after it was signed";
  const std::string malformed = "the manifest's signature is malformed: ";
  const struct {
    const char* name;
    std::string message;
    std::string signature;
    std::string_view keys;
    std::string failure;
  } cases[] = {
      {"one byte of the manifest", "4.9|abc\n", PREHASHED, KEY, changed},
      {"a trailing newline added", "4.8|abc\n\n", PREHASHED, KEY, changed},
      {"legacy, one byte", "4.8|abd\n", LEGACY, KEY, changed},
      {"trusted comment altered", std::string(MESSAGE), replaced(PREHASHED, "hello", "hellO"), KEY,
       "the manifest's signature does not verify: its trusted comment was changed after signing"},
      {"another key", std::string(MESSAGE), PREHASHED, OTHER_KEY,
       "the manifest is signed by an unknown key (key id C0EACF0936715664)"},
      {"truncated", std::string(MESSAGE), PREHASHED.substr(0, 120), KEY,
       malformed + "it does not have the four lines of a minisign signature"},
      {"garbage", std::string(MESSAGE), "\x7f" "ELF\x01\x02 garbage\n", KEY,
       malformed + "it does not have the four lines of a minisign signature"},
      {"no untrusted comment", std::string(MESSAGE), replaced(PREHASHED, "untrusted comment:", "untrusted:"), KEY,
       malformed + "its first line is not an untrusted comment"},
      {"bad base64", std::string(MESSAGE), replaced(PREHASHED, "RURkVnE2", "RURk*nE2"), KEY,
       malformed + "its second line is not a signature in base64"},
      {"no trusted comment", std::string(MESSAGE), replaced(PREHASHED, "trusted comment: hello", "hello"), KEY,
       malformed + "its third line is not a trusted comment"},
      {"short global signature", std::string(MESSAGE), replaced(PREHASHED, "8THmCtNl", ""), KEY,
       malformed + "its fourth line is not a global signature in base64"},
      {"a fifth line", std::string(MESSAGE), PREHASHED + "more\n", KEY,
       malformed + "it does not have the four lines of a minisign signature"},
      {"unknown algorithm", std::string(MESSAGE), replaced(PREHASHED, "RURk", "RUFk"), KEY,
       "the manifest's signature uses an algorithm this updater does not know"},
  };
  // A trailing newline is part of the signed bytes, so adding one counts as a change. The
  // unknown-key text names the signature's key id, which is KEY's, because only OTHER_KEY is
  // offered.
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.message, c.signature, c.keys), c.failure) << c.name;
}

// minisign 0.11 verifies an untrusted comment line of up to 1023 bytes with its line end and
// refuses a longer one; the untrusted comment is not signed, so only its length matters here.
TEST(Minisign, UntrustedCommentAsLongAsMinisignReads) {
  const std::string prefix = "untrusted comment: ";
  // Builds a first line exactly bytes_with_end bytes long, line end included; for 1023 and LF that
  // is 19 prefix bytes, 1003 u and one LF. The other three lines are PREHASHED's.
  const auto with_first_line = [&](std::size_t bytes_with_end, std::string_view end) {
    return prefix + std::string(bytes_with_end - prefix.size() - end.size(), 'u') + std::string(end) +
           PREHASHED.substr(PREHASHED.find('\n') + 1);
  };
  // 1023 bytes pass with either line end, so the limit counts CR LF as two bytes.
  EXPECT_EQ(failure_of(MESSAGE, with_first_line(1023, "\n"), KEY), "");
  EXPECT_EQ(failure_of(MESSAGE, with_first_line(1023, "\r\n"), KEY), "");
  for (const std::string_view end : {"\n", "\r\n"}) {
    // One byte more is refused with either line end, with a reason of its own rather than a failed
    // verification.
    EXPECT_EQ(failure_of(MESSAGE, with_first_line(1024, end), KEY),
              "the manifest's signature is malformed: its untrusted comment is longer than minisign reads");
  }
}

}  // namespace
}  // namespace korvix
