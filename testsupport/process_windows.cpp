// The Windows side of the program runner: CreateProcessW with a quoted UTF-16 command line, a
// UTF-16 environment block and inherited file handles for the output.

#include <windows.h>

#include <csignal>

#include "goutils/wide/wide.h"
#include "testsupport/internal/process.h"

namespace testsupport::internal {

using goutils::Error;
using goutils::Fail;
using goutils::wide::Narrow;
using goutils::wide::Widen;

struct Child {
  HANDLE process = nullptr;
  DWORD id = 0;
  std::optional<ExitStatus> ended;
};

namespace {

// One argument as the C runtime's parser reads it back: quotes around anything with a space, a
// tab or a quote; a quote and the backslashes before it escaped.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

HANDLE openInheritable(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(Widen(path).c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string lastErrorText() {
  const DWORD code = ::GetLastError();
  wchar_t* text = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason = n > 0 ? Narrow(std::wstring_view(text, n)) : "Windows error " + std::to_string(code);
  if (text != nullptr) ::LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) {
    reason.pop_back();
  }
  return reason;
}

// The writing end of a pipe (inheritable) whose reading end is closed already.
HANDLE pipeWithoutReader() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  if (!::CreatePipe(&reader, &writer, &sa, 0)) return INVALID_HANDLE_VALUE;
  ::CloseHandle(reader);
  return writer;
}

ExitStatus exitStatusOf(HANDLE process) {
  DWORD code = 0;
  ExitStatus s;
  if (::GetExitCodeProcess(process, &code)) s.exitCode = static_cast<int>(code);
  return s;
}

}  // namespace

goutils::Result<ChildPtr> Spawn(const std::string& path, const std::vector<std::string>& argv,
                                const std::vector<std::string>& env, const std::string& outPath,
                                const std::string& errPath, bool stdoutReaderGone) {
  std::wstring commandLine;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) commandLine += L' ';
    appendQuoted(commandLine, Widen(argv[i]));
  }
  std::wstring block;
  for (const auto& entry : env) {
    block += Widen(entry);
    block += L'\0';
  }
  block += L'\0';

  HANDLE in = openInheritable("NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = stdoutReaderGone ? pipeWithoutReader()
                                 : openInheritable(outPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = openInheritable(errPath, GENERIC_WRITE, CREATE_ALWAYS);
  auto closeAll = [&] {
    for (HANDLE h : {in, out, err}) {
      if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
  };
  ChildPtr child(new Child);
  child->ended = ExitStatus{};  // until it has started, nothing to end
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    std::string reason = lastErrorText();
    closeAll();
    return Fail(Error::Newf("cannot start {}: output files: {}", path, reason));
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  // A program named without its extension is found as Windows finds one on the command line.
  std::wstring program = Widen(path);
  if (::GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES &&
      ::GetFileAttributesW((program + L".exe").c_str()) != INVALID_FILE_ATTRIBUTES) {
    program += L".exe";
  }
  // A process group of its own, so that a console break reaches the child and not the test.
  BOOL ok = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, block.data(),
                             nullptr, &si, &pi);
  std::string reason = ok ? std::string() : lastErrorText();
  closeAll();
  if (!ok) return Fail(Error::Newf("cannot start {}: {}", path, reason));
  ::CloseHandle(pi.hThread);
  child->process = pi.hProcess;
  child->id = pi.dwProcessId;
  child->ended.reset();
  return child;
}

std::optional<ExitStatus> Poll(Child& child) {
  if (child.ended || child.process == nullptr) return child.ended;
  if (::WaitForSingleObject(child.process, 0) == WAIT_OBJECT_0) {
    child.ended = exitStatusOf(child.process);
  }
  return child.ended;
}

// Windows has no signals between processes; an interrupt or a termination request reaches a
// console program as a console break event.
goutils::Status SendSignal(Child& child, int signo) {
  if (child.ended || child.process == nullptr) {
    return Fail(Error::New("the program has already ended"));
  }
  if (signo != SIGINT && signo != SIGTERM) {
    return Fail(Error::Newf("signal {} has no Windows form", signo));
  }
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child.id)) {
    return Fail(Error::Newf("console break to {}: {}", child.id, lastErrorText()));
  }
  return {};
}

ExitStatus Kill(Child& child) {
  if (child.ended) return *child.ended;
  if (child.process == nullptr) return ExitStatus{};
  ::TerminateProcess(child.process, 1);
  ::WaitForSingleObject(child.process, INFINITE);
  child.ended = ExitStatus{};  // ended from outside, as a kill on POSIX
  return *child.ended;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
    // Entries such as "=C:=C:\x" hold the current folder of each drive; they are kept.
    out.push_back(Narrow(e));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

void ChildDeleter::operator()(Child* child) const {
  Kill(*child);
  if (child->process != nullptr) ::CloseHandle(child->process);
  delete child;
}

}  // namespace testsupport::internal

// ---- platform.h

#include <fcntl.h>
#include <io.h>
#include <psapi.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "testsupport/platform.h"

namespace testsupport {

using goutils::wide::Narrow;
using goutils::wide::Widen;

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable for the C runtime, as does the missing one.
  ::_wputenv_s(Widen(name).c_str(), value ? Widen(*value).c_str() : L"");
  if (name == "TZ") ::_tzset();
}

std::optional<std::string> GetEnv(const std::string& name) {
  const wchar_t* v = ::_wgetenv(Widen(name).c_str());
  return v == nullptr ? std::nullopt : std::optional<std::string>(Narrow(v));
}

namespace {
std::string reasonOf(DWORD code) {
  ::SetLastError(code);
  return internal::lastErrorText();
}
}  // namespace

std::string NoSuchFile() { return reasonOf(ERROR_FILE_NOT_FOUND); }
std::string NoSuchFolder() { return reasonOf(ERROR_PATH_NOT_FOUND); }
std::string IsADirectory() { return reasonOf(ERROR_ACCESS_DENIED); }
std::string AccessDenied() { return reasonOf(ERROR_ACCESS_DENIED); }

bool SetReadOnly(const std::string& path, bool readOnly) {
  const std::wstring wide = Widen(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  const DWORD want = readOnly ? (attributes | FILE_ATTRIBUTE_READONLY)
                              : (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  return ::SetFileAttributesW(wide.c_str(), want) != 0;
}

bool RunsAsRoot() { return false; }

bool MountTmpfs(const std::string&, const std::string&) {
  errno = ENOSYS;
  return false;
}
void Unmount(const std::string&) {}

double PeakResidentMiB() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<double>(counters.PeakWorkingSetSize) / (1024.0 * 1024.0);
}

bool MakePipe(int fds[2]) { return ::_pipe(fds, 1 << 16, _O_BINARY) == 0; }

bool MakeFifo(const std::string&) {
  errno = ENOSYS;
  return false;
}

}  // namespace testsupport
