#include <signal.h>
#include <unistd.h>

#include "goutils/signals/signals.h"
#include "goutils/signals/signals_platform.h"

namespace goutils::signals {

namespace {

extern "C" void onCancelSignal(int signal) {
  // Only async-signal-safe calls here: an atomic exchange, an atomic store, _exit.
  if (!recordFirst(signal)) ::_exit(128 + signal);
}

}  // namespace

void InstallCancelHandlers() {
  // The initialiser of the static runs here, not first inside a handler.
  (void)recordedSignal();
  struct sigaction action {};
  action.sa_handler = onCancelSignal;
  sigemptyset(&action.sa_mask);
  // Block the other cancel signals while one is handled, and restart interrupted calls: every
  // wait of the run polls the cancel flag anyway.
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &action, nullptr);
}

void IgnoreWriteSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
  ::sigaction(SIGXFSZ, &action, nullptr);
}

}  // namespace goutils::signals
