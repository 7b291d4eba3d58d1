/*
 * Builds the User-Agent from the updater's version, the installed version and the machine name,
 * reducing each to characters that cannot break the header. agent_token decodes UTF-8 so that each
 * character, not each byte, becomes one '_'. user_agent builds the value on its first call and
 * keeps it for the run.
 */
#include "update/net/user_agent.h"

#include <sys/utsname.h>

#include "layout/failure.h"
#include "layout/settings.h"
#include "system/utf8.h"
#include "update/local_version.h"
#include "update/self/qualification.h"

namespace korvix {

namespace {

// The characters of an HTTP token (RFC 9110's tchar): letters, digits and the marks below.
bool token_character(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // The range test comes before the cast, so a code point such as U+0121 cannot be truncated to
  // '!' (0x21) and kept.
  return c > 0 && c < 0x80 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string machine_name() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown";
  return names.machine;
}

}  // namespace

std::string agent_token(std::string_view text) {
  std::string token;
  std::size_t characters = 0;
  // The limit counts characters: a two-byte "é" is one '_'. A byte that does not decode advances
  // by one and also becomes one '_'.
  for (std::size_t pos = 0; pos < text.size() && characters < MAX_AGENT_TOKEN; ++characters) {
    const std::optional<CodePoint> point = decode_code_point(text, pos);
    const char32_t c = point ? point->value : 0;
    token += token_character(c) ? static_cast<char>(c) : '_';
    pos += point ? point->length : 1;
  }
  return token.empty() ? "unknown" : token;
}

std::string user_agent_for(std::string_view updater_version, std::string_view installed, std::string_view machine,
                           bool qualifying) {
  std::string machine_token;
  // The machine name is cut in bytes before it is filtered, and '-' or any other mark becomes '_'.
  for (const char c : machine.substr(0, MAX_AGENT_MACHINE)) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    machine_token += kept ? c : '_';
  }
  if (machine_token.empty()) machine_token = "unknown";
  return "korvix_updater/" + agent_token(updater_version) + " Korvix/" + agent_token(installed) + " (Linux " +
         machine_token + (qualifying ? "; qualifying)" : ")");
}

const std::string& user_agent() {
  // The static local is initialised once, thread-safely under C++11. An unreadable version is
  // caught here so that no request fails for it.
  static const std::string value = [] {
    std::string installed;
    try {
      installed = read_local_version();
    } catch (const Failure&) {
      installed = "unknown";
    }
    return user_agent_for(UPDATER_VERSION, installed, machine_name(), qualifying_run());
  }();
  return value;
}

}  // namespace korvix
