#include "adapter-sdk/apiclient/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "adapter-sdk/apiclient/defaults.h"
#include "adapter-sdk/apiclient/test_ca.h"
#include "adapter-sdk/apiclient/test_server.h"
#include "testsupport/platform.h"
#include "testsupport/socket.h"
#include "testsupport/matchers.h"
#include "testsupport/program.h"
#include "testsupport/temp_dir.h"

namespace apiclient {
namespace {

using ::testsupport::IsOk;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestServer;

TEST(HeaderKeyTest, Canonical) {
  const std::pair<const char*, const char*> cases[] = {
      {"api-token", "Api-Token"},
      {"API-Token", "Api-Token"},
      {"content-TYPE", "Content-Type"},
      {"x", "X"},
      {"x-1-y", "X-1-Y"},
      {"bad name", "bad name"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(RedactURLTest, DropsQueryAndPassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://s.example/b/f.zip?sig=abc&exp=1", "https://s.example/b/f.zip?REDACTED"},
      {"https://s.example/b/f.zip", "https://s.example/b/f.zip"},
      {"https://u:pw@s.example/x?q", "https://u:xxxxx@s.example/x?REDACTED"},
      {"https://u@s.example/x", "https://u@s.example/x"},
      {"/api/x?token=1", "/api/x?REDACTED"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

// A stream that hands out its bytes in small pieces and then, if asked, fails.
class PieceStream : public ReadStream {
 public:
  PieceStream(std::string bytes, std::optional<std::string> failAtEnd = std::nullopt)
      : bytes_(std::move(bytes)), failAtEnd_(std::move(failAtEnd)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == bytes_.size()) {
      if (failAtEnd_) return goutils::Fail(Error::New(*failAtEnd_));
      return size_t{0};
    }
    size_t n = std::min({buf.size(), bytes_.size() - pos_, size_t{3}});
    std::copy_n(bytes_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::optional<std::string> failAtEnd_;
  size_t pos_ = 0;
};

class HTTPClientTest : public ::testing::Test {
 protected:
  HTTPClientTest()
      : server_([](const httplib::Request& req, httplib::Response& res) {
          if (req.path == "/missing") {
            res.status = 404;
            res.set_content("{}", "application/problem+json");
          } else if (req.path == "/redirect") {
            res.status = 302;
            res.set_header("Location", "/elsewhere");
          } else if (req.path == "/chunked") {
            res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
              sink.write("part", 4);
              sink.done();
              return true;
            });
          } else {
            res.set_header("X-Echo", "yes");
            res.set_content("echo:" + req.body, "text/plain");
          }
        }),
        client_(TransportSettings{}) {}

  Request Make(std::string method, std::string path, std::shared_ptr<ReadStream> body = nullptr,
               int64_t length = -1) {
    Request r;
    r.method = std::move(method);
    r.url = server_.URL() + path;
    r.body = std::move(body);
    r.contentLength = length;
    return r;
  }

  TestServer server_;
  HTTPClient client_;
};

TEST_F(HTTPClientTest, DeclaredAndUndeclaredBodyLengths) {
  auto declared = client_.Do(Make("PUT", "/d", std::make_shared<PieceStream>("hello"), 5));
  ASSERT_THAT(declared, IsOk());
  auto chunked = client_.Do(Make("PATCH", "/c", std::make_shared<PieceStream>("hello world")));
  ASSERT_THAT(chunked, IsOk());
  auto emptyPost = client_.Do(Make("POST", "/p"));
  ASSERT_THAT(emptyPost, IsOk());
  Request get = Make("GET", "/g");
  get.header = {{"Content-Type", "application/json"}};
  auto plainGet = client_.Do(get);
  ASSERT_THAT(plainGet, IsOk());
  Request expecting = Make("PUT", "/e", std::make_shared<PieceStream>("hi"), 2);
  expecting.header = {{"Expect", "100-continue"}};
  auto expected = client_.Do(expecting);
  ASSERT_THAT(expected, IsOk());

  auto arrived = server_.Requests();
  ASSERT_EQ(arrived.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(arrived[i].Has("Expect")) << arrived[i].method;
  EXPECT_THAT(arrived[4].Values("Expect"), ElementsAre("100-continue"));
  EXPECT_EQ(arrived[4].body, "hi");
  EXPECT_EQ(arrived[0].method, "PUT");
  EXPECT_EQ(arrived[0].body, "hello");
  EXPECT_THAT(arrived[0].Values("Content-Length"), ElementsAre("5"));
  EXPECT_FALSE(arrived[0].Has("Transfer-Encoding"));

  EXPECT_EQ(arrived[1].method, "PATCH");
  EXPECT_EQ(arrived[1].body, "hello world");
  EXPECT_THAT(arrived[1].Values("Transfer-Encoding"), ElementsAre("chunked"));
  EXPECT_FALSE(arrived[1].Has("Content-Length"));

  EXPECT_EQ(arrived[2].method, "POST");
  EXPECT_THAT(arrived[2].Values("Content-Length"), ElementsAre("0"));

  EXPECT_EQ(arrived[3].method, "GET");
  EXPECT_THAT(arrived[3].Values("Content-Type"), ElementsAre("application/json"));
  EXPECT_FALSE(arrived[3].Has("Content-Length"));
  EXPECT_FALSE(arrived[3].Has("Transfer-Encoding"));
  EXPECT_EQ(arrived[3].body, "");
}

// libcurl's own Accept: */* (like its Expect) goes out only when the caller sets the header.
TEST_F(HTTPClientTest, AcceptOnlyWhenTheCallerSetsIt) {
  ASSERT_THAT(client_.Do(Make("PUT", "/signed", std::make_shared<PieceStream>("x"), 1)), IsOk());
  ASSERT_THAT(client_.Do(Make("GET", "/plain")), IsOk());
  Request accepting = Make("GET", "/json");
  accepting.header = {{"accept", "application/json"}};
  ASSERT_THAT(client_.Do(accepting), IsOk());

  auto arrived = server_.Requests();
  ASSERT_EQ(arrived.size(), 3u);
  EXPECT_FALSE(arrived[0].Has("Accept")) << "a signed PUT carries an Accept nobody set";
  EXPECT_FALSE(arrived[1].Has("Accept"));
  EXPECT_THAT(arrived[2].Values("accept"), ElementsAre("application/json"));
  EXPECT_FALSE(arrived[2].Has("Accept"));
}

TEST_F(HTTPClientTest, BodyNotMatchingItsDeclaredLengthFails) {
  auto shorter = client_.Do(Make("PUT", "/s", std::make_shared<PieceStream>("abc"), 5));
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().Message(), "request body ended after 3 of its declared 5 bytes");

  auto longer = client_.Do(Make("PUT", "/l", std::make_shared<PieceStream>("abcdef"), 3));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().Message(), "request body is longer than its declared 3 bytes");

  auto overEmpty = client_.Do(Make("PUT", "/e", std::make_shared<PieceStream>("x"), 0));
  ASSERT_FALSE(overEmpty);
  EXPECT_EQ(overEmpty.error().Message(), "request body is longer than its declared 0 bytes");
}

TEST_F(HTTPClientTest, ReadErrorOfTheBodyIsTheError) {
  auto chunked = client_.Do(Make("PUT", "/r", std::make_shared<PieceStream>("abc", "disk gone")));
  ASSERT_FALSE(chunked);
  EXPECT_EQ(chunked.error().Message(), "disk gone");
  auto declared =
      client_.Do(Make("PUT", "/r", std::make_shared<PieceStream>("abc", "disk gone"), 10));
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().Message(), "disk gone");
}

TEST_F(HTTPClientTest, ResponseParts) {
  auto ok = client_.Do(Make("PUT", "/x", std::make_shared<BufferStream>("hi"), 2));
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ((*ok)->statusCode, 200);
  EXPECT_EQ((*ok)->status, "200 OK");
  EXPECT_EQ((*ok)->httpVersion, 11);
  EXPECT_EQ((*ok)->HeaderValue("x-echo"), "yes");
  EXPECT_EQ((*ok)->HeaderValue("Content-Type"), "text/plain");
  EXPECT_EQ((*ok)->contentLength, 7);
  EXPECT_EQ(ReadAll(*(*ok)->body).value(), "echo:hi");

  auto missing = client_.Do(Make("GET", "/missing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)->status, "404 Not Found");

  auto chunked = client_.Do(Make("GET", "/chunked"));
  ASSERT_TRUE(chunked);
  EXPECT_EQ((*chunked)->contentLength, -1);
  EXPECT_EQ(ReadAll(*(*chunked)->body).value(), "part");

  auto redirect = client_.Do(Make("GET", "/redirect"));
  ASSERT_TRUE(redirect);
  EXPECT_EQ((*redirect)->statusCode, 302);
  EXPECT_EQ(server_.Requests().back().path, "/redirect");
}

TEST_F(HTTPClientTest, RefusesBadRequests) {
  auto badMethod = client_.Do(Make("BAD METHOD", "/"));
  ASSERT_FALSE(badMethod);
  EXPECT_EQ(badMethod.error().Message(), "net/http: invalid method \"BAD METHOD\"");

  Request injected = Make("GET", "/?sig=secret");
  injected.header = {{"X-Note", "a\r\nX-Evil: secret"}};
  auto refused = client_.Do(injected);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("invalid header field value for \"X-Note\""));
  EXPECT_THAT(refused.error().Message(), Not(HasSubstr("secret")));

  Request ftp;
  ftp.url = "ftp://127.0.0.1/x";
  auto unsupported = client_.Do(ftp);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().Message(),
            "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST(HTTPClientErrorTextTest, NeverShowsQueryOrHeaderValues) {
  HTTPClient client(TransportSettings{});
  Request req;
  req.method = "PUT";
  req.url = "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/f.zip?sig=secret";
  req.header = {{"Authorization", "Bearer token-secret"}};
  req.body = std::make_shared<BufferStream>("data");
  req.contentLength = 4;
  auto r = client.Do(req);
  ASSERT_FALSE(r);
  const std::string& msg = r.error().Message();
  EXPECT_THAT(msg, HasSubstr("Put \"http://127.0.0.1:"));
  EXPECT_THAT(msg, HasSubstr("/f.zip?REDACTED\": "));
  EXPECT_THAT(msg, Not(HasSubstr("secret")));

  // A query of a letter or two is taken out of the URL, not out of every word of the message.
  req.url = "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/f.zip?o";
  auto shortQuery = client.Do(req);
  ASSERT_FALSE(shortQuery);
  EXPECT_THAT(shortQuery.error().Message(), HasSubstr("/f.zip?REDACTED\": "));
  EXPECT_THAT(shortQuery.error().Message(), HasSubstr("Couldn't connect to server"));
}

// A body stream is the caller's code: what it throws comes back as the request's error instead
// of unwinding through libcurl.
class ThrowingStream : public SeekableStream {
 public:
  Result<size_t> Read(std::span<char>) override { throw std::runtime_error("stream broke"); }
  Status SeekStart() override { return {}; }
};

TEST_F(HTTPClientTest, ExceptionOfTheBodyStreamIsTheError) {
  for (int64_t length : {int64_t{-1}, int64_t{0}, int64_t{4}}) {
    auto r = client_.Do(Make("PUT", "/t", std::make_shared<ThrowingStream>(), length));
    ASSERT_FALSE(r) << length;
    EXPECT_EQ(r.error().Message(), "request body stream failed: stream broke") << length;
  }
}

TEST(HTTPClientStallTest, FailsWhenNothingMoves) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  TestServer server([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    res.set_content("late", "text/plain");
  });
  TransportSettings settings;
  settings.stallTimeout = std::chrono::milliseconds(300);
  HTTPClient client(settings);
  Request req;
  req.url = server.URL() + "/slow?sig=secret";
  auto r = client.Do(req);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Get \"" + server.URL() +
                                     "/slow?REDACTED\": transfer stalled: the answer did not "
                                     "complete within 300ms");
}

TEST(HTTPClientPoolTest, ReusesConnections) {
  std::vector<int> ports;
  std::mutex mu;
  TestServer server(
      [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu);
        ports.push_back(req.remote_port);
        res.set_content("ok", "text/plain");
      },
      testing::KeepAlive::Yes);
  auto client = DefaultHTTPClient();
  Request req;
  req.url = server.URL() + "/";
  ASSERT_TRUE(client->Do(req));
  ASSERT_TRUE(DefaultHTTPClient()->Do(req));  // another default client, the same pool
  std::lock_guard lock(mu);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]);
}

using testsupport::ScopedEnv;

TEST(HTTPSTest, TrustsOnlyTheConfiguredCertificates) {
  const ::testsupport::TempDir tempDir("https");
  const std::string dir = tempDir.Root().string();
  auto [cert, key] = testing::WriteSelfSignedCertificate(dir, "server");
  auto [otherCert, otherKey] = testing::WriteSelfSignedCertificate(dir, "other");
  TestServer server([](const httplib::Request&,
                       httplib::Response& res) { res.set_content("secure", "text/plain"); },
                    cert, key);
  Request req;
  req.url = server.URL() + "/x";
  ASSERT_THAT(req.url, HasSubstr("https://127.0.0.1:"));

  {
    ScopedEnv trust("SSL_CERT_FILE", otherCert);
    HTTPClient client(TransportSettings{});
    auto r = client.Do(req);
    ASSERT_FALSE(r) << "a server with a certificate nobody trusts was accepted";
    EXPECT_THAT(r.error().Message(), HasSubstr("certificate"));
  }
  {
    ScopedEnv trust("SSL_CERT_FILE", std::nullopt);
    ScopedEnv dirs("SSL_CERT_DIR", std::nullopt);
    HTTPClient client(TransportSettings{});
    EXPECT_FALSE(client.Do(req)) << "a self-signed certificate passed the system trust store";
  }
  {
    ScopedEnv trust("SSL_CERT_FILE", cert);
    HTTPClient client(TransportSettings{});
    auto r = client.Do(req);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(ReadAll(*(*r)->body).value(), "secure");
  }
  {
    ScopedEnv trust("SSL_CERT_FILE", std::nullopt);
    ScopedEnv dirs("SSL_CERT_DIR", testing::HashedCertDir(cert, dir + "/hashed"));
    HTTPClient client(TransportSettings{});
    auto r = client.Do(req);
    EXPECT_THAT(r, IsOk());
  }
}

// The path of `program` in one of the PATH directories, or "".
std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path == nullptr ? "" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

bool AcceptsConnections(int port) { return testsupport::LoopbackPortAccepts(port); }

// nghttpd (nghttp2's HTTP/2-only server) serving `docRoot` over TLS on 127.0.0.1, echoing the
// body of a POST or PUT back.
class Nghttpd {
 public:
  Nghttpd(const std::string& program, const std::string& docRoot, const std::string& keyFile,
          const std::string& certFile)
      : port_(testing::ClosedPort()) {
    auto started = ::testsupport::StartProgram(
        program, {"--address=127.0.0.1", "--htdocs=" + docRoot, "--echo-upload",
                  std::to_string(port_), keyFile, certFile});
    if (started) server_ = std::move(*started);
  }

  ~Nghttpd() {
    if (server_ && server_->Signal(SIGTERM)) (void)server_->WaitFor(std::chrono::seconds(10));
  }

  Nghttpd(const Nghttpd&) = delete;
  Nghttpd& operator=(const Nghttpd&) = delete;

  /// Waits (up to five seconds) until the server accepts connections; false when it exited or
  /// never listened.
  bool WaitReady() {
    for (int i = 0; i < 100 && server_ && server_->Running(); ++i) {
      if (AcceptsConnections(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::unique_ptr<::testsupport::RunningProgram> server_;
};

// An HTTP/2 server to talk to: its URL, the certificate to trust and the folder it serves.
struct H2Server {
  std::string url;
  std::string caFile;
  std::string docRoot;
};

// The nghttpd named by QA_NGHTTPD_URL, QA_NGHTTPD_CA and QA_NGHTTPD_HTDOCS; nullopt when they are
// not set. scripts/test-windows.sh starts one for the suite under Wine (scripts/nghttpd-server.sh):
// nghttpd is a Linux program, which a Windows test can start under Wine but not watch or stop.
std::optional<H2Server> NamedNghttpd() {
  auto url = ::testsupport::GetEnv("QA_NGHTTPD_URL");
  auto ca = ::testsupport::GetEnv("QA_NGHTTPD_CA");
  auto docRoot = ::testsupport::GetEnv("QA_NGHTTPD_HTDOCS");
  if (!url || !ca || !docRoot) return std::nullopt;
  return H2Server{*url, *ca, *docRoot};
}

TEST(HTTP2Test, SpeaksHTTP2WhereTheServerOffersIt) {
  const ::testsupport::TempDir tempDir("http2");
  std::optional<Nghttpd> started;
  H2Server server;
  if (auto named = NamedNghttpd()) {
    server = *named;
  } else if (!::testsupport::kPosix) {
    GTEST_SKIP() << "no HTTP/2 server: nghttpd is a Linux program; scripts/test-windows.sh starts "
                    "one and names it in QA_NGHTTPD_URL, QA_NGHTTPD_CA and QA_NGHTTPD_HTDOCS";
  } else {
    const std::string program = FindOnPath("nghttpd");
    if (program.empty()) {
      GTEST_SKIP() << "nghttpd is not on PATH (Debian package nghttp2-server); no HTTP/2 server "
                      "to talk to";
    }
    const std::string dir = tempDir.Root().string();
    auto [cert, key] = testing::WriteSelfSignedCertificate(dir, "server");
    const std::string docRoot = dir + "/htdocs";
    std::filesystem::create_directories(docRoot);
    started.emplace(program, docRoot, key, cert);
    ASSERT_TRUE(started->WaitReady()) << "nghttpd did not start listening";
    server = {started->URL(), cert, docRoot};
  }
  std::ofstream page(server.docRoot + "/file.txt");
  page << "served over h2";
  page.close();
  ASSERT_TRUE(page) << "cannot write into the folder the HTTP/2 server serves, " << server.docRoot;
  ScopedEnv trust("SSL_CERT_FILE", server.caFile);

  HTTPClient client(TransportSettings{});
  auto get = client.Do(NewRequest("GET", server.url + "/file.txt").value());
  ASSERT_THAT(get, IsOk());
  EXPECT_EQ((*get)->statusCode, 200);
  EXPECT_EQ((*get)->status, "200 OK");
  EXPECT_EQ((*get)->httpVersion, 2);
  EXPECT_EQ(ReadAll(*(*get)->body).value(), "served over h2");

  auto putReq =
      NewRequest("PUT", server.url + "/upload", std::make_shared<BufferStream>("part bytes"));
  ASSERT_TRUE(putReq);
  ASSERT_EQ(putReq->contentLength, 10);
  auto put = client.Do(*putReq);
  ASSERT_THAT(put, IsOk());
  EXPECT_EQ((*put)->statusCode, 200);
  EXPECT_EQ((*put)->httpVersion, 2);
  EXPECT_EQ(ReadAll(*(*put)->body).value(), "part bytes") << "the body did not arrive whole";

  // nghttpd speaks only HTTP/2 (a request over HTTP/1.1 gets an empty reply), so without HTTP/2
  // the client can't talk to it; what it must never do is negotiate HTTP/2 anyway.
  TransportSettings http1;
  http1.http2 = false;
  HTTPClient http1Client(http1);
  auto old = http1Client.Do(NewRequest("GET", server.url + "/file.txt").value());
  if (old) {
    EXPECT_NE((*old)->httpVersion, 2) << "HTTP/2 was used though it was turned off";
  }
}

// A TLS server for one connection that negotiates HTTP/2 and then never answers: it reads and
// drops whatever arrives until the client hangs up. With `sendSettings` it sends an empty
// SETTINGS frame first (the least a server must say before a client may use the connection).
class SilentH2Server {
 public:
  SilentH2Server(const std::string& certFile, const std::string& keyFile, bool sendSettings)
      : sendSettings_(sendSettings) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    SSL_CTX_set_alpn_select_cb(ctx_, &SilentH2Server::SelectH2, nullptr);
    if (!listener_.Listening()) return;
    port_ = listener_.Port();
    thread_ = std::thread([this] { Serve(); });
  }

  ~SilentH2Server() {
    Join();
    SSL_CTX_free(ctx_);
  }

  SilentH2Server(const SilentH2Server&) = delete;
  SilentH2Server& operator=(const SilentH2Server&) = delete;

  bool Listening() const { return port_ != 0; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  /// Waits until the client has hung up (or ten seconds have passed without a byte).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // Read after Join.
  std::string alpn;      // the protocol the handshake settled on
  std::string received;  // the first bytes the client sent

 private:
  static int SelectH2(SSL*, const unsigned char** out, unsigned char* outLen,
                      const unsigned char* in, unsigned int inLen, void*) {
    static const unsigned char h2[] = {2, 'h', '2'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLen, h2, sizeof h2, in, inLen) !=
        OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  void Serve() {
    // Every wait is bounded, so a client that never comes (or never leaves) can't hang the test.
    testsupport::SocketHandle fd = listener_.Accept(std::chrono::seconds(10));
    if (fd == testsupport::kNoSocket) return;
    testsupport::SetSocketTimeouts(fd, std::chrono::seconds(10));
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, static_cast<int>(fd));
    if (SSL_accept(ssl) == 1) {
      const unsigned char* proto = nullptr;
      unsigned int protoLen = 0;
      SSL_get0_alpn_selected(ssl, &proto, &protoLen);
      alpn.assign(reinterpret_cast<const char*>(proto), protoLen);
      static const unsigned char emptySettings[] = {0, 0, 0, 0x4, 0, 0, 0, 0, 0};
      if (!sendSettings_ || SSL_write(ssl, emptySettings, sizeof emptySettings) > 0) {
        char buf[16384];
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) {
          if (received.size() < 64) received.append(buf, std::min<size_t>(n, 64));
        }
      }
    }
    SSL_free(ssl);
    testsupport::CloseSocket(fd);
  }

  bool sendSettings_;
  SSL_CTX* ctx_ = nullptr;
  testsupport::LoopbackListener listener_{1};
  int port_ = 0;
  std::thread thread_;
};

TEST(HTTP2Test, StallWatchdogEndsASilentUpload) {
  const ::testsupport::TempDir tempDir("http2-stall");
  const std::string dir = tempDir.Root().string();
  auto [cert, key] = testing::WriteSelfSignedCertificate(dir, "server");
  ScopedEnv trust("SSL_CERT_FILE", cert);
  for (bool sendSettings : {false, true}) {
    SCOPED_TRACE(sendSettings ? "after an empty SETTINGS frame" : "without a SETTINGS frame");
    SilentH2Server server(cert, key, sendSettings);
    ASSERT_TRUE(server.Listening());
    TransportSettings settings;
    settings.http2 = true;
    settings.stallTimeout = std::chrono::milliseconds(300);
    HTTPClient client(settings);
    // More than the 64 KiB the peer's flow-control window lets out before it speaks.
    auto req = NewRequest("PUT", server.URL() + "/part?sig=secret",
                          std::make_shared<BufferStream>(std::string(1 << 20, 'x')));
    ASSERT_TRUE(req);
    ASSERT_EQ(req->contentLength, 1 << 20);

    const auto start = std::chrono::steady_clock::now();
    auto r = client.Do(*req);
    const auto took = std::chrono::steady_clock::now() - start;
    server.Join();

    EXPECT_EQ(server.alpn, "h2");
    EXPECT_THAT(server.received, ::testing::StartsWith("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"))
        << "the client did not speak HTTP/2";
    ASSERT_FALSE(r) << "a server that never answered produced a response";
    EXPECT_EQ(r.error().Message(), "Put \"" + server.URL() +
                                       "/part?REDACTED\": transfer stalled: no byte of the body "
                                       "sent for 300ms");
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace apiclient
