/*
 * Provides the loopback listener and socket functions on Winsock. Sockets made here come from
 * newSocket, which clears their inherit flag, as Accept does for the connections it returns. The
 * listener's `port_` stays 0 unless its whole set-up worked, and handles travel as SocketHandle
 * and are cast back to SOCKET for each call.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "testsupport/socket.h"

namespace testsupport {

namespace {

// Winsock needs its start-up call before the first socket of the process.
const bool winsockStarted = [] {
  WSADATA data;
  // Asks for Winsock 2.2. The lambda runs once, while the static objects of the program are
  // initialised.
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

// INVALID_SOCKET has all bits set, so it and kNoSocket (-1) turn into each other under these
// casts.
SOCKET socketOf(SocketHandle s) { return static_cast<SOCKET>(s); }

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  return a;
}

// Sockets are not inherited by the programs a test starts (they inherit handles for their
// output): a child holding a copy would keep the connection open after the test closed it.
SOCKET notInherited(SOCKET s) {
  // Winsock sockets start out inheritable, and Spawn calls CreateProcessW with handle inheritance
  // on, which would pass every such handle to the child.
  if (s != INVALID_SOCKET) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  return s;
}

SOCKET newSocket() {
  (void)winsockStarted;
  return notInherited(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

SocketWait waitFor(SocketHandle s, SHORT events, std::chrono::milliseconds limit) {
  WSAPOLLFD p{socketOf(s), events, 0};
  int r = ::WSAPoll(&p, 1, static_cast<INT>(limit.count()));
  if (r > 0) return SocketWait::Ready;
  // WSAPoll gives 0 at the time-out and SOCKET_ERROR, which is negative, on failure.
  return r == 0 ? SocketWait::TimedOut : SocketWait::Failed;
}

}  // namespace

LoopbackListener::LoopbackListener(int backlog) {
  SOCKET s = newSocket();
  if (s == INVALID_SOCKET) return;
  // Kept before bind, so that the destructor closes the socket when a later step fails.
  fd_ = static_cast<SocketHandle>(s);
  // Port 0 asks for any free port; `a` holds the real one only after getsockname.
  sockaddr_in a = loopback(0);
  int len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() { CloseSocket(fd_); }

SocketHandle LoopbackListener::Accept(std::chrono::milliseconds limit) {
  if (fd_ == kNoSocket) return kNoSocket;
  WSAPOLLFD p{socketOf(fd_), POLLRDNORM, 0};
  // Anything but one ready socket, be it a time-out or an error, gives kNoSocket; a negative limit
  // waits without end.
  if (::WSAPoll(&p, 1, static_cast<INT>(limit.count())) != 1) return kNoSocket;
  // An accepted socket does not come from newSocket, so its inherit flag has to be cleared here.
  SOCKET c = notInherited(::accept(socketOf(fd_), nullptr, nullptr));
  return c == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(c);
}

int LoopbackListener::DrainPending() {
  if (fd_ == kNoSocket) return 0;
  int n = 0;
  // Polling with a zero time-out keeps accept from blocking once the last waiting connection is
  // taken.
  for (WSAPOLLFD p{socketOf(fd_), POLLRDNORM, 0}; ::WSAPoll(&p, 1, 0) == 1; p.revents = 0) {
    SOCKET c = ::accept(socketOf(fd_), nullptr, nullptr);
    if (c == INVALID_SOCKET) break;
    ::closesocket(c);
    ++n;
  }
  return n;
}

void CloseSocket(SocketHandle s) {
  if (s != kNoSocket) ::closesocket(socketOf(s));
}

void ShutdownSocket(SocketHandle s) {
  if (s != kNoSocket) ::shutdown(socketOf(s), SD_BOTH);
}

void ResetOnClose(SocketHandle s) {
  // Linger on with zero seconds: closesocket discards unsent data and resets the connection.
  linger l{1, 0};
  ::setsockopt(socketOf(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

SocketWait WaitToReceive(SocketHandle s, std::chrono::milliseconds limit) {
  return waitFor(s, POLLRDNORM, limit);
}

SocketWait WaitToSend(SocketHandle s, std::chrono::milliseconds limit) {
  return waitFor(s, POLLWRNORM, limit);
}

void SetSocketTimeouts(SocketHandle s, std::chrono::milliseconds limit) {
  // Winsock takes these time-outs as a DWORD of milliseconds, not a timeval: 1500 stays 1500, and
  // 0 means no time-out.
  DWORD ms = static_cast<DWORD>(limit.count());
  ::setsockopt(socketOf(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  ::setsockopt(socketOf(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

long Receive(SocketHandle s, char* buf, size_t size) {
  // Winsock lengths are int, so `size` must not exceed INT_MAX. One call may return fewer bytes
  // than asked for.
  return ::recv(socketOf(s), buf, static_cast<int>(size), 0);
}

long Send(SocketHandle s, const char* data, size_t size) {
  // No flag against SIGPIPE is needed: Windows has no such signal, and a send to a closed
  // connection returns SOCKET_ERROR (-1).
  return ::send(socketOf(s), data, static_cast<int>(size), 0);
}

int ClosedLoopbackPort() {
  SOCKET s = newSocket();
  // The system picks a free port for this socket, which never listens; once it is closed, another
  // process may take that port.
  sockaddr_in a = loopback(0);
  int len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::closesocket(s);
  return ntohs(a.sin_port);
}

bool LoopbackPortAccepts(int port) {
  SOCKET s = newSocket();
  sockaddr_in a = loopback(port);
  // Succeeds as soon as the listener's backlog takes the connection, before any accept; the probe
  // therefore leaves an entry that DrainPending would count.
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::closesocket(s);
  return ok;
}

}  // namespace testsupport
