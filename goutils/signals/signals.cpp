/*
 * Keeps the first cancel signal in one process-wide atomic, which recordFirst fills and Reset
 * clears. The exit code and the name are worked out from it on each call, so nothing else has to
 * be kept in step.
 */
#include "goutils/signals/signals.h"

#include "goutils/signals/signals_platform.h"

namespace goutils::signals {

namespace {
constexpr int kSignalHangUp = 1;
constexpr int kSignalInterrupt = 2;
constexpr int kSignalTerminate = 15;
}  // namespace

std::atomic<int>& recordedSignal() noexcept {
  static std::atomic<int> signal{0};
  return signal;
}

bool recordFirst(int signal) noexcept {
  int none = 0;
  // The exchange succeeds only while the value is 0, so of two racing signals just one requests
  // cancellation.
  if (!recordedSignal().compare_exchange_strong(none, signal)) return false;
  goutils::cancel::Request();
  return true;
}

int CancelSignal() noexcept { return recordedSignal().load(); }

int CancelExitCode() noexcept {
  const int signal = CancelSignal();
  return signal == 0 ? 0 : 128 + signal;
}

std::string_view CancelSignalName() noexcept {
  switch (CancelSignal()) {
    case kSignalHangUp:
      return "SIGHUP";
    case kSignalInterrupt:
      return "SIGINT";
    case kSignalTerminate:
      return "SIGTERM";
    default:
      return "";
  }
}

void Reset() noexcept { recordedSignal().store(0); }

}  // namespace goutils::signals
