#pragma once
// A TCP server on 127.0.0.1 for tests that need answers no HTTP library gives on purpose: no
// answer at all, an answer a byte a second, a reset in the middle of a body, a close before the
// answer, a truncated or a huge answer. Every accepted connection runs the test's handler on a
// thread of its own; the handler reads requests and writes whatever bytes it likes.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/socket.h"

namespace apiclient::testing {

/// One HTTP/1.1 request as it came: its body read whole (declared length or chunked).
struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The first value of header `name` (any letter case), or "".
  std::string Header(std::string_view name) const;
};

class RawServer;

/// One accepted connection, handed to the handler. Every call gives up when the server stops.
class RawConnection {
 public:
  RawConnection(RawServer& server, testsupport::SocketHandle socket, int index)
      : server_(server), socket_(socket), index_(index) {}

  /// The next request on the connection; none when the peer closed it or the server stops.
  std::optional<RawRequest> ReadRequest();
  /// Writes all of `bytes`; false when the peer is gone or the server stops.
  bool Send(std::string_view bytes);
  /// Writes `bytes` one at a time, `gap` apart.
  bool Dribble(std::string_view bytes, std::chrono::milliseconds gap);
  /// Waits, reading and dropping whatever comes, until the peer goes or the server stops.
  void Hold();
  /// Waits until the server stops, reading nothing (the peer's writes fill the buffers).
  void Ignore();
  /// Makes the close when the handler returns a reset (RST) instead of an orderly close.
  void Reset();
  /// 0 for the server's first connection, 1 for the next, and so on.
  int Index() const { return index_; }

 private:
  bool Fill();  // reads more into buf_; false at the end
  RawServer& server_;
  testsupport::SocketHandle socket_;
  int index_;
  std::string buf_;
};

class RawServer {
 public:
  using Handler = std::function<void(RawConnection&)>;

  /// Listens at once; the connection closes when the handler returns.
  explicit RawServer(Handler handler);
  /// Stops: open connections are shut down, handler threads joined.
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const { return listener_.Port(); }
  /// "http://127.0.0.1:<port>".
  std::string URL() const;
  /// Connections accepted so far.
  int Connections() const { return accepted_.load(); }
  bool Stopping() const { return stop_.load(); }

 private:
  void AcceptLoop();

  Handler handler_;
  testsupport::LoopbackListener listener_{64};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<testsupport::SocketHandle> open_;
  std::vector<std::thread> threads_;
};

/// A whole HTTP/1.1 answer with a declared length: "HTTP/1.1 <status>", the headers, the body.
std::string RawAnswer(std::string_view status, std::string_view contentType, std::string_view body,
                      std::string_view extraHeaders = "");

}  // namespace apiclient::testing
