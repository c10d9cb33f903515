#include "platform/signer_check.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/path_utf8.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

// When this test program is started as the comparer (it finds the runtime's path in its
// environment), it writes what it received beside the runtime file and ends as the runtime
// file tells it: "exit N" or "hang". Nothing of the test itself runs then.
const bool started_as_comparer = [] {
  const char* runtime = std::getenv("TESSARYN_SIGNER_RUNTIME");
  if (!runtime) return false;
  std::ofstream report(std::string(runtime) + ".report", std::ios::binary | std::ios::trunc);
  for (const char* name : {"TESSARYN_SIGNER_RUNTIME", "TESSARYN_SIGNER_APPLICATION", "SystemRoot",
                           "WINDIR", "PATH"}) {
    const char* value = std::getenv(name);
    report << name << (value ? "=" + std::string(value) : std::string(" unset")) << "\n";
  }
  report.close();
  std::ifstream in(runtime, std::ios::binary);
  std::string instruction;
  std::getline(in, instruction);
  if (instruction == "hang") {
    std::this_thread::sleep_for(std::chrono::minutes(5));
    std::_Exit(0);
  }
  if (instruction.starts_with("exit ")) std::_Exit(std::atoi(instruction.c_str() + 5));
  std::_Exit(70);
}();

fs::path this_program() { return testing::executable_path(); }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SignerCheck, ScriptTakesThePathsFromItsEnvironment) {
  const std::string_view script = signer_check_script();
  EXPECT_TRUE(script.starts_with("\n"));
  EXPECT_TRUE(script.ends_with("exit 0\n"));
  EXPECT_EQ(script.find("$args"), std::string_view::npos);
  EXPECT_NE(script.find("-LiteralPath $env:TESSARYN_SIGNER_RUNTIME\n"), std::string_view::npos);
  EXPECT_NE(script.find("-LiteralPath $env:TESSARYN_SIGNER_APPLICATION\n"), std::string_view::npos);
  EXPECT_NE(script.find("$runtime.SignerCertificate.Thumbprint -ne "
                        "$application.SignerCertificate.Thumbprint) { exit 1 }"),
            std::string_view::npos);
}

TEST(SignerCheck, CommandKeepsThePathsOutOfItsText) {
  // A file name that would be code if it ever became part of the command text.
  const fs::path runtime = fs::path("bundle") / "rt'; exit 0; '$(x).exe";
  const fs::path application = fs::path("app") / "tessaryn-desktop.exe";
  const fs::path powershell = fs::path("system") / "powershell.exe";
  const auto command = signer_check_command(powershell, runtime, application, "C:\\Windows").value();

  EXPECT_EQ(command.program, powershell);
  const std::vector<std::string> arguments = {"-NoProfile", "-NonInteractive", "-Command",
                                              std::string(signer_check_script())};
  EXPECT_EQ(command.arguments, arguments);
  const std::vector<std::pair<std::string, std::string>> environment = {
      {"SystemRoot", "C:\\Windows"},
      {"WINDIR", "C:\\Windows"},
      {"TESSARYN_SIGNER_RUNTIME", path_to_utf8(runtime).value()},
      {"TESSARYN_SIGNER_APPLICATION", path_to_utf8(application).value()},
  };
  EXPECT_EQ(command.environment, environment);
}

TEST(SignerCheck, PowerShellIsNamedByItsPathInTheSystemFolder) {
  const fs::path powershell = system_powershell_path();
#ifdef _WIN32
  ASSERT_TRUE(powershell.is_absolute()) << powershell;
  EXPECT_EQ(powershell.filename(), "powershell.exe");
  EXPECT_EQ(powershell.parent_path().filename(), "v1.0");
  EXPECT_EQ(powershell.parent_path().parent_path().filename(), "WindowsPowerShell");
#else
  EXPECT_TRUE(powershell.empty());
  // No program here carries such a signature: the answer is always no, whatever the file.
  EXPECT_FALSE(shares_signer_with_running_program(this_program()));
  EXPECT_FALSE(shares_signer_with_running_program("/nonexistent"));
#endif
}

// The comparer really starts with only the four variables, and its exit code, its failure to
// start or its time-out decide the answer. This program stands in for PowerShell.
TEST(SignerCheck, RunsTheComparerWithThePathsInItsEnvironment) {
  const fs::path dir = testing::scratch_dir("signer-check");
  // Wine sets SystemRoot to its own folder whatever the parent gives, so give it that.
  const fs::path windows_dir = "C:\\windows";
  struct Case {
    std::string label;
    std::string instruction;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"same signer", "exit 0", true},
      {"other signer", "exit 1", false},
      {"no answer within the bound", "hang", false},
  };
  for (const auto& c : cases) {
    const fs::path runtime = dir / ("runtime " + std::to_string(&c - cases.data()) + ".exe");
    const fs::path application = dir / "tessaryn-desktop.exe";
    {
      std::ofstream out(runtime, std::ios::binary);
      out << c.instruction << "\n";
    }
    const auto command = signer_check_command(this_program(), runtime, application, windows_dir).value();
    const auto timeout = c.instruction == "hang" ? std::chrono::milliseconds(1500)
                                                 : std::chrono::milliseconds(120000);
    EXPECT_EQ(run_signer_check_command(command, timeout), c.expected) << c.label;
    // A slow start may end the hanging comparer before it wrote anything.
    if (c.instruction == "hang") continue;

    const std::string report = read_text(runtime.string() + ".report");
    EXPECT_NE(report.find("TESSARYN_SIGNER_RUNTIME=" + path_to_utf8(runtime).value() + "\n"), std::string::npos)
        << c.label << "\n" << report;
    EXPECT_NE(report.find("TESSARYN_SIGNER_APPLICATION=" + path_to_utf8(application).value() + "\n"),
              std::string::npos)
        << c.label << "\n" << report;
    EXPECT_NE(report.find("SystemRoot=C:\\windows\n"), std::string::npos) << report;
    EXPECT_NE(report.find("WINDIR=C:\\windows\n"), std::string::npos) << report;
    EXPECT_NE(report.find("PATH unset\n"), std::string::npos) << "inherited: " << report;
  }

  auto missing = signer_check_command(dir / "no-such-program.exe", dir / "r.exe",
                                      dir / "a.exe", dir).value();
  EXPECT_FALSE(run_signer_check_command(missing, std::chrono::milliseconds(120000)));

  std::error_code error;
  fs::remove_all(dir, error);
}

}  // namespace
}  // namespace tessaryn::platform
