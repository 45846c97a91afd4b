/*
 * Gives a test a private folder and plain whole-file access. The TempDir constructor settles on an
 * unused name and creates the folder, Path and Write resolve names against it, and the destructor
 * restores permissions before it deletes the tree. A folder or file that cannot be written is
 * reported as a GoogleTest failure, so callers get no error value to check.
 */
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate =
        base / (std::string(prefix) + "-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    // create_directory returns false when the name already exists, so a folder left by another
    // process is not adopted and the loop tries a new name.
    if (fs::create_directory(candidate, ec)) {
      root_ = std::move(candidate);
      return;
    }
  }
  ADD_FAILURE() << "cannot make a temporary folder under " << base << ": " << ec.message();
}

TempDir::~TempDir() {
  // root_ stays empty when the constructor ran out of attempts, and then there is nothing to
  // delete.
  if (root_.empty()) return;
  std::error_code ec;
  // A test may leave a folder without write permission behind.
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // The permissions are added before the iterator steps into the folder, which it could not list
    // otherwise. Links are left out because fs::permissions follows them and would change a target
    // outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(root_, ec);
}

std::string TempDir::Path(std::string_view name) const { return (root_ / name).string(); }

std::string TempDir::Write(std::string_view name, std::string_view content) const {
  const fs::path p = root_ / name;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  WriteFile(p, content);
  return p.string();
}

fs::path FromUTF8(std::string_view utf8) {
  // The char8_t string makes fs::path read the bytes as UTF-8 on each platform.
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string ToUTF8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a late write error is in the stream's state before the check
  // below.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace testsupport
