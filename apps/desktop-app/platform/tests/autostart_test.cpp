/*
 * Checks the command line `autostart_command_line` builds: the program path is quoted because it
 * contains a space, and an argument is quoted only when it has a space or a quote or is empty,
 * with the backslashes before a quote doubled.
 */
#include <gtest/gtest.h>

#include "platform/autostart.hpp"

namespace tessaryn::platform {
namespace {

TEST(AutostartCommandLine, QuotesTheProgramAndEachArgumentThatNeedsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string expected_tail;
  };
  const Case cases[] = {
      {"no arguments", {}, ""},
      {"plain flag", {"--autostart"}, " --autostart"},
      {"space", {"a b"}, " \"a b\""},
      {"quote", {"say \"hi\""}, " \"say \\\"hi\\\"\""},
      {"backslashes before a quote", {"x\\\"y"}, " \"x\\\\\\\"y\""},
      {"trailing backslash in quotes", {"dir name\\"}, " \"dir name\\\\\""},
      {"backslash without quoting", {"C:\\path\\"}, " C:\\path\\"},
      {"empty", {""}, " \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AutostartEntry entry{"Tessaryn", std::filesystem::path("/opt/Tessaryn App/tessaryn-desktop"), c.arguments};
    // For `x\"y` the backslash count doubles and the quote is escaped, giving `"x\\\"y"`, while
    // `C:\path\`, needing no quotes, stays as it is.
    EXPECT_EQ(autostart_command_line(entry).value(), "\"/opt/Tessaryn App/tessaryn-desktop\"" + c.expected_tail);
  }
}

}  // namespace
}  // namespace tessaryn::platform
