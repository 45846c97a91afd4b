/*
 * Counts the bytes an upload reads from its source and reports progress as they pass, to the
 * caller's logger or, without one, to the log. The source's result goes back unchanged, errors
 * included.
 */
#include <mutex>

#include "adapter-sdk/apiclient/internal/upload.h"
#include "goutils/log/exported.h"

namespace apiclient {

using goutils::Result;

progressBuffer::progressBuffer(ProgressLogger onProgress, std::shared_ptr<ReadStream> source,
                               int64_t totalBytes, std::function<Clock::time_point()> clock)
    : logger(std::move(onProgress)),
      reader(std::move(source)),
      total(totalBytes),
      now(std::move(clock)) {}

Result<size_t> progressBuffer::Read(std::span<char> buf) {
  auto n = reader->Read(buf);
  const int64_t count = n ? static_cast<int64_t>(*n) : 0;

  std::lock_guard lock(mu);
  read += count;
  // A total of zero or less counts as 100%, which also avoids dividing by zero.
  const int64_t percent = total > 0 ? read * 100 / total : 100;
  const auto at = now();
  // With a total of 200 and quick reads of 30 bytes, 15% is reported while `last` is unset, 30% is
  // only 15 points on and stays silent, and 45% is reported.
  const bool report = percent - prevLogPercent >= 25 || (count > 0 && read == total) ||
                      !last || at - *last > std::chrono::seconds(30);
  if (report) {
    if (logger) {
      logger(static_cast<int>(percent), read, total);
    } else {
      goutils::log::Infof("Uploading Progress: {}%  {}/{}", percent, read, total);
    }
    last = at;
    prevLogPercent = percent;
  }
  return n;
}

std::shared_ptr<progressBuffer> newProgressReader(std::shared_ptr<ReadStream> reader,
                                                  int64_t total, ProgressLogger logger) {
  return std::make_shared<progressBuffer>(std::move(logger), std::move(reader), total);
}

}  // namespace apiclient
