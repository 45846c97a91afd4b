#pragma once
// A temporary folder for one test's files, and whole-file reads and writes.

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

/// A fresh folder under the system's temporary directory, removed with its content at the end
/// of the scope. A folder that cannot be made fails the running test.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qa-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  /// The path of `name` inside the folder.
  std::string Path(std::string_view name) const;
  /// Writes `content` to `name` inside the folder (making its parent folders); the full path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path root_;
};

/// The path that UTF-8 text names, and a path as UTF-8 text: what the program reads from a state
/// file or its command line. (A std::string path is in the system's code page on Windows.)
std::filesystem::path FromUTF8(std::string_view utf8);
std::string ToUTF8(const std::filesystem::path& path);

/// The whole content of the file at `path`; "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
/// Replaces the file at `path` with `content`; fails the running test when it cannot.
void WriteFile(const std::filesystem::path& path, std::string_view content);

}  // namespace testsupport
