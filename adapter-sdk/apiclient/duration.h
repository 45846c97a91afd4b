#pragma once
// Durations in the short notation of log lines: "1m30s", "1.5s", "500ms", "0s".

#include <chrono>
#include <string>

namespace apiclient {

/// `d` with the largest units first (h, m, s) and a decimal fraction of seconds without
/// trailing zeros; below one second in ms, µs or ns ("1.5ms"); zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace apiclient
