/*
 * Runs an httplib server on its own thread and keeps a copy of each request it routes, for the
 * test to read at any time. The constructors choose plain HTTP or TLS and share Start, which
 * returns only once the accept loop is running. Server threads and the test meet at requests_,
 * guarded by mu_.
 */
#include "adapter-sdk/apiclient/test_server.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "testsupport/socket.h"

namespace apiclient::testing {

std::vector<std::string> Arrived::Values(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (k == name) out.push_back(v);
  }
  return out;
}

TestServer::TestServer(Handler handler, KeepAlive keepAlive) : handler_(std::move(handler)) {
  server_ = std::make_unique<httplib::Server>();
  Start(false, keepAlive);
}

TestServer::TestServer(Handler handler, const std::string& certFile, const std::string& keyFile)
    : handler_(std::move(handler)) {
  server_ = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
  Start(true, KeepAlive::No);
}

void TestServer::Start(bool tls, KeepAlive keepAlive) {
  if (keepAlive == KeepAlive::Yes) {
    server_->set_keep_alive_timeout(1);
  } else {
    // With one request per connection, each closes after its answer and a stop has no idle one to
    // wait for.
    server_->set_keep_alive_max_count(1);
  }
  auto record = [this](const httplib::Request& req, httplib::Response& res) {
    Arrived a;
    a.method = req.method;
    a.target = req.target;
    a.path = req.path;
    a.body = req.body;
    for (const auto& [k, v] : req.headers) a.headers.emplace_back(k, v);
    {
      // Recorded before the handler runs, so a client that has its answer finds the request in
      // Requests(). The lock ends before the handler, which may therefore call Requests() itself.
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(a));
    }
    handler_(req, res);
  };
  const std::string any = ".*";
  server_->Get(any, record);
  server_->Post(any, record);
  server_->Put(any, record);
  server_->Patch(any, record);
  server_->Delete(any, record);
  server_->Options(any, record);
  port_ = server_->bind_to_any_port("127.0.0.1");
  // Thrown before the thread starts, as destroying a joinable thread would end the program.
  if (port_ <= 0) throw std::runtime_error("test server: no port to listen on");
  base_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the accept loop runs would be missed and leave the loop waiting for ever.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  server_->stop();
  // The thread must end before the members its handlers use are destroyed.
  thread_.join();
}

std::vector<Arrived> TestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string HashedCertDir(const std::string& certFile, const std::string& dir) {
  std::filesystem::create_directories(dir);
  FILE* f = std::fopen(certFile.c_str(), "r");
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  char name[32];
  // OpenSSL looks up a CA in a directory by its subject hash and a counter: a hash of 1a2b gives
  // "00001a2b.0".
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  std::filesystem::copy_file(certFile, std::filesystem::path(dir) / name,
                             std::filesystem::copy_options::overwrite_existing);
  return dir;
}

int ClosedPort() { return testsupport::ClosedLoopbackPort(); }

}  // namespace apiclient::testing
