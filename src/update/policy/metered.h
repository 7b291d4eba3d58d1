#pragma once

#include <chrono>

namespace korvix {

// How long the question to NetworkManager may take in all: connecting to the system bus,
// authenticating, and the answer. NetworkManager answers a property in well under a millisecond;
// the bound only matters for a bus or a service that hangs, and then the run goes on as if there
// were none.
inline constexpr std::chrono::milliseconds METERED_CHECK_TIMEOUT{1000};

// Whether NetworkManager reports the connection as metered: its Metered property on the system
// bus is "yes" or "guessed yes". No system bus, no libsystemd.so.0 (loaded by the first call), no NetworkManager (never started for this
// question), an older NetworkManager without the property, any other answer, a failure or no
// answer within `limit`: not metered, without a message.
bool connection_is_metered(std::chrono::milliseconds limit = METERED_CHECK_TIMEOUT);

}  // namespace korvix
