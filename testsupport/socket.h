#pragma once
// Raw TCP sockets on 127.0.0.1 for test servers that must misbehave below HTTP (accept and
// never answer, hang up mid-handshake). socket_posix.cpp and socket_windows.cpp.
//
//   testsupport::LoopbackListener listener;
//   auto conn = listener.Accept(std::chrono::seconds(10));
//   if (conn != testsupport::kNoSocket) testsupport::CloseSocket(conn);

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace testsupport {

/// A socket: a descriptor on POSIX, a SOCKET on Windows (OpenSSL's SSL_set_fd takes either).
using SocketHandle = intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

/// A listening socket on 127.0.0.1 and a port of the system's choice.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool Listening() const { return port_ != 0; }
  int Port() const { return port_; }
  /// The next connection, waiting at most `limit`; kNoSocket when none came.
  SocketHandle Accept(std::chrono::milliseconds limit);
  /// Accepts and closes the connections waiting now, without waiting; how many there were.
  int DrainPending();

 private:
  SocketHandle fd_ = kNoSocket;
  int port_ = 0;
};

void CloseSocket(SocketHandle s);
/// Ends both directions of a connection: the peer sees its end, a wait on `s` returns.
void ShutdownSocket(SocketHandle s);
/// Makes the next CloseSocket of `s` a reset (RST) instead of an orderly close.
void ResetOnClose(SocketHandle s);

enum class SocketWait { Ready, TimedOut, Failed };
/// Waits at most `limit` until `s` has bytes to read (or its end, or an error to report).
SocketWait WaitToReceive(SocketHandle s, std::chrono::milliseconds limit);
/// Waits at most `limit` until `s` takes bytes to send.
SocketWait WaitToSend(SocketHandle s, std::chrono::milliseconds limit);
/// Bounds every later receive and send on `s`.
void SetSocketTimeouts(SocketHandle s, std::chrono::milliseconds limit);
/// As recv/send: the bytes moved, 0 at the end, negative on an error or a time-out.
long Receive(SocketHandle s, char* buf, size_t size);
long Send(SocketHandle s, const char* data, size_t size);
/// A port of 127.0.0.1 on which nobody listens (it was free a moment ago).
int ClosedLoopbackPort();
/// Whether a connection to 127.0.0.1:`port` is accepted.
bool LoopbackPortAccepts(int port);

}  // namespace testsupport
