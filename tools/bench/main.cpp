// qa-bench: the pieces scripts/bench.sh times on their own, beside their references.
//
//   qa-bench md5 FILE                 the artifact digest alone (as `openssl dgst -md5`)
//   qa-bench put URL FILE             the artifact PUT alone (as `curl -T FILE URL`)
//   qa-bench sink [--port-file F]     an HTTP/1.1 server on 127.0.0.1 that answers every request
//                                     200 and throws the request body away
//
// Built with the program but not installed: a tool of the benchmark only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "adapter-sdk/apiclient/upload.h"
#include "quendra-artifacts-uploader/workflow.h"

namespace {

int usage() {
  std::fputs("usage: qa-bench md5 FILE | put URL FILE | sink [--port-file FILE]\n", stderr);
  return 2;
}

// Prints the raw digest as base64, so the 16 bytes of an MD5 digest come out as 24 characters, not
// as 32 hex digits.
int runMD5(const std::string& path) {
  auto digest = uploader::md5Hash(path);
  if (!digest) {
    std::fprintf(stderr, "qa-bench: %s\n", digest.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", uploader::base64Encode(digest->md5.data(), digest->md5.size()).c_str());
  return 0;
}

int runPut(const std::string& url, const std::string& path) {
  auto up = apiclient::NewFileUploader(url, path);
  // With no retries a run times a single attempt, and the empty logger keeps progress output out
  // of the measurement.
  up->SetRetryCount(0).SetProgressLogger([](int, int64_t, int64_t) {});
  auto resp = up->Upload();
  if (!resp) {
    std::fprintf(stderr, "qa-bench: %s\n", resp.error().Message().c_str());
    return 1;
  }
  // An upload can succeed without a response object; nothing is printed then and the exit code is
  // still 0.
  if (*resp) {
    std::printf("%d HTTP version %d\n", (*resp)->statusCode, (*resp)->httpVersion);
    (*resp)->Close();
  }
  return 0;
}

// Sends all of `data`, or returns false on the first error. send may take only a part, so the view
// is moved past what was accepted and the rest is tried again. MSG_NOSIGNAL turns a closed peer
// into an error return, where SIGPIPE would end the whole server.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The value of header `name` (lower case) in the header block, or empty.
std::string headerValue(const std::string& head, std::string_view name) {
  // The values are lowered along with the names, so "Expect: 100-Continue" also equals the
  // lower-case text that serveConnection compares with.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The leading line break ties the match to the start of a line: "content-length" is not found
  // inside "x-content-length". The request line comes first, so even the first header has a break
  // before it.
  std::string key = "\r\n" + std::string(name) + ":";
  size_t at = lower.find(key);
  if (at == std::string::npos) return {};
  size_t start = at + key.size();
  size_t end = lower.find("\r\n", start);
  std::string value = lower.substr(start, end - start);
  value.erase(0, value.find_first_not_of(" \t"));
  return value;
}

// One connection: requests in turn, each body read into a scratch buffer and dropped.
void serveConnection(int fd) {
  std::vector<char> buf(1 << 20);
  // Bytes received but not yet used. They can hold the start of a body or of the next request, so
  // they outlive one turn of the loop.
  std::string pending;
  for (;;) {
    size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      // Zero means that the peer closed the connection. The size limit stops a client that never
      // ends its header block from growing `pending` without bound.
      if (n <= 0 || pending.size() > (1 << 16)) return (void)::close(fd);
      pending.append(buf.data(), static_cast<size_t>(n));
    }
    // Two of the four end bytes stay in `head`, so that the last header also ends with the line
    // break headerValue looks for. All four leave `pending`.
    std::string head = pending.substr(0, headEnd + 2);
    pending.erase(0, headEnd + 4);
    long long remaining = 0;
    if (std::string cl = headerValue(head, "content-length"); !cl.empty()) remaining = std::stoll(cl);
    // A client that sent this header may hold its body back until it gets the interim answer, so
    // it must go out before the body is read.
    if (headerValue(head, "expect") == "100-continue" &&
        !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return (void)::close(fd);
    }
    // Part of the body may have arrived with the headers. With a length of 10 and 4 bytes pending,
    // 4 are dropped and 6 remain to be read; with 15 pending, 10 are dropped and 5 stay for the
    // next request.
    long long buffered = std::min<long long>(remaining, static_cast<long long>(pending.size()));
    pending.erase(0, static_cast<size_t>(buffered));
    remaining -= buffered;
    while (remaining > 0) {
      // Asking for no more than `remaining` keeps the next request's bytes out of the scratch
      // buffer, where they would be lost.
      ssize_t n = ::recv(fd, buf.data(), std::min<long long>(remaining, buf.size()), 0);
      if (n <= 0) return (void)::close(fd);
      remaining -= n;
    }
    if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) return (void)::close(fd);
  }
}

int runSink(const std::string& portFile) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port is left at zero, so the system picks a free one, and getsockname below writes it back
  // into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("qa-bench sink");
    return 1;
  }
  const int port = ntohs(addr.sin_port);
  // The file is written after listen has succeeded, so a script that reads the port from it can
  // connect at once.
  if (!portFile.empty()) std::ofstream(portFile) << port << "\n";
  std::printf("listening on http://127.0.0.1:%d\n", port);
  // Standard output is buffered when it goes to a pipe or file, and this process does not return
  // from the loop below to flush it.
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The thread takes over fd and closes it when the connection ends. Nothing joins it, so a slow
    // client does not hold up the next accept.
    std::thread(serveConnection, fd).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] == "md5" && args.size() == 2) return runMD5(args[1]);
  if (args[0] == "sink") {
    if (args.size() == 1) return runSink("");
    if (args.size() == 3 && args[1] == "--port-file") return runSink(args[2]);
    return usage();
  }
  if (args[0] == "put" && args.size() == 3) {
    // libcurl's global state must be set up before the first transfer. runPut's uploader and
    // response are locals, so they are gone before the cleanup.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int rc = runPut(args[1], args[2]);
    curl_global_cleanup();
    return rc;
  }
  return usage();
}
