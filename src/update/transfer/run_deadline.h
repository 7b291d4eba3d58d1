#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvix {

// A run that talks to the network ends within a deadline derived from its work: a fixed
// allowance for its small requests, and for every transfer the time its announced size takes at
// a floor rate well below the slowest link the updater is meant for. Every wait for the network
// (and the delta's scan of its seeds) checks it; past it, the step in progress fails with its
// usual line. The deadline has a ceiling, which the systemd unit's start time-out stays above.

// Bytes per second below which a transfer is no longer taken for a slow link: 256 KiB/s
// (about 2 Mbit/s), a tenth of the slowest link the benchmark models (20 Mbit/s, 150 ms).
inline constexpr std::uint64_t FLOOR_RATE = 256 * 1024;
// The fixed allowance of a run: the manifest, its signature, the control file and the build may
// each wait a connection time-out and a data time-out: 8 * REQUEST_TIMEOUT (120 s).
long run_base_seconds();
// Added for each streamed transfer, whatever its size: its round trips.
inline constexpr double REQUEST_ALLOWANCE_SECONDS = 1.0;
// The ceiling of any run's deadline: 4 hours (a 1 GiB build, its delta and its full download at
// the floor rate take 2.3 hours).
inline constexpr long MAX_RUN_SECONDS = 4 * 60 * 60;

// Starts the run's clock, with the fixed allowance.
void start_run_deadline();

// Extends the deadline by what a transfer of `bytes` takes at the floor rate, plus the
// per-request allowance; an unknown size (no Content-Length) allows up to the ceiling. This is
// where a size known in advance (a signed one, say) is given to the deadline as well.
void allow_transfer(std::optional<std::uint64_t> bytes);

// Extends the deadline by `seconds` of local work (the delta's scan of its seeds, say).
void allow_seconds(double seconds);

// Fails with "{what}: ..." when the deadline of the run, or of the step in progress, has passed.
void check_deadline(const std::string& what);

// Milliseconds left before the nearer deadline (0 when it has passed); for waits that must wake
// in time.
long long deadline_milliseconds_left();

// A step that may use only what it earns: while it lasts, its own limit is its start plus
// `base_seconds` plus every allowance granted during it (which extend the run's deadline too), so
// that a step that overruns fails on its own and leaves the run time for what follows it. The
// run's deadline is extended by `base_seconds` for the step.
class DeadlineStep {
 public:
  explicit DeadlineStep(double base_seconds);
  ~DeadlineStep();
  DeadlineStep(const DeadlineStep&) = delete;
  DeadlineStep& operator=(const DeadlineStep&) = delete;
};

}  // namespace korvix
