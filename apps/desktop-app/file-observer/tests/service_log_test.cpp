#include "service_log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/support/test_files.hpp"
#include "testing/support/test_support.hpp"
#include "testing/support/virtual_clock.hpp"

namespace tessaryn::observer {
namespace {

using namespace std::chrono;

using tessaryn::testing::read_file;

struct LogFixture {
  std::filesystem::path root = tessaryn::testing::scratch_dir("observer-log");
  std::filesystem::path program_data = root / "ProgramData";
  VirtualClock clock{sys_days{2026y / 3 / 9} + 7h + 5min + 3s + 999ms};
  ObserverLogSettings settings() {
    ObserverLogSettings s;
    s.environment = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "ProgramData") return program_data.string();
      return std::nullopt;
    };
    s.clock = &clock;
    // Never the machine's own log folder.
    if (s.default_base) s.default_base = root / "system-logs";
    return s;
  }
  std::filesystem::path file() const { return program_data / "Tessaryn" / "file-observer.log"; }
};

TEST(ServiceLog, TimeStamps) {
  EXPECT_EQ(format_observer_log_time(SystemTime{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_observer_log_time(sys_days{2026y / 3 / 9} + 7h + 5min + 3s + 999ms), "2026-03-09T07:05:03Z");
  EXPECT_EQ(format_observer_log_time(sys_days{2024y / 2 / 29} + 23h + 59min + 59s), "2024-02-29T23:59:59Z");
  EXPECT_EQ(format_observer_log_time(sys_days{2100y / 3 / 1}), "2100-03-01T00:00:00Z");
  EXPECT_EQ(format_observer_log_time(sys_days{1965y / 6 / 1}), "unknown");
  EXPECT_EQ(format_observer_log_time(SystemTime{} - 1ms), "unknown");
}

TEST(ServiceLog, CreatesTheFolderAndAppendsLinesUnchanged) {
  LogFixture log;
  append_observer_log(log.settings(), "Starting the file observation trace.");
  append_observer_log(log.settings(), "two\nlines");
  log.clock.set_system_time(sys_days{1965y / 1 / 1});
  append_observer_log(log.settings(), "old clock");
  EXPECT_EQ(read_file(log.file()),
            "2026-03-09T07:05:03Z Starting the file observation trace.\n"
            "2026-03-09T07:05:03Z two\nlines\n"
            "unknown old clock\n");
}

TEST(ServiceLog, SizeRule) {
  for (const std::uint64_t size : {std::uint64_t{1048576}, std::uint64_t{1048577}, std::uint64_t{2 * 1048576}}) {
    LogFixture log;
    std::filesystem::create_directories(log.file().parent_path());
    { std::ofstream(log.file(), std::ios::binary) << std::string(size, 'x'); }
    append_observer_log(log.settings(), "next");
    const std::string text = read_file(log.file());
    if (size <= 1048576) {
      EXPECT_EQ(text.size(), size + 26) << size;  // grows on
    } else {
      EXPECT_EQ(text, "2026-03-09T07:05:03Z next\n") << size;
    }
  }
}

// Without ProgramData the line goes to the system's log folder on Linux and nowhere on Windows;
// a test points that folder at its own, and the machine's log stays as it was.
TEST(ServiceLog, WithoutProgramDataTheDefaultFolderIsUsed) {
  const auto machine_log = default_observer_log_base().value_or("") / "Tessaryn" / "file-observer.log";
  std::error_code error;
  const auto machine_log_size = std::filesystem::file_size(machine_log, error);

  LogFixture log;
  ObserverLogSettings settings = log.settings();
  settings.environment = [](std::string_view) { return std::optional<std::string>(); };
  EXPECT_NO_THROW(append_observer_log(settings, "default folder"));
#ifdef _WIN32
  EXPECT_EQ(default_observer_log_base(), std::nullopt);
  EXPECT_EQ(observer_log_folder(settings), std::nullopt);
#else
  EXPECT_EQ(default_observer_log_base(), std::filesystem::path("/var/log"));
  EXPECT_EQ(observer_log_folder(settings), log.root / "system-logs" / "Tessaryn");
  EXPECT_EQ(read_file(log.root / "system-logs" / "Tessaryn" / "file-observer.log"),
            "2026-03-09T07:05:03Z default folder\n");
#endif
  std::error_code after_error;
  const auto machine_log_size_after = std::filesystem::file_size(machine_log, after_error);
  EXPECT_EQ(bool(after_error), bool(error));
  if (!error) {
    EXPECT_EQ(machine_log_size_after, machine_log_size) << machine_log;
  }
}

TEST(ServiceLog, UnwritableFolderLosesTheLineQuietly) {
  LogFixture log;
  std::filesystem::create_directories(log.program_data);
  { std::ofstream(log.program_data / "Tessaryn") << "a file where the folder should be"; }
  EXPECT_NO_THROW(append_observer_log(log.settings(), "lost"));
  EXPECT_EQ(read_file(log.program_data / "Tessaryn"), "a file where the folder should be");
}

}  // namespace
}  // namespace tessaryn::observer
