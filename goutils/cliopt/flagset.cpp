/*
 * Fills variables supplied by the caller from a list of command-line arguments and prints the
 * matching help text. BoolVar and StringVar store the default in the target at once and register
 * the option through Define. Parse then copies the arguments and calls ParseOne until that reports
 * the end of the options or an error. ParseOne takes what it uses off the front of args_, so
 * whatever is left there is the result of Args(). Options have to be defined before Parse, because
 * an unknown name is an error.
 */
#include "goutils/cliopt/flagset.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "goutils/quote/quote.h"

namespace goutils::cliopt {

namespace {

constexpr std::string_view kHelpRequested = "flag: help requested";

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

void ExitProcess(int code) {
  // _Exit skips the flushing of stdio buffers, so buffered output would be lost without this call.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

Result<size_t> FdWriter::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked: if 4 of 10 are taken, the next round asks for 6
    // from offset 4.
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // The interrupted call wrote nothing and done is unchanged, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      return Fail(Error::Newf("write fd {}: {}", fd_, std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// Compares the whole message, so a help error that was wrapped with context no longer matches.
bool IsHelpRequest(const Error& err) { return err.Message() == kHelpRequested; }

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)),
      handling_(handling),
      output_(std::make_shared<FdWriter>(STDERR_FILENO)),
      exit_(ExitProcess) {}

void FlagSet::Init(std::string name, ErrorHandling handling) {
  name_ = std::move(name);
  handling_ = handling;
}

void FlagSet::BoolVar(bool* target, std::string name, bool value, std::string usage) {
  *target = value;
  // Which of the two pointers is set decides the kind of option for ParseOne and PrintDefaults;
  // the other stays null.
  Define(Flag{std::move(name), std::move(usage), value ? "true" : "false", target, nullptr});
}

void FlagSet::StringVar(std::string* target, std::string name, std::string value,
                        std::string usage) {
  *target = value;
  Define(Flag{std::move(name), std::move(usage), std::move(value), nullptr, target});
}

void FlagSet::Define(Flag flag) {
  if (formal_.contains(flag.name)) {
    std::string msg = name_.empty() ? fmt::format("flag redefined: {}\n", flag.name)
                                    : fmt::format("{} flag redefined: {}\n", name_, flag.name);
    Print(msg);
    std::abort();
  }
  // The key needs its own copy because the flag, name included, is moved into the map.
  std::string key = flag.name;
  formal_.emplace(std::move(key), std::move(flag));
}

void FlagSet::PrintDefaults() {
  for (const auto& [name, flag] : formal_) {
    std::string entry = "  -" + name;
    // The type word counts towards the width tested next: "  -v" has 4 characters and stays on one
    // line, while "  -o string" has 11 and its help text starts on a new line.
    if (flag.stringTarget) entry += " string";
    // A one-letter flag keeps its help text on the same line.
    if (entry.size() <= 4) {
      entry += "\t";
    } else {
      entry += "\n    \t";
    }
    for (char c : flag.usage) {
      if (c == '\n') {
        entry += "\n    \t";
      } else {
        entry += c;
      }
    }
    // Only a non-empty string or a true flag gets a default note; an empty string and false are
    // left out.
    if (flag.stringTarget && !flag.defValue.empty()) {
      entry += " (default " + Quote(flag.defValue) + ")";
    } else if (flag.boolTarget && flag.defValue == "true") {
      entry += " (default true)";
    }
    entry += "\n";
    Print(entry);
  }
}

void FlagSet::PrintUsage() {
  // A custom Usage replaces the entries as well as the header, so it has to call PrintDefaults
  // itself if it wants them.
  if (Usage) {
    Usage();
    return;
  }
  Print(name_.empty() ? std::string("Usage:\n") : fmt::format("Usage of {}:\n", name_));
  PrintDefaults();
}

Error FlagSet::Failf(std::string message) {
  Print(message + "\n");
  PrintUsage();
  return Error::New(std::move(message));
}

Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the options and is consumed
      args_.erase(args_.begin());
      return false;
    }
  }
  // "---x" leaves "-x" here and "-=x" leaves "=x"; both are refused, and the argument then stays
  // at the front of args_ because it is removed only further down.
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Failf(fmt::format("bad flag syntax: {}", s)));
  }

  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // Splits at the first "=": "out=a=b" gives the name "out" and the value "a=b". "out=" gives an
  // empty value but still sets hasValue, which keeps it apart from a missing one.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      PrintUsage();
      return Fail(Error::New(std::string(kHelpRequested)));
    }
    return Fail(Failf(fmt::format("flag provided but not defined: -{}", name)));
  }

  Flag& flag = it->second;
  if (flag.boolTarget) {
    // The next argument is not looked at: "-debug false" stores true, and "false" then ends the
    // options as the first remaining argument.
    if (!hasValue) {
      *flag.boolTarget = true;
    } else if (auto b = ParseBool(value)) {
      *flag.boolTarget = *b;
    } else {
      return Fail(
          Failf(fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name)));
    }
    return true;
  }

  // The next argument is taken whatever it looks like, so "-out -v" stores "-v" in the target of
  // out.
  if (!hasValue && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
    hasValue = true;
  }
  if (!hasValue) {
    return Fail(Failf(fmt::format("flag needs an argument: -{}", name)));
  }
  *flag.stringTarget = value;
  return true;
}

Status FlagSet::Parse(const std::vector<std::string>& arguments) {
  // Set before any work, so Parsed() is true after a failed parse too; targets stored before the
  // failure keep their new values.
  parsed_ = true;
  args_ = arguments;
  while (true) {
    Result<bool> seen = ParseOne();
    if (!seen) {
      if (handling_ == ErrorHandling::ExitOnError) exit_(IsHelpRequest(seen.error()) ? 0 : 2);
      return Fail(seen.error());
    }
    if (!*seen) return {};
  }
}

}  // namespace goutils::cliopt
