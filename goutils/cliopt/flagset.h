#pragma once
// A small command-line option parser with help texts and a replaceable output.
//
// Syntax: an option is written with one or two leading dashes (-debug and --debug are the
// same). A string option takes its value from the next argument or after "="; a flag takes no
// separate value but accepts one after "=": 1 t T TRUE true True 0 f F FALSE false False.
// Parsing stops at the first argument that doesn't begin with a dash, at a lone "-", or after
// "--" (which is consumed). -h, -help, --h and --help print the usage unless an option of
// that name is defined.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/errors/errors.h"

namespace goutils::cliopt {

/// A byte sink. Returns the number of bytes taken or an error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

/// Writes to a file descriptor (2 for the standard error stream), retrying short writes.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view bytes) override;

 private:
  int fd_;
};

enum class ErrorHandling {
  ContinueOnError,  // Parse returns the error
  ExitOnError,      // Parse ends the process: 0 after a help request, 2 for any other error
};

class FlagSet {
 public:
  explicit FlagSet(std::string name = "", ErrorHandling handling = ErrorHandling::ContinueOnError);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  /// Sets the name shown in the usage header and the error handling.
  void Init(std::string name, ErrorHandling handling);

  /// Defines a flag that stores into `*target`, which must outlive every Parse call.
  /// Defining a name twice is a programming error and aborts the process.
  void BoolVar(bool* target, std::string name, bool value, std::string usage);
  /// Defines a string option that stores into `*target`, which must outlive every Parse call.
  void StringVar(std::string* target, std::string name, std::string value, std::string usage);

  /// Parses `arguments` (without the program path). On a rejected command line writes the
  /// message line and the usage to the output; with ExitOnError then calls the exit operation
  /// and, should that return (tests), returns the error like ContinueOnError does.
  Status Parse(const std::vector<std::string>& arguments);
  bool Parsed() const { return parsed_; }
  /// The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }

  /// Writes the entry of every option, in name order, each with one write.
  void PrintDefaults();

  Writer& Output() { return *output_; }
  /// The usage text and error lines go here; the standard error stream by default.
  void SetOutput(std::shared_ptr<Writer> w) { output_ = std::move(w); }
  /// How ExitOnError ends the process; the process exit by default.
  void SetExit(std::function<void(int)> exit) { exit_ = std::move(exit); }

  /// Prints the usage. Unset: "Usage of <name>:" (or "Usage:" without a name) and the
  /// option entries.
  std::function<void()> Usage;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defValue;
    bool* boolTarget = nullptr;
    std::string* stringTarget = nullptr;
  };

  void Define(Flag flag);
  /// True when an option was taken, false at the end of the options.
  Result<bool> ParseOne();
  Error Failf(std::string message);
  void PrintUsage();
  void Print(std::string_view text) { (void)output_->Write(text); }

  std::string name_;
  ErrorHandling handling_;
  std::map<std::string, Flag> formal_;  // ordered by name, as the usage lists them
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::shared_ptr<Writer> output_;
  std::function<void(int)> exit_;
};

/// Whether `err` is the result of -h or -help without options of those names.
bool IsHelpRequest(const Error& err);

}  // namespace goutils::cliopt
