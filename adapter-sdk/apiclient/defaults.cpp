#include "adapter-sdk/apiclient/defaults.h"

namespace apiclient {

TransportSettings DefaultTransportSettings() {
  TransportSettings s;
  s.connectTimeout = std::chrono::seconds(30);
  s.tcpKeepAlive = std::chrono::seconds(30);
  s.tlsHandshakeTimeout = std::chrono::seconds(10);
  s.maxIdleConnections = 100;
  s.idleConnectionTimeout = std::chrono::seconds(90);
  s.expectContinueTimeout = std::chrono::seconds(1);
  s.http2 = true;
  s.shareDefaultPool = true;
  return s;
}

std::shared_ptr<HTTPClient> DefaultHTTPClient() {
  return std::make_shared<HTTPClient>(DefaultTransportSettings());
}

}  // namespace apiclient
