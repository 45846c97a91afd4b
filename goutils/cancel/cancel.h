#pragma once
// Process-wide cancellation of a run: a signal handler (or a test) requests it once, and every
// long wait of the run (retry waits, poll intervals, transfers in flight) ends early when it is
// requested. Request() is async-signal-safe; the rest is for ordinary threads.

#include <chrono>

namespace goutils::cancel {

/// Marks the run as cancelled and wakes every SleepFor. Safe to call from a signal handler.
void Request() noexcept;

/// True once Request() was called (until Reset()).
bool Requested() noexcept;

/// What transfers and waits check: true when the run is cancelled, unless the calling thread is
/// inside a CleanupScope whose deadline has not passed yet.
bool ShouldStop() noexcept;

/// Sleeps for `d` or until ShouldStop() turns true; returns false when it ended early.
bool SleepFor(std::chrono::nanoseconds d);

/// Marks the calling thread as doing the clean-up of a cancelled run (telling the test manager,
/// say): its requests and waits go on until `deadline`, then they stop too. Scopes don't nest.
class CleanupScope {
 public:
  explicit CleanupScope(std::chrono::steady_clock::time_point deadline) noexcept;
  ~CleanupScope();
  CleanupScope(const CleanupScope&) = delete;
  CleanupScope& operator=(const CleanupScope&) = delete;
};

/// Clears the request; for tests and for in-process runners that start a new run.
void Reset() noexcept;

}  // namespace goutils::cancel
