#pragma once
// The HTTP layer of the service API client and the file uploader, on libcurl.
//
// A `HTTPClient` sends one `Request` at a time per call and may be used from many threads at
// once. Clients made with `shareDefaultPool` share one process-wide connection pool; the others
// own theirs. A pool keeps idle transfer handles with their open connections (libcurl can't
// share one connection cache between threads) and shares DNS answers and TLS sessions. Response
// bodies are read into memory before `Do` returns, up to `maxAnswerBytes`. Redirects are not
// followed. A request whose method is not idempotent (POST, PATCH) goes out on a connection of
// its own that is closed afterwards: libcurl sends a request again by itself when a reused
// connection closes before the answer, and such a request must never go out twice. TLS certificates
// are always verified; the standard variables SSL_CERT_FILE and SSL_CERT_DIR, when set, name the
// trusted certificates; proxies come from the standard proxy variables (libcurl reads them).
// Transport errors never contain a URL query, a URL password or a header value.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "goutils/errors/errors.h"

namespace apiclient {

using goutils::Error;
using goutils::Result;
using goutils::Status;

/// A readable byte stream. `Read` returns the number of bytes placed in `buf`; 0 means the end.
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

/// A stream that can go back to its start, so that a request can be sent again.
class SeekableStream : public ReadStream {
 public:
  virtual Status SeekStart() = 0;
};

/// An in-memory stream over bytes it owns.
class BufferStream final : public SeekableStream {
 public:
  explicit BufferStream(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(std::span<char> buf) override;
  Status SeekStart() override;
  const std::string& Bytes() const { return bytes_; }
  /// The number of bytes not read yet.
  size_t Len() const { return bytes_.size() - pos_; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

/// Everything left in `stream`, or its first read error.
Result<std::string> ReadAll(ReadStream& stream);

/// Header lines in the order they are sent; names may repeat.
using Header = std::vector<std::pair<std::string, std::string>>;

/// The canonical form of a header name: the first letter and every letter after a hyphen in
/// upper case, all others in lower case ("API-Token" gives "Api-Token").
std::string CanonicalHeaderKey(std::string_view name);

/// The URL text with its query (and fragment) replaced by "?REDACTED" when it had one and a
/// password in it by "xxxxx", for messages: a signed URL carries a credential in its query.
std::string RedactURL(std::string_view url);

struct Request {
  std::string method;
  std::string url;
  Header header;
  /// Absent for no body.
  std::shared_ptr<ReadStream> body;
  /// The body length to declare; -1 sends the body without a declared length (chunked on
  /// HTTP/1.1). When declared, a body that ends early or runs long fails the request.
  int64_t contentLength = -1;
};

/// A request of `method` (empty means GET) to `url`, checked the way `Do` checks it: the method
/// must be an HTTP token and the URL must parse. A `BufferStream` body declares its length.
Result<Request> NewRequest(std::string method, std::string url,
                           std::shared_ptr<ReadStream> body = nullptr);

struct Response {
  int statusCode = 0;
  std::string status;  // "404 Not Found"
  Header header;
  int64_t contentLength = -1;  // declared length, -1 when none was declared
  /// The HTTP version the answer came with: 10 (HTTP/1.0), 11 (HTTP/1.1), 2 or 3; 0 if unknown.
  int httpVersion = 0;
  std::shared_ptr<ReadStream> body;  // never null for a response that came back

  /// The first value of the header `name` (matched case-insensitively), or "".
  std::string HeaderValue(std::string_view name) const;
  /// Drops the body (it becomes an empty stream).
  void Close();
};

struct TransportSettings {
  std::chrono::milliseconds connectTimeout{30'000};
  std::chrono::milliseconds tcpKeepAlive{30'000};
  /// libcurl's connect phase includes the TLS handshake: an HTTPS connection may take
  /// connectTimeout + tlsHandshakeTimeout in all.
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  /// Idle transfer handles (with their connections) kept per pool; 0 means no limit.
  int maxIdleConnections = 100;
  std::chrono::milliseconds idleConnectionTimeout{90'000};
  std::chrono::milliseconds expectContinueTimeout{1'000};
  bool http2 = true;  // HTTP/2 where a TLS server offers it
  /// When set, the upload watchdog: while the request body goes out, an attempt fails when no
  /// byte of it was sent for this long; once the body is out (or the answer has begun, or there
  /// is no body), the whole answer must arrive within this long.
  std::optional<std::chrono::milliseconds> stallTimeout;
  /// With a non-zero `lowSpeedTime`, an attempt fails when fewer than `lowSpeedLimit` bytes a
  /// second moved (both ways together) for that long: a server that never answers, or answers
  /// a byte at a time. libcurl measures it in whole seconds.
  int64_t lowSpeedLimit = 0;
  std::chrono::seconds lowSpeedTime{0};
  /// The largest answer body read into memory; a longer one fails the attempt.
  size_t maxAnswerBytes = size_t{4} << 20;
  /// Use the process-wide connection pool shared by every client that sets this.
  bool shareDefaultPool = false;
};

class HTTPClient {
 public:
  explicit HTTPClient(TransportSettings settings);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  const TransportSettings& Settings() const;

  /// Sends the request and returns the response with its whole body, or the transport error.
  /// Ends early with "… the run was cancelled" when goutils::cancel::ShouldStop() turns true.
  Result<std::shared_ptr<Response>> Do(const Request& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace apiclient
