/*
 * Collects what the phases of a run report in one process-wide RunOutcome, and turns it into the
 * names and the single outcome that the status record uses. The note_ functions only fill fields;
 * final_outcome reads them at the end, and a noted failure overrides everything else.
 */
#include "status/outcome.h"

namespace korvix {

namespace {

RunOutcome& noted() {
  static RunOutcome value;
  return value;
}

}  // namespace

const RunOutcome& run_outcome() { return noted(); }

void reset_run_outcome() { noted() = RunOutcome(); }

void note_installed() {
  // After a stopper that failed, the copy may still have gone through: the build is installed
  // (the run still fails with that kind).
  noted().installed = true;
  // Cleared so that next_status_record takes the installed version from this run rather than from
  // the previous record.
  noted().install_failed = false;
}

void note_install_failure(const Failure& failure) {
  noted().install_failed = true;
  // Every kind except disk, unclassified included, is noted as install.
  note_failure(failure.kind == FailureKind::disk ? FailureKind::disk : FailureKind::install);
}

void note_check(std::string_view local, std::string_view announced) {
  // Setting local_version is what marks the run as having completed a check in the status record.
  noted().local_version = std::string(local);
  noted().announced = std::string(announced);
}

void note_outcome(Outcome outcome) {
  if (outcome == Outcome::failed) return;  // failures come with their kind
  noted().checked = outcome;
}

void note_staged(std::string_view version) {
  // Replaces the version from the check, so the record names the build that was actually staged.
  noted().announced = std::string(version);
  note_outcome(Outcome::staged);
}

void note_already_installed(std::string_view version) {
  noted().local_version = std::string(version);
  note_outcome(Outcome::up_to_date);
}

void note_build_way(std::string_view way, std::uint64_t fetched) {
  noted().build_way = std::string(way);
  noted().build_fetched = fetched;
}

void note_failure(const Failure& failure, FailureKind otherwise) {
  note_failure(failure.kind == FailureKind::unclassified ? otherwise : failure.kind);
}

// An unclassified kind is noted as system, so the record always has a kind it can name; once a
// kind is noted, later calls change nothing.
void note_failure(FailureKind kind) {
  // The first failure is the one the rest of the run followed from.
  if (!noted().failure) noted().failure = kind == FailureKind::unclassified ? FailureKind::system : kind;
}

Outcome final_outcome(const RunOutcome& run) {
  if (run.failure) return Outcome::failed;
  // A run with neither a failure nor a noted outcome counts as up to date. For example, installed
  // with checked up_to_date gives installed, and installed with checked staged gives staged.
  const Outcome checked = run.checked.value_or(Outcome::up_to_date);
  if (checked == Outcome::up_to_date && run.installed) return Outcome::installed;
  return checked;
}

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::up_to_date: return "up_to_date";
    case Outcome::staged: return "staged";
    case Outcome::installed: return "installed";
    case Outcome::waiting_metered: return "waiting_metered";
    case Outcome::waiting_rollout: return "waiting_rollout";
    case Outcome::halted: return "halted";
    case Outcome::failed: return "failed";
  }
  // Reached only for a value outside the named enumerators.
  return "failed";
}

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::network: return "network";
    case FailureKind::status: return "status";
    case FailureKind::manifest: return "manifest";
    case FailureKind::signature: return "signature";
    case FailureKind::expired: return "expired";
    case FailureKind::replay: return "replay";
    case FailureKind::clock: return "clock";
    case FailureKind::digest: return "digest";
    case FailureKind::size: return "size";
    case FailureKind::disk: return "disk";
    case FailureKind::platform: return "platform";
    case FailureKind::install: return "install";
    case FailureKind::system:
    case FailureKind::unclassified: return "system";
  }
  return "system";
}

}  // namespace korvix
