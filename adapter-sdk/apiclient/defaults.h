#pragma once
// The HTTP client that API clients use unless an option gives them another.

#include <memory>

#include "adapter-sdk/apiclient/http.h"

namespace apiclient {

/// Proxy from the environment, connect time-out 30 s, TCP keep-alive 30 s, TLS handshake 10 s,
/// at most 100 idle connections, idle connections closed after 90 s, 1 s wait for an interim
/// 100 Continue, HTTP/2 over TLS where offered, no overall time-out, the process-wide pool.
TransportSettings DefaultTransportSettings();

/// A new client with the default settings; its connections come from the process-wide pool
/// that every default client shares.
std::shared_ptr<HTTPClient> DefaultHTTPClient();

}  // namespace apiclient
