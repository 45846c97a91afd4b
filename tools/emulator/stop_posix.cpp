#include <pthread.h>

#include <csignal>

#include "tools/emulator/stop.h"

namespace emulator {

namespace {
sigset_t stopSignals;
}

void CatchStopRequests() {
  // Every thread inherits the blocked signals, so only sigwait below sees them.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

void WaitForStopRequest() {
  int signal = 0;
  sigwait(&stopSignals, &signal);
}

}  // namespace emulator
