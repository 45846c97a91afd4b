#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "tools/emulator/stop.h"

namespace emulator {

namespace {

HANDLE stopEvent = nullptr;

BOOL WINAPI onConsoleEvent(DWORD) {
  ::SetEvent(stopEvent);
  return TRUE;
}

}  // namespace

void CatchStopRequests() {
  // The port line is read by scripts and tests: "\n" as on other systems, not "\r\n".
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void WaitForStopRequest() { ::WaitForSingleObject(stopEvent, INFINITE); }

}  // namespace emulator
