/*
 * Filters JSON log text line by line into its messages.
 */
#include "testsupport/log_lines.h"

#include <sstream>

#include <nlohmann/json.hpp>

namespace testsupport {

std::vector<std::string> Messages(const std::string& out, const std::string& level) {
  std::vector<std::string> msgs;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Exceptions are off: a malformed line parses to a discarded value, which is_object() rejects.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("level", "") == level) msgs.push_back(j.value("msg", ""));
  }
  return msgs;
}

}  // namespace testsupport
