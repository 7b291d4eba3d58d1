/*
 * Turns a failed system call into a SystemFailure whose description ends with strerror's text and
 * whose kind is disk for ENOSPC or EDQUOT, system otherwise; lack_of_space checks the same two
 * numbers on any Failure.
 */
#include "layout/failure.h"

#include <cerrno>
#include <cstring>

namespace korvix {

SystemFailure system_failure(std::string_view what, int error) {
  std::string description(what);
  description += ": ";
  description += std::strerror(error);
  return SystemFailure(description, error);
}

SystemFailure::SystemFailure(const std::string& description, int number)
    : Failure(number == ENOSPC || number == EDQUOT ? FailureKind::disk : FailureKind::system,
              description),
      error(number) {}

bool lack_of_space(const Failure& failure) {
  // Any Failure not raised as a SystemFailure casts to null and so never counts as lack of space.
  const auto* system = dynamic_cast<const SystemFailure*>(&failure);
  return system != nullptr && (system->error == ENOSPC || system->error == EDQUOT);
}

}  // namespace korvix
