#pragma once
// Helpers shared by the runtime's tests: a scratch directory, file access and a scoped
// argument vector.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "adapter-sdk/sdk/sdk.h"

namespace sdk::testing {

/// A fresh directory, removed with its content at the end of the scope.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sdk-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string Path(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& Root() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Replaces the process's argument vector for the scope.
class ScopedArgs {
 public:
  explicit ScopedArgs(std::vector<std::string> args)
      : saved_(std::exchange(Args(), std::move(args))) {}
  ~ScopedArgs() { Args() = std::move(saved_); }
  ScopedArgs(const ScopedArgs&) = delete;
  ScopedArgs& operator=(const ScopedArgs&) = delete;

 private:
  std::vector<std::string> saved_;
};

}  // namespace sdk::testing
