/*
 * Keeps the record of handled requests in memory and mirrors it to a file. Finish ends an
 * exchange: it settles the status, moves the entry into received_, then logs and has
 * WriteRecordFile save the whole record through ReceivedJSON. mu_ guards the shared data, and
 * recordFileMu_ puts the file writes in order.
 */
#include <filesystem>
#include <fstream>
#include <system_error>

#include "tools/emulator/internal/exchange.h"

#include "goutils/quote/quote.h"

namespace emulator {

using nlohmann::json;

std::vector<json> Emulator::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::string Emulator::ReceivedJSON() const {
  json all;
  {
    std::lock_guard lock(mu_);
    all["received"] = received_;
    if (dropped_ > 0) all["dropped"] = dropped_;  // requests past the record's limit
  }
  return Dump(all, 2);
}

std::optional<std::string> Emulator::StoredContent(const std::string& artifactId) const {
  std::lock_guard lock(mu_);
  auto it = artifacts_.find(artifactId);
  if (it == artifacts_.end()) return std::nullopt;
  return it->second.content;
}

void Emulator::DumpReceived(Exchange& x) {
  x.res.status = 200;
  x.res.set_content(ReceivedJSON(), "application/json");
}

void Emulator::Finish(Exchange& x) {
  // httplib starts a response with the status -1, so a negative value means that nobody set one.
  if (x.res.status < 0) x.res.status = 500;
  x.entry["status"] = x.res.status;
  std::string line;
  try {
    line = fmt::format("{} {} -> {}", x.entry.value("method", ""), x.entry.value("path", ""),
                       x.res.status);
  } catch (const std::exception&) {
    line = "(request) -> " + std::to_string(x.res.status);
  }
  {
    std::lock_guard lock(mu_);
    if (received_.size() >= kRecordLimit) {
      ++dropped_;
      return;
    }
    x.entry["seq"] = received_.size() + 1;
    received_.push_back(std::move(x.entry));
  }
  if (options_.log) options_.log(line);
  // Runs after the block above has released mu_, because ReceivedJSON locks it again and would
  // deadlock on the same thread.
  WriteRecordFile();
}

void Emulator::WriteRecordFile() {
  if (options_.recordFile.empty()) return;
  // Taken before the snapshot, so an older record can't replace a newer one and two threads never
  // share the .tmp file.
  std::lock_guard lock(recordFileMu_);
  const std::string text = ReceivedJSON() + "\n";
  auto tmp = options_.recordFile;
  tmp += ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  std::error_code ec;
  if (out) std::filesystem::rename(tmp, options_.recordFile, ec);
  if ((!out || ec) && options_.log) {
    options_.log(fmt::format("cannot write the record file {}",
                             goutils::Quote(options_.recordFile.string())));
  }
}

}  // namespace emulator
