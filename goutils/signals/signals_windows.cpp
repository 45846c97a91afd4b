#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "goutils/signals/signals.h"
#include "goutils/signals/signals_platform.h"

namespace goutils::signals {

namespace {

// The numbers the POSIX side records, so that exit codes and names are the same everywhere.
constexpr int kAsInterrupt = 2;
constexpr int kAsTerminate = 15;

bool endsTheSession(DWORD event) {
  return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

// Runs on a thread of its own that the system starts for each event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && !endsTheSession(event)) return FALSE;
  const int signal = endsTheSession(event) ? kAsTerminate : kAsInterrupt;
  if (!recordFirst(signal)) {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(128 + signal));
    return TRUE;
  }
  // After these events the system ends the process as soon as the handler returns (and at the
  // latest a few seconds later): keep this thread waiting, so that the run's clean-up gets that
  // time and its own exit ends the process.
  if (endsTheSession(event)) ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void InstallCancelHandlers() {
  (void)recordedSignal();
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void IgnoreWriteSignals() {}

}  // namespace goutils::signals
