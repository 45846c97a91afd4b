#pragma once
// The HTTP client that API clients use unless an option gives them another.

#include <chrono>
#include <memory>

#include "adapter-sdk/apiclient/http.h"

namespace apiclient {

/// Proxy from the environment, connect time-out 30 s, TCP keep-alive 30 s, TLS handshake 10 s,
/// at most 100 idle connections, idle connections closed after 90 s, 1 s wait for an interim
/// 100 Continue, HTTP/2 over TLS where offered, the process-wide pool. No overall time-out, but
/// a stall bound: an attempt fails when fewer than 1024 bytes a second moved for
/// `APIStallTimeout()` (30 s), so a server that never answers, or dribbles its answer, can't
/// hold a request forever. Answers larger than 4 MiB fail.
TransportSettings DefaultTransportSettings();

/// A new client with the default settings; its connections come from the process-wide pool
/// that every default client shares.
std::shared_ptr<HTTPClient> DefaultHTTPClient();

/// The stall bound of the default settings (30 s); read whenever default settings are made, so
/// a test can shorten it before the clients it runs are created. At least one second.
void SetAPIStallTimeout(std::chrono::seconds timeout);
std::chrono::seconds APIStallTimeout();

}  // namespace apiclient
