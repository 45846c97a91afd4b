// Micro-benchmarks of the program's steady costs: the state file, the JSON codec, the
// progress reader and the log formatters. Built with the program, not run by the test suite:
//   build/bin/qa-microbench [--benchmark_filter=REGEX]

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "adapter-sdk/apiclient/internal/upload.h"
#include "adapter-sdk/sdk/sdk.h"
#include "adapter-sdk/sdk/state.h"
#include "goutils/jsoncodec/jsoncodec.h"
#include "goutils/log/formatter.h"
#include "quendra-artifacts-uploader/state.h"

namespace {

using StateFile = sdk::stateFile<uploader::State>;

// A state of `tests` sast tests, each with an id and an artifact path.
StateFile StateWithTests(int tests) {
  StateFile file;
  file.Data = std::make_shared<uploader::State>();
  auto& q = file.Data->Quendra;
  q.ServerURL = "https://quendra.example.com";
  q.AccessToken = "token";
  auto sast = std::make_shared<uploader::assessmentData>();
  for (int i = 0; i < tests; ++i) {
    auto scan = std::make_shared<uploader::assessmentScan>();
    scan->ID = "4f1c0d2e-" + std::to_string(100000 + i);
    scan->Artifacts.Path = "/ci/out/capture-" + std::to_string(i) + ".zip";
    sast->Tests["scan" + std::to_string(i)] = scan;
  }
  q.Test["sast"] = sast;
  file.Stages = {"upload"};
  return file;
}

// The state file lives in a folder of its own for the run; its path is the last argument.
class StateFileDir {
 public:
  StateFileDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "microbench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    const std::string path = (dir_ / "state.json").string();
    const char* argv[] = {"qa-microbench", path.c_str()};
    sdk::SetArgs(2, argv);
  }
  ~StateFileDir() { std::filesystem::remove_all(dir_); }

 private:
  std::filesystem::path dir_;
};

void BM_StateSave1000Tests(benchmark::State& st) {
  StateFileDir dir;
  const StateFile file = StateWithTests(1000);
  for (auto _ : st) {
    if (!sdk::Save(file)) st.SkipWithError("save failed");
  }
}
BENCHMARK(BM_StateSave1000Tests)->Unit(benchmark::kMillisecond);

void BM_StateLoad1000Tests(benchmark::State& st) {
  StateFileDir dir;
  if (!sdk::Save(StateWithTests(1000))) return st.SkipWithError("save failed");
  for (auto _ : st) {
    StateFile file;
    if (!sdk::Load(file)) st.SkipWithError("load failed");
    benchmark::DoNotOptimize(file);
  }
}
BENCHMARK(BM_StateLoad1000Tests)->Unit(benchmark::kMillisecond);

void BM_JSONDecodeState1000Tests(benchmark::State& st) {
  auto text = goutils::jsoncodec::Encode(StateWithTests(1000), {.indent = true});
  if (!text) return st.SkipWithError("encode failed");
  for (auto _ : st) {
    StateFile file;
    if (!goutils::jsoncodec::Decode(*text, file)) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(file);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text->size()));
}
BENCHMARK(BM_JSONDecodeState1000Tests)->Unit(benchmark::kMicrosecond);

// An endless source of zeros, so that only the progress reader's own work is timed.
class Zeros final : public apiclient::ReadStream {
 public:
  goutils::Result<size_t> Read(std::span<char> buf) override { return buf.size(); }
};

void BM_ProgressReaderRead(benchmark::State& st) {
  const size_t readSize = static_cast<size_t>(st.range(0));
  auto reader = apiclient::newProgressReader(std::make_shared<Zeros>(), int64_t{1} << 60,
                                             [](int, int64_t, int64_t) {});
  std::string buf(readSize, '\0');
  // The source copies nothing, so the time is the reader's own cost per read.
  for (auto _ : st) benchmark::DoNotOptimize(reader->Read(buf));
}
BENCHMARK(BM_ProgressReaderRead)->Arg(16 << 10)->Arg(64 << 10);

goutils::log::LogEntry ProgressEntry() {
  goutils::log::LogEntry entry;
  entry.data["name"] = "Quendra Artifacts Uploader";
  entry.time = std::chrono::system_clock::now();
  entry.level = goutils::log::InfoLevel;
  entry.message = "Uploading Progress of \"SAST\" artifact:  50%  536870912/1073741824";
  return entry;
}

void BM_ConsoleFormatter(benchmark::State& st) {
  goutils::log::ConsoleFormatter formatter;
  const auto entry = ProgressEntry();
  for (auto _ : st) benchmark::DoNotOptimize(formatter.Format(entry));
}
BENCHMARK(BM_ConsoleFormatter);

void BM_JSONFormatter(benchmark::State& st) {
  goutils::log::JSONFormatter formatter;
  const auto entry = ProgressEntry();
  for (auto _ : st) benchmark::DoNotOptimize(formatter.Format(entry));
}
BENCHMARK(BM_JSONFormatter);

}  // namespace

BENCHMARK_MAIN();
