/*
 * Copies argv as given into strings, skipping the program name at index zero.
 */
#include "platform/command_line.hpp"

namespace tessaryn::platform {

std::vector<std::string> process_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace tessaryn::platform
