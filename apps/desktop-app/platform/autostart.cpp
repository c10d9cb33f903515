#include "platform/autostart.hpp"

namespace tessaryn::platform {
namespace {

// Quotes one argument so that the usual command-line parsing gives it back unchanged.
std::string quote_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

}  // namespace

std::string autostart_command_line(const AutostartEntry& entry) {
  // The program path holds no quote on Windows; quoting it keeps spaces from splitting it.
  const std::u8string path = entry.executable.u8string();
  std::string line = "\"" + std::string(path.begin(), path.end()) + "\"";
  for (const auto& argument : entry.arguments) line += " " + quote_argument(argument);
  return line;
}

}  // namespace tessaryn::platform
