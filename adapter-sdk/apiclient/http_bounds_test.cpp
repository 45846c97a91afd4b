// What bounds a transfer: the low-speed bound of API requests, the upload watchdog, the answer
// cap, cancellation, and the rule that a request which is not idempotent never goes out twice.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter-sdk/apiclient/clip.h"
#include "adapter-sdk/apiclient/defaults.h"
#include "adapter-sdk/apiclient/http.h"
#include "adapter-sdk/apiclient/test_raw_server.h"
#include "adapter-sdk/apiclient/test_ca.h"
#include "adapter-sdk/apiclient/test_server.h"
#include "goutils/cancel/cancel.h"
#include "testsupport/platform.h"
#include "testsupport/temp_dir.h"

namespace apiclient {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RawAnswer;
using testing::RawConnection;
using testing::RawServer;
using Clock = std::chrono::steady_clock;

Request Get(const std::string& url) {
  Request r;
  r.method = "GET";
  r.url = url;
  return r;
}

// A body that hands out `pieces` pieces of `piece` bytes, waiting `gap` before each.
class SlowStream : public ReadStream {
 public:
  SlowStream(int pieces, size_t piece, std::chrono::milliseconds gap)
      : left_(pieces), piece_(piece), gap_(gap) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return size_t{0};
    std::this_thread::sleep_for(gap_);
    --left_;
    size_t n = std::min(buf.size(), piece_);
    std::fill_n(buf.data(), n, 'b');
    return n;
  }

 private:
  int left_;
  size_t piece_;
  std::chrono::milliseconds gap_;
};

TEST(LowSpeedBoundTest, EndsAnswersThatNeverComeStopOrDribble) {
  struct Row {
    const char* name;
    std::function<void(RawConnection&)> serve;
  };
  const Row rows[] = {
      {"never answers",
       [](RawConnection& c) {
         c.ReadRequest();
         c.Hold();
       }},
      {"stops after the headers",
       [](RawConnection& c) {
         c.ReadRequest();
         c.Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nabc");
         c.Hold();
       }},
      {"a byte at a time",
       [](RawConnection& c) {
         c.ReadRequest();
         c.Dribble(RawAnswer("200 OK", "text/plain", std::string(500, 'x')), 100ms);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawServer server(row.serve);
    TransportSettings settings;
    settings.lowSpeedLimit = 1024;
    settings.lowSpeedTime = 1s;
    HTTPClient client(settings);
    const auto start = Clock::now();
    auto r = client.Do(Get(server.URL() + "/api?token=secret"));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "Get \"" + server.URL() +
                  "/api?REDACTED\": Timeout was reached: Operation too slow. Less than 1024 "
                  "bytes/sec transferred the last 1 seconds");
    EXPECT_LT(took, 6s);
  }
}

TEST(LowSpeedBoundTest, NoOverallTimeOutForAnAnswerAtAUsefulSpeed) {
  constexpr int kPieces = 25;
  constexpr size_t kPiece = 16 * 1024;
  RawServer server([](RawConnection& c) {
    c.ReadRequest();
    c.Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(kPieces * kPiece) + "\r\n\r\n");
    for (int i = 0; i < kPieces; ++i) {
      std::this_thread::sleep_for(100ms);
      if (!c.Send(std::string(kPiece, 'y'))) return;
    }
  });
  TransportSettings settings;
  settings.lowSpeedLimit = 1024;
  settings.lowSpeedTime = 1s;
  HTTPClient client(settings);
  const auto start = Clock::now();
  auto r = client.Do(Get(server.URL() + "/big"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_GE(Clock::now() - start, 2s) << "the answer took less than twice the bound";
  EXPECT_EQ(static_cast<const BufferStream&>(*(*r)->body).Len(), kPieces * kPiece);
}

TEST(LowSpeedBoundTest, DefaultClientsHaveItAndItIsSettable) {
  EXPECT_EQ(APIStallTimeout(), 30s);
  EXPECT_EQ(DefaultTransportSettings().lowSpeedTime, 30s);
  EXPECT_EQ(DefaultTransportSettings().lowSpeedLimit, 1024);

  SetAPIStallTimeout(1s);
  RawServer server([](RawConnection& c) {
    c.ReadRequest();
    c.Hold();
  });
  auto r = DefaultHTTPClient()->Do(Get(server.URL() + "/"));
  SetAPIStallTimeout(30s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              HasSubstr("Less than 1024 bytes/sec transferred the last 1 seconds"));
}

// The upload watchdog: bytes of the body sent while it goes out; then a bound on the answer.
TEST(UploadWatchdogTest, CountsBodyBytesSentThenBoundsTheAnswer) {
  struct Row {
    const char* name;
    std::function<void(RawConnection&)> serve;
    std::function<std::shared_ptr<ReadStream>()> body;
    int64_t length;
    std::string wantError;  // empty: success
  };
  auto answerOk = [](RawConnection& c) {
    if (c.ReadRequest()) c.Send(RawAnswer("200 OK", "text/plain", "stored"));
  };
  const Row rows[] = {
      {"a slow body that keeps moving outlasts the bound", answerOk,
       [] { return std::make_shared<SlowStream>(12, 1024, 100ms); }, 12 * 1024, ""},
      {"a peer that stops reading the body", [](RawConnection& c) { c.Ignore(); },
       [] { return std::make_shared<BufferStream>(std::string(64 << 20, 'z')); }, 64 << 20,
       "transfer stalled: no byte of the body sent for 500ms"},
      {"an answer that dribbles after the body",
       [](RawConnection& c) {
         if (!c.ReadRequest()) return;
         c.Dribble(RawAnswer("200 OK", "text/plain", std::string(200, 'd')), 50ms);
       },
       [] { return std::make_shared<BufferStream>(std::string(4096, 'b')); }, 4096,
       "transfer stalled: the answer did not complete within 500ms after the body was sent"},
      {"no answer after the body",
       [](RawConnection& c) {
         c.ReadRequest();
         c.Hold();
       },
       [] { return std::make_shared<BufferStream>("body"); }, 4,
       "transfer stalled: the answer did not complete within 500ms after the body was sent"},
      {"an answer that dribbles after a chunked body",
       [](RawConnection& c) {
         if (!c.ReadRequest()) return;
         c.Dribble(RawAnswer("200 OK", "text/plain", std::string(200, 'd')), 50ms);
       },
       [] { return std::make_shared<BufferStream>("chunked body"); }, -1,
       "transfer stalled: the answer did not complete within 500ms after the body was sent"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawServer server(row.serve);
    TransportSettings settings;
    settings.stallTimeout = 500ms;
    HTTPClient client(settings);
    Request req;
    req.method = "PUT";
    req.url = server.URL() + "/storage/a?sig=secret";
    req.body = row.body();
    req.contentLength = row.length;
    const auto start = Clock::now();
    auto r = client.Do(req);
    const auto took = Clock::now() - start;
    if (row.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ((*r)->statusCode, 200);
      EXPECT_GT(took, 1s);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "Put \"" + server.URL() + "/storage/a?REDACTED\": " + row.wantError);
    EXPECT_LT(took, 6s);
  }
}

TEST(AnswerCapTest, AnswersLargerThanTheCapFailAndSaySo) {
  struct Row {
    const char* name;
    std::string answer;
    std::string wantError;  // after the request's description; empty: success
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  auto chunked = [&](size_t n) {
    std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t left = n; left > 0;) {
      size_t piece = std::min<size_t>(left, 300);
      out += fmt::format("{:x}\r\n{}\r\n", piece, std::string(piece, 'c'));
      left -= piece;
    }
    return out + "0\r\n\r\n";
  };
  const Row rows[] = {
      {"exactly the cap", RawAnswer("200 OK", "text/plain", std::string(1000, 'a')), ""},
      {"a byte more", RawAnswer("200 OK", "text/plain", std::string(1001, 'a')),
       "the answer (200 OK) is larger than the 1000 bytes allowed"},
      {"chunked, a byte more", chunked(1001),
       "the answer (200 OK) is larger than the 1000 bytes allowed"},
      {"a failed answer", RawAnswer("400 Bad Request", "text/plain", std::string(50000, 'e')),
       "the answer (400 Bad Request) is larger than the 1000 bytes allowed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawServer server([&](RawConnection& c) {
      if (c.ReadRequest()) c.Send(row.answer);
    });
    TransportSettings settings;
    settings.maxAnswerBytes = 1000;
    HTTPClient client(settings);
    auto r = client.Do(Get(server.URL() + "/a"));
    if (row.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Get \"" + server.URL() + "/a\": " + row.wantError);
  }
}

TEST(AnswerCapTest, DefaultClientsTakeAtMostFourMiB) {
  RawServer server([](RawConnection& c) {
    if (c.ReadRequest()) c.Send(RawAnswer("200 OK", "application/json", std::string(5 << 20, ' ')));
  });
  auto r = DefaultHTTPClient()->Do(Get(server.URL() + "/huge"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Get \"" + server.URL() +
                                     "/huge\": the answer (200 OK) is larger than the 4 MiB "
                                     "allowed");
}

TEST(ClipForMessageTest, KeepsShortTextAndClipsLongTextAtACharacter) {
  struct Row {
    std::string text;
    size_t limit;
    std::string want;
  };
  const Row rows[] = {
      {"short", 10, "short"},
      {"0123456789", 10, "0123456789"},
      {"0123456789A", 10, "0123456789… (11 bytes)"},
      // "é" is two bytes: a cut between them goes back before it.
      {"012345678\xC3\xA9", 10, "012345678… (11 bytes)"},
      {"01234567\xE2\x82\xAC", 10, "01234567… (11 bytes)"},
  };
  for (const auto& row : rows) EXPECT_EQ(ClipForMessage(row.text, row.limit), row.want) << row.text;
  EXPECT_EQ(ClipForMessage(std::string(1 << 20, 'x')),
            std::string(kMessageTextLimit, 'x') + "… (1048576 bytes)");
}

class CancelTest : public ::testing::Test {
 protected:
  void TearDown() override { goutils::cancel::Reset(); }
};

TEST_F(CancelTest, TransferInFlightEndsWhenTheRunIsCancelled) {
  RawServer server([](RawConnection& c) {
    c.ReadRequest();
    c.Hold();
  });
  HTTPClient client(TransportSettings{});
  std::thread canceller([] {
    std::this_thread::sleep_for(300ms);
    goutils::cancel::Request();
  });
  const auto start = Clock::now();
  auto r = client.Do(Get(server.URL() + "/wait?sig=secret"));
  const auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Get \"" + server.URL() + "/wait?REDACTED\": the run was cancelled");
  EXPECT_LT(took, 3s);

  // Once cancelled, a request does not even connect.
  const int before = server.Connections();
  auto again = client.Do(Get(server.URL() + "/next"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "Get \"" + server.URL() + "/next\": the run was cancelled");
  EXPECT_EQ(server.Connections(), before);
}

TEST_F(CancelTest, RequestsOfTheCleanUpGoOutUntilItsDeadline) {
  RawServer server([](RawConnection& c) {
    if (c.ReadRequest()) c.Send(RawAnswer("200 OK", "application/json", "{}"));
  });
  HTTPClient client(TransportSettings{});
  goutils::cancel::Request();
  {
    goutils::cancel::CleanupScope cleanup(Clock::now() + 10s);
    auto r = client.Do(Get(server.URL() + "/failed"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->statusCode, 200);
  }
  EXPECT_FALSE(client.Do(Get(server.URL() + "/after")));
}

// A kept connection that the server closes when the next request comes, without answering:
// libcurl sends such a request again on a new connection, unless the request had a connection
// of its own.
TEST(NoReplayTest, RequestsThatAreNotIdempotentAreSentOnce) {
  struct Row {
    const char* method;
    int wantArrivals;
  };
  const Row rows[] = {
      {"POST", 1},
      {"PATCH", 1},
      {"PUT", 2},  // idempotent: libcurl's replay stays, and shows the fixture closes as meant
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    std::atomic<int> arrivals{0};
    RawServer server([&](RawConnection& c) {
      while (auto req = c.ReadRequest()) {
        if (req->method == "GET") {
          if (!c.Send(RawAnswer("200 OK", "text/plain", "warm"))) return;
          continue;
        }
        ++arrivals;
        return;  // acted on, perhaps, but closed before the answer
      }
    });
    HTTPClient client(TransportSettings{});
    ASSERT_TRUE(client.Do(Get(server.URL() + "/warm")));
    auto req = NewRequest(row.method, server.URL() + "/act", std::make_shared<BufferStream>("{}"));
    ASSERT_TRUE(req);
    auto r = client.Do(*req);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("Empty reply from server"));
    EXPECT_EQ(arrivals.load(), row.wantArrivals);
  }
}

// Opt-in, prints a figure: what a connection of its own costs a POST, against a PUT that reuses
// its kept connection, over TLS and plain HTTP to 127.0.0.1.
//   build/tests/apiclient_test --gtest_also_run_disabled_tests
//       --gtest_filter='*CostOfAConnectionOfItsOwn*'
TEST(NoReplayTest, DISABLED_CostOfAConnectionOfItsOwn) {
  constexpr int kRequests = 300;
  const ::testsupport::TempDir tempDir("no-replay-cost");
  const std::string dir = tempDir.Root().string();
  auto [cert, key] = testing::WriteSelfSignedCertificate(dir, "server");
  const ::testsupport::ScopedEnv trust("SSL_CERT_FILE", cert);
  for (bool tls : {true, false}) {
    std::unique_ptr<httplib::Server> server;
    if (tls) {
      server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    } else {
      server = std::make_unique<httplib::Server>();
    }
    server->set_tcp_nodelay(true);  // else Nagle and delayed ACKs add 40 ms to kept connections
    server->set_keep_alive_max_count(100000);
    server->set_keep_alive_timeout(1);
    auto answer = [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"ok\":true}", "application/json");
    };
    server->Post(".*", answer);
    server->Put(".*", answer);
    const int port = server->bind_to_any_port("127.0.0.1");
    std::thread loop([&] { server->listen_after_bind(); });
    const std::string url = fmt::format("{}://127.0.0.1:{}/api", tls ? "https" : "http", port);
    HTTPClient client(TransportSettings{});
    auto run = [&](const char* method) {
      const auto start = Clock::now();
      for (int i = 0; i < kRequests; ++i) {
        auto req = NewRequest(method, url, std::make_shared<BufferStream>(std::string(120, 'j')));
        auto r = client.Do(*req);
        EXPECT_TRUE(r && (*r)->statusCode == 200) << (r ? "" : r.error().Message());
      }
      return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRequests;
    };
    run("PUT");  // warms the pool and the TLS session cache
    const double put = run("PUT");
    const double post = run("POST");
    std::printf(
        "%s: PUT on a kept connection %.0f us a request; POST on a connection of its own "
        "%.0f us a request (+%.0f us)\n",
        tls ? "https" : "http", put, post, post - put);
    server->stop();
    loop.join();
  }
}

}  // namespace
}  // namespace apiclient
