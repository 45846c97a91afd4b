#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "testsupport/socket.h"

namespace testsupport {

namespace {

int fdOf(SocketHandle s) { return static_cast<int>(s); }

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

LoopbackListener::LoopbackListener(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Stored before bind, so that the destructor closes the socket even if a later step fails and
  // `port_` stays 0.
  fd_ = fd;
  // Port 0 lets the system choose; getsockname then writes the chosen port back into `a`.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() { CloseSocket(fd_); }

SocketHandle LoopbackListener::Accept(std::chrono::milliseconds limit) {
  if (fd_ == kNoSocket) return kNoSocket;
  pollfd p{fdOf(fd_), POLLIN, 0};
  // A time-out (0) and an error (-1) both end as kNoSocket. A negative limit would wait without
  // end.
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return kNoSocket;
  // Not inherited by the programs a test starts: a child holding a copy would keep the
  // connection open after the test closed it.
  int c = ::accept4(fdOf(fd_), nullptr, nullptr, SOCK_CLOEXEC);
  return c < 0 ? kNoSocket : c;
}

int LoopbackListener::DrainPending() {
  if (fd_ == kNoSocket) return 0;
  int n = 0;
  // The zero time-out ends the loop when the queue is empty, where accept on this blocking socket
  // would hang.
  for (pollfd p{fdOf(fd_), POLLIN, 0}; ::poll(&p, 1, 0) == 1; p.revents = 0) {
    int c = ::accept(fdOf(fd_), nullptr, nullptr);
    if (c < 0) break;
    ::close(c);
    ++n;
  }
  return n;
}

void CloseSocket(SocketHandle s) {
  if (s != kNoSocket) ::close(fdOf(s));
}

void ShutdownSocket(SocketHandle s) {
  // Acts on the connection, not just this descriptor: other copies are shut down too, and `s`
  // still has to be closed.
  if (s != kNoSocket) ::shutdown(fdOf(s), SHUT_RDWR);
}

void ResetOnClose(SocketHandle s) {
  // Linger switched on with zero seconds makes close drop unsent data and send the reset.
  linger l{1, 0};
  ::setsockopt(fdOf(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

namespace {
SocketWait waitFor(SocketHandle s, short events, std::chrono::milliseconds limit) {
  pollfd p{fdOf(s), events, 0};
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  // Also reached for a hang-up or socket error, which the next receive or send then reports.
  if (r > 0) return SocketWait::Ready;
  // An interrupted wait counts as timed out, so TimedOut can come before `limit` has passed.
  return r == 0 || errno == EINTR ? SocketWait::TimedOut : SocketWait::Failed;
}
}  // namespace

SocketWait WaitToReceive(SocketHandle s, std::chrono::milliseconds limit) {
  return waitFor(s, POLLIN, limit);
}

SocketWait WaitToSend(SocketHandle s, std::chrono::milliseconds limit) {
  return waitFor(s, POLLOUT, limit);
}

void SetSocketTimeouts(SocketHandle s, std::chrono::milliseconds limit) {
  // Splits into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Zero in both means no
  // time-out.
  timeval t{static_cast<time_t>(limit.count() / 1000),
            static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fdOf(s), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(fdOf(s), SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

long Receive(SocketHandle s, char* buf, size_t size) { return ::recv(fdOf(s), buf, size, 0); }

long Send(SocketHandle s, const char* data, size_t size) {
  // Without MSG_NOSIGNAL, sending to a peer that is gone would raise SIGPIPE and by default end
  // the test process; now it returns -1.
  return ::send(fdOf(s), data, size, MSG_NOSIGNAL);
}

int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The socket is bound but never listens; after the close nothing reserves the port, so use it
  // soon.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool LoopbackPortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  // The system completes the handshake from the listen backlog, so this succeeds even if the
  // server never calls accept.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace testsupport
