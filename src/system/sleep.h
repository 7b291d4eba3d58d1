#pragma once

namespace korvix {

// Sleeps for `seconds` whole seconds, signals that interrupt the sleep notwithstanding.
void sleep_seconds(int seconds);

}  // namespace korvix
