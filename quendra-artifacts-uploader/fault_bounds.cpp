// Linked only into the test build of the program that the fault table runs: the same program,
// with its waits and bounds shortened so that a stalled server costs a second, not minutes.
// The values are set while the process starts, before main; every one of them is constant-
// initialized where it is defined, so nothing overwrites them afterwards.

#include <chrono>

#include "adapter-sdk/apiclient/defaults.h"
#include "adapter-sdk/apiclient/upload.h"
#include "quendra-artifacts-uploader/workflow.h"

namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const bool shortened = [] {
  apiclient::SetAPIStallTimeout(1s);
  apiclient::SetUploadStallTimeout(1s);
  uploader::pollAttempts = 3;
  uploader::pollIntervalSeconds = 50ms;
  uploader::uploadRetryTimeDuration = 10ms;
  return true;
}();

}  // namespace
