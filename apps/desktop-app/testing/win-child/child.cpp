// A small child program for process tests: behaviour chosen by the first argument.
//   echo-args ARGS...     print each argument on its own line to stdout
//   echo-env NAME...      print NAME=value (or NAME unset) for each name
//   cat                   copy stdin to stdout
//   stderr TEXT           write TEXT to stderr
//   exit CODE             exit with CODE
//   sleep MS              sleep, then exit 0
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::string_view mode = argv[1];
  if (mode == "echo-args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
    return 0;
  }
  if (mode == "echo-env") {
    for (int i = 2; i < argc; ++i) {
      const char* v = std::getenv(argv[i]);
      if (v) std::printf("%s=%s\n", argv[i], v); else std::printf("%s unset\n", argv[i]);
    }
    return 0;
  }
  if (mode == "cat") {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
    return 0;
  }
  if (mode == "stderr" && argc > 2) {
    std::fprintf(stderr, "%s", argv[2]);
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "sleep" && argc > 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    return 0;
  }
  return 64;
}
