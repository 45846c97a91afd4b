// qtm-emulator: serves the local test manager emulator until SIGINT or SIGTERM (on Windows a
// console control event).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "goutils/quote/quote.h"
#include "tools/emulator/emulator.h"
#include "tools/emulator/stop.h"

namespace {

constexpr const char* kUsage = R"(usage: qtm-emulator [options]

Serves a local stand-in for the Quendra test manager service and the storage
behind its signed URLs on 127.0.0.1.

  --scenario FILE   JSON scenario that scripts the answers (default: every test
                    id waits for capture and everything is accepted)
  --port N          port to listen on (default 0: any free port)
  --port-file FILE  write the port there once listening
  --store-dir DIR   stream uploads to files named by artifact id in DIR
                    (default: keep them in memory)
  --record FILE     write the record of received requests there after every
                    request
  --quiet           no line per request on the standard error stream
  --help            show this text
)";

// Holds the options as typed, before they are checked against the file system. An empty string
// means that the option was not given.
struct CommandLine {
  std::string scenario;
  int port = 0;
  std::string portFile;
  std::string storeDir;
  std::string record;
  bool quiet = false;
};

// Returns 2 so that main can pass it on as the exit code; failures after the parsing exit with 1
// instead.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "qtm-emulator: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

std::optional<int> ParsePort(std::string_view s) {
  // Five digits at most keep `v` at or below 99999, so the sum below can't overflow. "70000" gets
  // through the loop and fails the range test after it; a sign fails as a non-digit.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

// Writes a neighbour file and renames it over the target, so a process polling for the file finds
// the whole text and never half of it. The neighbour lies in the same directory because a rename
// can't cross file systems.
bool WriteAtomically(const std::filesystem::path& path, const std::string& text) {
  auto tmp = path;
  tmp += ".tmp";
  {
    // The block closes the stream before the rename, which Windows may refuse for an open file.
    // The explicit flush brings a write error to light while it can still be reported.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inlineValue;
    // Splits at the first "=", so "--port=80" gives "--port" and "80", and a value may itself
    // contain "=".
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg.resize(eq);
    }
    // Without an inline value this consumes the next argument by advancing `i`, so it must be
    // called only once per option, and only for options that take a value.
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      if (i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--quiet") {
      cl.quiet = true;
    } else if (arg == "--scenario" || arg == "--port" || arg == "--port-file" ||
               arg == "--store-dir" || arg == "--record") {
      auto v = value();
      if (!v) return Usage(fmt::format("{} needs a value", arg));
      if (arg == "--scenario") cl.scenario = *v;
      if (arg == "--port-file") cl.portFile = *v;
      if (arg == "--store-dir") cl.storeDir = *v;
      if (arg == "--record") cl.record = *v;
      if (arg == "--port") {
        auto port = ParsePort(*v);
        if (!port) return Usage(fmt::format("--port must be a number from 0 to 65535"));
        cl.port = *port;
      }
    } else {
      return Usage(fmt::format("unknown argument {}", goutils::Quote(arg)));
    }
  }

  emulator::Options options;
  if (!cl.scenario.empty()) {
    auto scenario = emulator::LoadScenario(cl.scenario);
    if (!scenario) {
      std::fprintf(stderr, "qtm-emulator: %s\n", scenario.error().Message().c_str());
      return 1;
    }
    options.scenario = std::move(*scenario);
  }
  if (!cl.storeDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(cl.storeDir, ec);
    if (ec) {
      std::fprintf(stderr, "qtm-emulator: cannot create the store directory %s: %s\n",
                   goutils::Quote(cl.storeDir).c_str(), ec.message().c_str());
      return 1;
    }
    options.storeDir = cl.storeDir;
  }
  options.recordFile = cl.record;
  // `quiet` is captured by value, so the callback doesn't depend on the life of `cl`.
  options.log = [quiet = cl.quiet](const std::string& line) {
    if (!quiet) std::fprintf(stderr, "qtm-emulator: %s\n", line.c_str());
  };

  // Comes before the start and the announcement of the port, so a client that ends the process as
  // soon as it sees the port finds the handling in place.
  emulator::CatchStopRequests();

  emulator::Emulator server(std::move(options));
  auto port = server.Start(cl.port);
  if (!port) {
    std::fprintf(stderr, "qtm-emulator: %s\n", port.error().Message().c_str());
    return 1;
  }
  // The port is known only after Start, as a requested 0 means any free one. The server already
  // runs here, so a failed write has to stop it before the exit.
  if (!cl.portFile.empty() && !WriteAtomically(cl.portFile, fmt::format("{}\n", *port))) {
    std::fprintf(stderr, "qtm-emulator: cannot write the port file %s\n",
                 goutils::Quote(cl.portFile).c_str());
    server.Stop();
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", *port);
  // Output to a pipe is buffered; without the flush a parent process would wait for this line
  // while main blocks below.
  std::fflush(stdout);

  emulator::WaitForStopRequest();
  server.Stop();
  std::fprintf(stderr, "qtm-emulator: stopped\n");
  return 0;
}
