/*
 * Decodes the arguments from the wide command line to UTF-8, skipping the program name; argv is
 * used only when CommandLineToArgvW fails, and its array is freed with LocalFree.
 */
#include "platform/command_line.hpp"

#include <windows.h>
#include <shellapi.h>

#include "platform/wide_string_win.hpp"

namespace tessaryn::platform {

std::vector<std::string> process_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 1; i < count; ++i) args.push_back(to_utf8(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace tessaryn::platform
