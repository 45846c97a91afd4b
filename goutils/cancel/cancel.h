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

/// Sleeps for `d` or until cancellation is requested; returns false when it was cancelled.
bool SleepFor(std::chrono::nanoseconds d);

/// Clears the request; for tests and for in-process runners that start a new run.
void Reset() noexcept;

}  // namespace goutils::cancel
