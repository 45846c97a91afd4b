// A small program for the program runner's tests: it does what its arguments say.
//   out TEXT   writes TEXT and a newline to standard output
//   err TEXT   writes TEXT and a newline to standard error
//   env NAME   writes NAME's value (or "<unset>") to standard output
//   wait       sleeps a minute (a signal ends it sooner), then exits 3
//   exit N     exits with N

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // Lines as on other systems: the C runtime would write "\r\n".
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
#endif
  for (int i = 1; i < argc; ++i) {
    const char* op = argv[i];
    const char* arg = i + 1 < argc ? argv[i + 1] : "";
    if (std::strcmp(op, "out") == 0) {
      std::printf("%s\n", arg);
      std::fflush(stdout);
      ++i;
    } else if (std::strcmp(op, "err") == 0) {
      std::fprintf(stderr, "%s\n", arg);
      ++i;
    } else if (std::strcmp(op, "env") == 0) {
      const char* v = std::getenv(arg);
      std::printf("%s\n", v == nullptr ? "<unset>" : v);
      std::fflush(stdout);
      ++i;
    } else if (std::strcmp(op, "wait") == 0) {
      std::this_thread::sleep_for(std::chrono::minutes(1));
      return 3;
    } else if (std::strcmp(op, "exit") == 0) {
      return std::atoi(arg);
    }
  }
  return 0;
}
