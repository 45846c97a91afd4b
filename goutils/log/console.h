#pragma once
// What the logging facility needs from the operating system's console and clock: the bytes go
// to a standard stream unchanged, the colour decision asks the console itself, the local time
// comes from the C library's thread-safe form. console_posix.cpp and console_windows.cpp.

#include <ctime>
#include <string>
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
/// The abbreviation of the local time zone at `t` ("UTC", "CET", "CEST"), `local` being `t` in
/// local time; the numeric offset ("+0100") where the system has no abbreviation. On Windows
/// without TZ the system's zone has only a long name ("W. Europe Standard Time"), so the offset.
std::string ZoneName(std::time_t t, const std::tm& local);

}  // namespace goutils::log::console
