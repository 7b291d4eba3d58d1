/*
 * Tracks a run-wide deadline and an optional step deadline in one static state. start_run_deadline
 * sets the run limit. allow_transfer and allow_seconds extend it, and the step limit while a step
 * is open, never past start plus MAX_RUN_SECONDS. check_deadline and deadline_milliseconds_left
 * measure against the nearer limit. Before start_run_deadline, extensions are ignored and checks
 * pass.
 */
#include "update/transfer/run_deadline.h"

#include <algorithm>
#include <chrono>

#include "layout/failure.h"
#include "layout/settings.h"

namespace korvix {

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

struct DeadlineState {
  bool started = false;
  Clock::time_point start;
  Clock::time_point run_limit;
  bool in_step = false;
  Clock::time_point step_limit;
};

DeadlineState& state() {
  static DeadlineState deadline;
  return deadline;
}

Clock::time_point ceiling() { return state().start + std::chrono::seconds(MAX_RUN_SECONDS); }

void extend(Seconds seconds) {
  DeadlineState& deadline = state();
  if (!deadline.started) return;
  const auto step = std::chrono::duration_cast<Clock::duration>(seconds);
  // Extensions add up, but the ceiling caps the run limit.
  deadline.run_limit = std::min(ceiling(), deadline.run_limit + step);
  if (deadline.in_step) deadline.step_limit = std::min(ceiling(), deadline.step_limit + step);
}

Clock::time_point nearer_limit() {
  const DeadlineState& deadline = state();
  return deadline.in_step ? std::min(deadline.run_limit, deadline.step_limit) : deadline.run_limit;
}

}  // namespace

long run_base_seconds() { return 8 * REQUEST_TIMEOUT; }

void start_run_deadline() {
  DeadlineState& deadline = state();
  deadline.started = true;
  deadline.start = Clock::now();
  deadline.run_limit = deadline.start + std::chrono::seconds(run_base_seconds());
  deadline.in_step = false;
}

void allow_transfer(std::optional<std::uint64_t> bytes) {
  if (!bytes) {
    // An unknown size extends by the whole maximum, which the ceiling reduces to start plus
    // MAX_RUN_SECONDS.
    extend(Seconds(MAX_RUN_SECONDS));
    return;
  }
  // A known size buys the request allowance plus bytes / FLOOR_RATE seconds.
  extend(Seconds(REQUEST_ALLOWANCE_SECONDS + static_cast<double>(*bytes) / static_cast<double>(FLOOR_RATE)));
}

void allow_seconds(double seconds) { extend(Seconds(seconds)); }

void check_deadline(const std::string& what) {
  const DeadlineState& deadline = state();
  if (!deadline.started || Clock::now() <= nearer_limit()) return;
  const auto allowed = std::chrono::duration_cast<std::chrono::seconds>(nearer_limit() - deadline.start).count();
  // The message says "step" only when the step limit is the nearer one.
  throw Failure(FailureKind::network, what + ": the " + std::string(deadline.in_step && deadline.step_limit < deadline.run_limit ? "step" : "run") +
                " has gone on past its deadline (" + std::to_string(allowed) + " seconds after the run's start)");
}

long long deadline_milliseconds_left() {
  if (!state().started) return MAX_RUN_SECONDS * 1000LL;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nearer_limit() - Clock::now()).count();
  return std::max<long long>(0, left);
}

DeadlineStep::DeadlineStep(double base_seconds) {
  DeadlineState& deadline = state();
  extend(Seconds(base_seconds));
  // A step opens only after the run has started. Its own limit counts from now, while the run
  // limit still bounds it through nearer_limit.
  deadline.in_step = deadline.started;
  deadline.step_limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(base_seconds));
}

// Steps do not nest: ending any step closes the open one.
DeadlineStep::~DeadlineStep() { state().in_step = false; }

}  // namespace korvix
