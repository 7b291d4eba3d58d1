#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "layout/failure.h"

namespace korvix {

// What a run came to, as the status record reports it.
enum class Outcome {
  up_to_date,       // nothing newer announced, nothing installed
  staged,           // a new build was staged for the next run
  installed,        // a pending build was installed, and the check found nothing newer
  waiting_metered,  // a new build waits for an unmetered connection
  waiting_rollout,  // a new build waits for this client's turn in a staged rollout
  halted,           // the publisher halted the rollout of the new build
  failed,           // a handled failure (the first one of the run gives the kind)
};

// What the handlers of one run noted as it went, for the status record written at its end. One
// record for the process, like the layout: the phases report through the functions below, each
// called once at the handler that decides the step's outcome.
struct RunOutcome {
  bool installed = false;                    // a pending build was installed
  bool install_failed = false;               // a pending build stayed pending: its installation failed
  std::optional<Outcome> checked;            // what the check and the staging came to, when not a failure
  std::optional<FailureKind> failure;        // the kind of the run's first handled failure
  std::optional<std::string> local_version;  // the local version the check compared
  std::optional<std::string> announced;      // the version announced by the manifest believed
  std::optional<std::string> build_way;      // the way staging obtained the build by (BUILD_WAYS)
  std::uint64_t build_fetched = 0;           // and the bytes of the build that way fetched
};

// The ways staging obtains a build by, as the status record names them.
inline constexpr std::string_view BUILD_WAYS[] = {"patch", "delta", "kept bytes", "compressed download", "full download"};

const RunOutcome& run_outcome();

// The installation of the pending build completed.
void note_installed();
// The installation, or the stopping of the application before it, failed: kind `disk` when no
// room was left, `install` otherwise.
void note_install_failure(const Failure& failure);
// The check completed: the manifest was fetched and believed, announcing `announced`, and the
// local version read was `local`.
void note_check(std::string_view local, std::string_view announced);
// What the check and the staging came to, short of a failure.
void note_outcome(Outcome outcome);
// A build of `version` was staged: the version checked, or the one of a manifest that staging
// asked for past the caches.
void note_staged(std::string_view version);
// The build announced is already the one installed (a run that installed it could not record its
// version): the client is up to date with `version` installed.
void note_already_installed(std::string_view version);
// Staging obtained the build by `way` (one of BUILD_WAYS), fetching `fetched` bytes of it.
void note_build_way(std::string_view way, std::uint64_t fetched);
// A handled failure: its own kind, or `otherwise` when it was raised without one.
void note_failure(const Failure& failure, FailureKind otherwise);
void note_failure(FailureKind kind);

// The run's single outcome. A failure anywhere decides it; otherwise the check's outcome, except
// that a run that installed a build and then found nothing newer is `installed`. A run that
// installed a build and then staged one, or waits for one, takes the later outcome.
Outcome final_outcome(const RunOutcome& noted);

// The name of each outcome and each kind of failure in the record.
std::string_view outcome_name(Outcome outcome);
std::string_view failure_kind_name(FailureKind kind);

// Every outcome, and every kind that a record names (all but `unclassified`), in the record's order.
inline constexpr Outcome ALL_OUTCOMES[] = {Outcome::up_to_date,      Outcome::staged,          Outcome::installed,
                                           Outcome::waiting_metered, Outcome::waiting_rollout, Outcome::halted,
                                           Outcome::failed};
inline constexpr FailureKind RECORDED_FAILURE_KINDS[] = {
    FailureKind::network, FailureKind::status,   FailureKind::manifest, FailureKind::signature, FailureKind::expired,
    FailureKind::replay,  FailureKind::clock,    FailureKind::digest,   FailureKind::size,      FailureKind::disk,
    FailureKind::platform, FailureKind::install, FailureKind::system};

// Back to nothing noted (for tests).
void reset_run_outcome();

}  // namespace korvix
