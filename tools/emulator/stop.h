#pragma once
// How the emulator is told to stop: SIGINT or SIGTERM on POSIX, a console control event
// (Ctrl+C, Ctrl+Break, the console closing) on Windows. stop_posix.cpp and stop_windows.cpp.

namespace emulator {

/// Arranges that stop requests are kept for WaitForStopRequest; call before any thread starts.
void CatchStopRequests();
/// Returns once a stop request came.
void WaitForStopRequest();

}  // namespace emulator
