#pragma once
// A local stand-in for the Quendra test manager service and the storage behind its signed URLs.
//
// The emulator answers what a scenario scripts, checks every request against what the platform
// accepts (path, media types, access headers, body shape) and records what it received. It runs
// an HTTP server on 127.0.0.1 on a thread of its own, so a test can drive it in-process and the
// `qtm-emulator` program can serve it to the real uploader.
//
// Endpoints:
//   GET   /api/test-manager/tests?id=<test id>          the test's state
//   POST  /api/test-manager/tests/artifacts             register an artifact, get a signed URL
//   PATCH /api/test-manager/tests/<encoded test id>     send an action ("resume" or "failed")
//   PUT   /storage/<artifact id>?<signed query>         upload the artifact's bytes
//   GET   /_emulator/received                           the record as JSON

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "goutils/errors/errors.h"
#include "tools/emulator/scenario.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace emulator {

struct Options {
  Scenario scenario = Scenario::AcceptAll();
  /// Uploaded bytes are streamed to files named by artifact id here; kept in memory when empty.
  std::filesystem::path storeDir;
  /// In memory, an upload keeps at most this many bytes (it is still counted and hashed whole).
  uint64_t memoryLimit = 64u << 20;
  /// Written with the whole record after every request (a temporary file, then renamed).
  std::filesystem::path recordFile;
  /// Told one line per request ("PUT /storage/a1?X-Signature=REDACTED -> 200") and about
  /// failures to write the record file; never given a token or a signature.
  std::function<void(const std::string&)> log;
};

class Emulator {
 public:
  explicit Emulator(Options options);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  /// Listens on 127.0.0.1:`port` (0 picks a free port) and serves on a thread of its own.
  /// Returns the port; fails when the port cannot be bound or the emulator already runs.
  goutils::Result<int> Start(int port = 0);
  /// Stops serving and waits for the server thread. Safe to call more than once.
  void Stop();
  int Port() const { return port_; }

  /// The requests received so far, in the order they were answered; each entry is the JSON
  /// object documented in README.md (tokens and signatures are REDACTED).
  std::vector<nlohmann::json> Received() const;
  /// {"received": [...]} as indented JSON text.
  std::string ReceivedJSON() const;
  /// The bytes of an artifact's last accepted upload when kept in memory.
  std::optional<std::string> StoredContent(const std::string& artifactId) const;

 private:
  struct Artifact {
    std::string testId;  // empty when the registration belongs to no scripted test
    std::string fileHash;
    int64_t fileSize = 0;
    std::string signedQuery;
    const TestScript* script = nullptr;
    size_t attempts = 0;
    bool uploaded = false;
    std::optional<std::string> content;
  };
  struct TestRun {
    size_t reads = 0;
    size_t stateAnswers = 0;
    size_t artifactAnswers = 0;
    size_t actionAnswers = 0;
  };
  struct Exchange;

  void HandleWithoutBody(const httplib::Request& req, httplib::Response& res);
  void HandleWithBody(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader);
  void GetTest(Exchange& x);
  void RegisterArtifact(Exchange& x, const httplib::ContentReader& reader);
  void SendAction(Exchange& x, const std::string& encodedId, const httplib::ContentReader& reader);
  void Upload(Exchange& x, const std::string& encodedId, const httplib::ContentReader& reader);
  void DumpReceived(Exchange& x);

  const TestScript* FindScript(const std::string& testId) const;
  std::string RequiredToken(const TestScript* script) const;
  bool CheckAccess(Exchange& x, const TestScript* script);
  bool CheckMediaTypes(Exchange& x, const char* mediaType);
  bool ReadJSONBody(Exchange& x, const httplib::ContentReader& reader, nlohmann::json& body);
  void Finish(Exchange& x);
  void WriteRecordFile();

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> loopEnded_{false};
  std::atomic<int> port_{0};

  mutable std::mutex mu_;  // guards everything below
  std::vector<nlohmann::json> received_;
  std::map<std::string, TestRun> runs_;
  std::map<std::string, Artifact> artifacts_;
  uint64_t nextArtifact_ = 1;
  uint64_t dropped_ = 0;

  std::mutex recordFileMu_;
};

}  // namespace emulator
