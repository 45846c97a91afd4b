#include "adapter-sdk/sdk/sdk.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "goutils/jsoncodec/jsoncodec.h"
#include "goutils/quote/quote.h"

namespace sdk {

using goutils::Error;
using goutils::Fail;
using goutils::Result;
using goutils::Status;

namespace {

class fileDescriptor {
 public:
  explicit fileDescriptor(int fd) : fd_(fd) {}
  ~fileDescriptor() {
    if (fd_ >= 0) ::close(fd_);  // a failure to close is not reported
  }
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<std::string> readWholeFile(const std::string& path) {
  fileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(goutils::PathError("open", path, errno));
  std::string content;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(goutils::PathError("read", path, errno));
    }
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

Status writeWholeFile(const std::string& path, std::string_view text) {
  fileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return Fail(goutils::PathError("open", path, errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(goutils::PathError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::vector<std::string>& Args() {
  static std::vector<std::string> args;
  return args;
}

void SetArgs(int argc, const char* const* argv) { Args().assign(argv, argv + argc); }

std::string stateFilePath() { return Args().empty() ? std::string() : Args().back(); }

std::string GetCommandName() {
  if (Args().empty()) return "";
  const std::string& path = Args().front();
  size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

Status Load(goutils::reflect::Ref target) {
  const std::string path = stateFilePath();
  auto fail = [&](const Error& cause) {
    return Fail(cause.Wrap(fmt::format(
        "An input json file was expected as the last argument of the adapter command, but "
        "failed to read file {}",
        goutils::Quote(path))));
  };
  Result<std::string> content = readWholeFile(path);
  if (!content) return fail(content.error());
  if (Status st = goutils::jsoncodec::Decode(*content, target); !st) return fail(st.error());
  return {};
}

Status Save(const goutils::reflect::TypeDesc& type, const void* record) {
  Result<std::string> text = goutils::jsoncodec::Encode(type, record, {.indent = true});
  if (!text) return Fail(text.error());
  text->push_back('\n');
  return writeWholeFile(stateFilePath(), *text);
}

}  // namespace sdk
