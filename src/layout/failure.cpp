#include "layout/failure.h"

#include <cstring>

namespace korvix {

Failure system_failure(std::string_view what, int error) {
  std::string description(what);
  description += ": ";
  description += std::strerror(error);
  return Failure(description);
}

}  // namespace korvix
