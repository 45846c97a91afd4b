#include "tools/emulator/emulator.h"

#include <chrono>
#include <thread>

#include "tools/emulator/internal/exchange.h"

namespace emulator {

using goutils::Error;
using goutils::Fail;
using goutils::Result;
using nlohmann::json;

namespace {
// Workers of the server: one per open connection, more than a run has tests in flight.
constexpr size_t kWorkers = 64;
}  // namespace

Emulator::Emulator(Options options) : options_(std::move(options)) {}

Emulator::~Emulator() { Stop(); }

Result<int> Emulator::Start(int port) {
  if (thread_.joinable()) return Fail(Error::New("the emulator is already running"));
  server_ = std::make_unique<httplib::Server>();
  // A client keeps its connection open between requests, so each test of a run holds a worker:
  // with fewer workers than tests in flight the others would wait until a keep-alive ends.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server_->set_read_timeout(30);
  server_->set_write_timeout(30);
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string& m = req.method;
    if (m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE") {
      // The request object is not const inside httplib; only the handler's view of it is.
      const_cast<httplib::Request&>(req).path = kBodyRoute;
      return httplib::Server::HandlerResponse::Unhandled;
    }
    HandleWithoutBody(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    HandleWithBody(req, res, reader);
  };
  server_->Post(kBodyRoute, withBody);
  server_->Put(kBodyRoute, withBody);
  server_->Patch(kBodyRoute, withBody);
  server_->Delete(kBodyRoute, withBody);
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content(R"({"title":"Internal Server Error","status":500,"detail":"internal emulator error"})",
                        kProblemMediaType);
      });

  int bound = 0;
  if (port == 0) {
    bound = server_->bind_to_any_port("127.0.0.1");
    if (bound <= 0) return Fail(Error::New("cannot listen on any port of 127.0.0.1"));
  } else {
    if (!server_->bind_to_port("127.0.0.1", port)) {
      return Fail(Error::Newf("cannot listen on 127.0.0.1:{}", port));
    }
    bound = port;
  }
  port_ = bound;
  // The socket already listens: clients may connect before the loop runs.
  loopEnded_ = false;
  thread_ = std::thread([this, server = server_.get()] {
    server->listen_after_bind();
    loopEnded_ = true;
  });
  return bound;
}

void Emulator::Stop() {
  if (!thread_.joinable()) return;
  // The server ignores a stop that comes before its loop has started, and would then run for
  // ever: wait for the loop first (or for its end, when it could not start).
  while (!server_->is_running() && !loopEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  thread_.join();
}

void Emulator::HandleWithoutBody(const httplib::Request& req, httplib::Response& res) {
  Exchange x(req, res);
  try {
    if (req.method == "GET" && x.path == kReceivedPath) {
      DumpReceived(x);
      return;
    }
    x.entry["method"] = req.method;
    x.entry["path"] = Clip(x.query.empty() ? x.path : x.path + "?" + RedactQuery(x.query));
    x.entry["headers"] = RecordHeaders(req);
    if (req.method == "GET" && x.path == kTestsPath) {
      GetTest(x);
    } else {
      x.NotServed();
    }
  } catch (const std::exception& e) {
    x.Problem(500, fmt::format("internal emulator error: {}", e.what()));
  }
  Finish(x);
}

void Emulator::HandleWithBody(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
  Exchange x(req, res);
  try {
    x.entry["method"] = req.method;
    x.entry["path"] = Clip(x.query.empty() ? x.path : x.path + "?" + RedactQuery(x.query));
    x.entry["headers"] = RecordHeaders(req);

    const std::string& m = req.method;
    std::string_view path = x.path;
    if (m == "POST" && path == kArtifactsPath) {
      RegisterArtifact(x, reader);
    } else if (m == "PATCH" && OneSegmentAfter(path, kTestPrefix)) {
      SendAction(x, std::string(path.substr(kTestPrefix.size())), reader);
    } else if (m == "PUT" && OneSegmentAfter(path, kStoragePrefix)) {
      Upload(x, std::string(path.substr(kStoragePrefix.size())), reader);
    } else {
      // Read what was sent so that the connection stays usable for the next request.
      Drain(req, reader);
      x.NotServed();
    }
  } catch (const std::exception& e) {
    x.Problem(500, fmt::format("internal emulator error: {}", e.what()));
  }
  Finish(x);
}

}  // namespace emulator
