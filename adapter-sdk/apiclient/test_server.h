#pragma once
// A real HTTP(S) server on 127.0.0.1 for the client's tests, and a self-signed certificate.

#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace apiclient::testing {

/// One request as it arrived.
struct Arrived {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent

  /// The values of header `name` (matched exactly) in the order they came.
  std::vector<std::string> Values(const std::string& name) const;
  bool Has(const std::string& name) const { return !Values(name).empty(); }
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

/// Whether the server keeps connections open between requests. Kept connections make the
/// server's stop wait for the client's next request (up to a second), so only the tests about
/// connection reuse ask for them.
enum class KeepAlive { No, Yes };

/// Serves every method and path with `handler` and records what arrives.
class TestServer {
 public:
  explicit TestServer(Handler handler, KeepAlive keepAlive = KeepAlive::No);
  /// A TLS server with the PEM files of a certificate and its key.
  TestServer(Handler handler, const std::string& certFile, const std::string& keyFile);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  /// "http://127.0.0.1:<port>" (or https).
  std::string URL() const { return base_; }
  int Port() const { return port_; }
  std::vector<Arrived> Requests() const;

 private:
  void Start(bool tls, KeepAlive keepAlive);

  Handler handler_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string base_;
  mutable std::mutex mu_;
  std::vector<Arrived> requests_;
};

/// Makes `dir` a certificate directory holding `certFile` under its subject-hash name; returns
/// `dir`.
std::string HashedCertDir(const std::string& certFile, const std::string& dir);

/// A port on 127.0.0.1 where nothing listens (bound and released at once).
int ClosedPort();

}  // namespace apiclient::testing
