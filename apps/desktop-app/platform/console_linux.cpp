/*
 * Writes text to standard output with a line feed, or to standard error unchanged, flushing each
 * stream at once.
 */
#include <cstdio>

#include "platform/console.hpp"

namespace tessaryn::platform {

void write_console_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void write_error_output(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tessaryn::platform
