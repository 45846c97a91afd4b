/*
 * Builds the transport settings for default HTTP clients. The stall time alone can change at run
 * time: it sits in a process-wide atomic and is copied into each settings object, so a later
 * change doesn't reach settings already made.
 */
#include "adapter-sdk/apiclient/defaults.h"

#include <algorithm>
#include <atomic>

namespace apiclient {

namespace {

constexpr int64_t kAPILowSpeedLimit = 1024;  // bytes a second
std::atomic<int64_t> apiStallSeconds{30};

}  // namespace

void SetAPIStallTimeout(std::chrono::seconds timeout) {
  // A timeout of 0 or -5 seconds is stored as 1.
  apiStallSeconds = std::max<int64_t>(1, timeout.count());
}

std::chrono::seconds APIStallTimeout() { return std::chrono::seconds(apiStallSeconds.load()); }

TransportSettings DefaultTransportSettings() {
  TransportSettings s;
  s.connectTimeout = std::chrono::seconds(30);
  s.tcpKeepAlive = std::chrono::seconds(30);
  s.tlsHandshakeTimeout = std::chrono::seconds(10);
  s.maxIdleConnections = 100;
  s.idleConnectionTimeout = std::chrono::seconds(90);
  s.expectContinueTimeout = std::chrono::seconds(1);
  s.http2 = true;
  s.lowSpeedLimit = kAPILowSpeedLimit;
  s.lowSpeedTime = APIStallTimeout();
  // 4 << 20 is 4,194,304 bytes.
  s.maxAnswerBytes = size_t{4} << 20;
  s.shareDefaultPool = true;
  return s;
}

std::shared_ptr<HTTPClient> DefaultHTTPClient() {
  return std::make_shared<HTTPClient>(DefaultTransportSettings());
}

}  // namespace apiclient
