#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvix {

// The User-Agent of every request: "korvix_updater/{updater} Korvix/{installed} (Linux {machine})",
// for example "korvix_updater/1.1.0 Korvix/4.7 (Linux x86_64)". It tells the publisher, who
// counts versions in the server's logs, nothing more: no identifier of this client. A candidate
// build of the updater, run to qualify itself, says so inside the parenthesis,
// "(Linux x86_64; qualifying)", so that its requests are never counted as an install.

// A version token holds at most this many characters.
inline constexpr std::size_t MAX_AGENT_TOKEN = 64;
// A machine name holds at most this many characters.
inline constexpr std::size_t MAX_AGENT_MACHINE = 32;

// `text` as a token of the User-Agent: only the characters of an HTTP token are kept (letters,
// digits and ! # $ % & ' * + - . ^ _ ` | ~), every other one replaced by '_' (one per character,
// or per byte that is not UTF-8), at most MAX_AGENT_TOKEN characters, "unknown" when nothing is
// left. No log line can be forged or broken with it, nor a second product named ("/" is no token
// character).
std::string agent_token(std::string_view text);

// The User-Agent for an updater of `updater_version`, the application's version `installed` and
// the machine as uname(2) names it (letters, digits and '_' kept, at most MAX_AGENT_MACHINE), in
// a qualifying run or not.
std::string user_agent_for(std::string_view updater_version, std::string_view installed, std::string_view machine,
                           bool qualifying = false);

// This run's User-Agent, made at the first request from UPDATER_VERSION, the local version as
// it stands then (after the installation, before any staging: the version installed; "0.0.0"
// without a version.txt, as the version check reads it, and "unknown" when it cannot be read)
// and uname(2); a qualifying run's (update/self/qualification.h) says so.
const std::string& user_agent();

}  // namespace korvix
