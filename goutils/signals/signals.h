#pragma once
// How a CI system cancels a job: SIGINT, SIGTERM or SIGHUP (on Windows the console control
// events). The first one asks the run to stop (goutils::cancel::Request) so that it can tell the
// test manager and save its state; a second one ends the process at once.

#include <string_view>

namespace goutils::signals {

/// Installs the cancel handlers. The first signal records itself and calls
/// goutils::cancel::Request(); a second one ends the process at once with its exit code (128 +
/// its number). Call once, while single-threaded, at start-up.
void InstallCancelHandlers();

/// The number of the signal that cancelled the run (SIGINT 2, SIGTERM 15, SIGHUP 1), 0 when none
/// came. On Windows Ctrl+C and Ctrl+Break count as SIGINT, closing the console, logging off and
/// shutting down as SIGTERM.
int CancelSignal() noexcept;

/// The exit code of a run cancelled by CancelSignal(): 130 SIGINT, 143 SIGTERM, 129 SIGHUP; 0
/// when no signal came.
int CancelExitCode() noexcept;

/// "SIGINT", "SIGTERM", "SIGHUP", or "" when no signal came.
std::string_view CancelSignalName() noexcept;

/// Makes a write to a pipe whose reader went away, or one past the file-size limit, fail with an
/// error (EPIPE, EFBIG) instead of ending the process: SIGPIPE and SIGXFSZ are ignored. Nothing
/// to do on Windows.
void IgnoreWriteSignals();

/// Forgets the recorded signal (the handlers stay); for tests.
void Reset() noexcept;

}  // namespace goutils::signals
