/*
 * Serves raw TCP connections to test handlers, with just enough HTTP parsing to read requests and
 * no checks on what is written back. One thread accepts and gives each connection a thread that
 * runs the handler, then closes the socket. Waiting calls work in slices of at most kPoll and look
 * at stop_ in between, so the destructor can join the threads, provided handlers return once their
 * calls give up.
 */
#include "adapter-sdk/apiclient/test_raw_server.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace apiclient::testing {

namespace {

using testsupport::SocketWait;

// How often a waiting call looks whether the server stops.
constexpr std::chrono::milliseconds kPoll{50};

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::string RawRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Returns true once it has appended at least one byte to buf_, and false when the peer closes, the
// socket fails or the server stops. A timeout just polls again.
bool RawConnection::Fill() {
  char chunk[16 * 1024];
  while (!server_.Stopping()) {
    SocketWait w = testsupport::WaitToReceive(socket_, kPoll);
    if (w == SocketWait::Failed) return false;
    if (w == SocketWait::TimedOut) continue;
    long n = testsupport::Receive(socket_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  return false;
}

std::optional<RawRequest> RawConnection::ReadRequest() {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  std::string head = buf_.substr(0, end);
  // Bytes beyond the head stay in buf_: they are the body or the start of the next request.
  buf_.erase(0, end + 4);
  RawRequest req;
  size_t lineEnd = head.find("\r\n");
  std::string_view first = std::string_view(head).substr(0, lineEnd);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  req.method = std::string(first.substr(0, sp1));
  // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
  // position 4, "/x".
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view rest = lineEnd == std::string::npos ? std::string_view()
                                                       : std::string_view(head).substr(lineEnd + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                             std::string(Trim(line.substr(colon + 1))));
  }
  if (EqualFold(req.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t e;
      while ((e = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return std::nullopt;
      }
      size_t size = std::strtoul(buf_.substr(0, e).c_str(), nullptr, 16);
      // A chunk is its size line, the data and a closing CRLF. For "5\r\nhello\r\n", e is 1 and
      // size is 5, so 10 bytes must be present and are then erased. The last chunk, "0\r\n\r\n",
      // takes 5 and ends the body.
      while (buf_.size() < e + 2 + size + 2) {
        if (!Fill()) return std::nullopt;
      }
      req.body += buf_.substr(e + 2, size);
      buf_.erase(0, e + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (std::string cl = req.Header("Content-Length"); !cl.empty()) {
    size_t size = std::strtoul(cl.c_str(), nullptr, 10);
    while (buf_.size() < size) {
      if (!Fill()) return std::nullopt;
    }
    req.body = buf_.substr(0, size);
    buf_.erase(0, size);
  }
  return req;
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (server_.Stopping()) return false;
    SocketWait w = testsupport::WaitToSend(socket_, kPoll);
    if (w == SocketWait::Failed) return false;
    if (w == SocketWait::TimedOut) continue;
    long n = testsupport::Send(socket_, bytes.data(), bytes.size());
    if (n <= 0) return false;
    // A send may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConnection::Dribble(std::string_view bytes, std::chrono::milliseconds gap) {
  for (char c : bytes) {
    if (!Send(std::string_view(&c, 1))) return false;
    // Sleeps in steps of at most 50 ms, so even a gap of a second notices a stop soon. The gap
    // also follows the last byte.
    for (auto until = std::chrono::steady_clock::now() + gap;
         std::chrono::steady_clock::now() < until;) {
      if (server_.Stopping()) return false;
      std::this_thread::sleep_for(std::min(gap, kPoll));
    }
  }
  return true;
}

void RawConnection::Hold() {
  while (Fill()) buf_.clear();
}

void RawConnection::Ignore() {
  while (!server_.Stopping()) std::this_thread::sleep_for(kPoll);
}

void RawConnection::Reset() { testsupport::ResetOnClose(socket_); }

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  if (!listener_.Listening()) std::abort();
  // Started in the body, when all members exist, since the loop uses some declared after
  // acceptor_.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RawServer::~RawServer() {
  stop_ = true;
  // Once the acceptor has ended, no connection or thread can be added behind the steps below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (testsupport::SocketHandle s : open_) testsupport::ShutdownSocket(s);
    threads.swap(threads_);
  }
  // Joined without holding mu_, because a finishing connection thread needs it to remove its
  // socket.
  for (auto& t : threads) t.join();
}

std::string RawServer::URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

void RawServer::AcceptLoop() {
  while (!stop_) {
    testsupport::SocketHandle s = listener_.Accept(kPoll);
    if (s == testsupport::kNoSocket) continue;
    int index = accepted_++;
    std::lock_guard lock(mu_);
    open_.push_back(s);
    threads_.emplace_back([this, s, index] {
      RawConnection conn(*this, s, index);
      handler_(conn);
      {
        // The socket leaves open_ before it is closed, so the destructor can't shut down a handle
        // the system has already reused.
        std::lock_guard closing(mu_);
        std::erase(open_, s);
      }
      testsupport::CloseSocket(s);
    });
  }
}

std::string RawAnswer(std::string_view status, std::string_view contentType, std::string_view body,
                      std::string_view extraHeaders) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += contentType;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // Each extra header must bring its own CRLF, as the blank line follows directly.
  out += extraHeaders;
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace apiclient::testing
