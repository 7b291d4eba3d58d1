#include "layout/failure.h"

#include <cerrno>
#include <cstring>

namespace korvix {

Failure system_failure(std::string_view what, int error) {
  std::string description(what);
  description += ": ";
  description += std::strerror(error);
  const bool no_room = error == ENOSPC || error == EDQUOT || error == EFBIG;
  return Failure(no_room ? FailureKind::disk : FailureKind::system, description);
}

}  // namespace korvix
