#pragma once
// What the logging facility needs from the operating system's console and clock: the bytes go
// to a standard stream unchanged, the colour decision asks the console itself, the local time
// comes from the C library's thread-safe form. console_posix.cpp and console_windows.cpp.

#include <ctime>
#include <string_view>

#include "goutils/errors/errors.h"

namespace goutils::log::console {

/// Writes all of `bytes` to file descriptor `fd` (repeating short writes); `name` names the
/// stream in the error, "write <name>: <reason>".
goutils::Status WriteAll(int fd, std::string_view bytes, std::string_view name);
/// Whether `fd` is a console that shows colour: isatty on POSIX; on Windows GetConsoleMode on
/// the stream's handle must succeed (a pipe or a file fails it), and the console is switched to
/// interpret colour sequences.
bool IsConsole(int fd);
/// `t` broken down in the local time zone (TZ applies).
std::tm LocalTime(std::time_t t);

}  // namespace goutils::log::console
