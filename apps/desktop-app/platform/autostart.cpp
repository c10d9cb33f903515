#include "platform/autostart.hpp"

#include "platform/path_utf8.hpp"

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

Result<std::string> autostart_command_line(const AutostartEntry& entry) {
  // The program path holds no quote on Windows; quoting it keeps spaces from splitting it.
  auto path = path_to_utf8(entry.executable);
  if (!path) return fail("The program to launch at login has a path that is not valid Unicode text.");
  std::string line = "\"" + *path + "\"";
  for (const auto& argument : entry.arguments) line += " " + quote_argument(argument);
  return line;
}

}  // namespace tessaryn::platform
