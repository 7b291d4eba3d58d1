/*
 * Sleeps the whole time, resuming with the time left after each signal.
 */
#include "system/sleep.h"

#include <time.h>

#include <cerrno>

namespace korvix {

void sleep_seconds(int seconds) {
  timespec remaining{seconds, 0};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace korvix
