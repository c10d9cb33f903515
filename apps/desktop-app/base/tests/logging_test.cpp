/*
 * Checks the log line layout, value escaping, the directive filter, the process-wide logger and
 * concurrent file writes. A line is a UTC time stamp with microseconds and Z, the level
 * right-aligned in five columns, the target with a colon, the message, and then space-separated
 * key=value fields in the order given. LogFilter::parse turns a comma-separated directive string
 * into per-target levels, and Logger writes only the lines it lets through to a sink.
 * install_logger sets the logger that the free log_* functions and log_enabled use, and with none
 * installed they drop everything.
 */
#include "base/logging.hpp"

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/virtual_clock.hpp"
#include "base/constants.hpp"
#include "testing/support/test_support.hpp"

using namespace std::chrono_literals;

namespace tessaryn {
namespace {

constexpr std::string_view scanner = "tessaryn_desktop_lib::services::mcp_scanner";

TEST(LogLine, GoldenFormat) {
  VirtualClock clock;
  clock.advance(123456us);
  auto sink = std::make_shared<MemorySink>();
  Logger logger(LogFilter::parse("trace"), sink, clock);

  logger.log(LogLevel::Info, scanner, "MCP client scan finished",
             std::initializer_list<LogField>{{"servers", 3}, {"client", "claude"}, {"complete", true}});
  logger.log(LogLevel::Error, "tessaryn_desktop_lib", "Tessaryn could not start: no display");
  logger.log(LogLevel::Warn, "a", "w");
  logger.log(LogLevel::Debug, "a", "d");
  logger.log(LogLevel::Trace, "a", "t");

  EXPECT_EQ(sink->lines(),
            (std::vector<std::string>{
                "2026-01-31T09:05:01.123456Z  INFO tessaryn_desktop_lib::services::mcp_scanner: MCP client scan "
                "finished servers=3 client=\"claude\" complete=true\n",
                "2026-01-31T09:05:01.123456Z ERROR tessaryn_desktop_lib: Tessaryn could not start: no display\n",
                "2026-01-31T09:05:01.123456Z  WARN a: w\n",
                "2026-01-31T09:05:01.123456Z DEBUG a: d\n",
                "2026-01-31T09:05:01.123456Z TRACE a: t\n",
            }));
}

TEST(LogLine, FieldValuesAndEscapes) {
  const SystemTime t = VirtualClock::default_start;
  // The helper formats a Warn line at the fixed start time on target "x". It checks the prefix and
  // the final newline, and returns only the message and fields between them.
  auto line = [&](std::string_view message, std::initializer_list<LogField> fields) {
    std::string text = Logger::format_line(t, LogLevel::Warn, "x", message, fields);
    const std::string prefix = "2026-01-31T09:05:01.000000Z  WARN x: ";
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_TRUE(text.ends_with("\n")) << text;
    return text.substr(prefix.size(), text.size() - prefix.size() - 1);
  };
  const std::string owned = "owned";
  EXPECT_EQ(line("m", {{"s", std::string_view("view")}, {"o", owned}, {"c", "lit"}}), "m s=\"view\" o=\"owned\" c=\"lit\"");
  // The 64-bit extremes are exact in both directions, and the double 0.25 keeps its short form.
  EXPECT_EQ(line("m", {{"neg", -7}, {"big", UINT64_MAX}, {"min", INT64_MIN}, {"no", false}, {"ratio", 0.25}}),
            "m neg=-7 big=18446744073709551615 min=-9223372036854775808 no=false ratio=0.25");
  // Quotes and backslashes inside a value are escaped; control characters never reach the file raw.
  EXPECT_EQ(line("m", {{"path", "C:\\Users\\\"x\"\n\tnext\x1b[31m\x7f"}}),
            "m path=\"C:\\\\Users\\\\\\\"x\\\"\\n\\tnext\\u{1b}[31m\\u{7f}\"");
  // A message stays on one line: line breaks and escape codes are escaped, quotes are not.
  EXPECT_EQ(line("two\nlines \"q\" \x1b[0m", {}), "two\\nlines \"q\" \\u{1b}[0m");
  // UTF-8 passes; ill-formed bytes become U+FFFD; C1 controls are escaped.
  EXPECT_EQ(line("gr\xC3\xBC\xC3\x9F \xFF\xC3 \xC2\x9B", {{"v", "\xE2\x82\xAC\xC0"}}),
            "gr\xC3\xBC\xC3\x9F \xEF\xBF\xBD\xEF\xBF\xBD \\u{9b} v=\"\xE2\x82\xAC\xEF\xBF\xBD\"");
}

// Each row asks whether a filter parsed from directives enables level for target.
struct FilterCase {
  const char* directives;
  LogLevel level;
  const char* target;
  bool expected;
};

TEST(LogFilter, DirectiveTable) {
  const char* mcp = "tessaryn_desktop_lib::services::mcp_scanner";
  const char* shell = "tessaryn_desktop_lib";
  // The table fixes several rules. A bare level applies to every target, in any letter case. "off"
  // silences even ERROR, and unparsable parts are skipped. The longest covering target prefix wins
  // whatever the directive order, and prefixes match only at whole module names. A later directive
  // for the same target replaces the earlier one, and blanks are trimmed.
  const std::vector<FilterCase> cases = {
      // No usable directive: ERROR only.
      {"", LogLevel::Error, shell, true},
      {"", LogLevel::Warn, shell, false},
      {"", LogLevel::Info, mcp, false},
      {" , ,", LogLevel::Warn, shell, false},
      {"verbose,=info,a=b=c,x=loud,[span]=info", LogLevel::Error, shell, true},
      {"verbose,=info,a=b=c,x=loud,[span]=info", LogLevel::Warn, shell, false},
      // A bare level applies everywhere.
      {"info", LogLevel::Error, mcp, true},
      {"info", LogLevel::Warn, mcp, true},
      {"info", LogLevel::Info, shell, true},
      {"info", LogLevel::Debug, shell, false},
      {"INFO", LogLevel::Info, shell, true},
      {"Trace", LogLevel::Trace, "anything", true},
      {"off", LogLevel::Error, shell, false},
      // Garbage is skipped, the rest still counts.
      {"nonsense, warn ,also=nonsense", LogLevel::Warn, shell, true},
      {"nonsense, warn ,also=nonsense", LogLevel::Info, shell, false},
      // Target directives, longest covering prefix first.
      {"warn,tessaryn_desktop_lib::services=debug", LogLevel::Debug, mcp, true},
      {"warn,tessaryn_desktop_lib::services=debug", LogLevel::Trace, mcp, false},
      {"warn,tessaryn_desktop_lib::services=debug", LogLevel::Info, shell, false},
      {"warn,tessaryn_desktop_lib::services=debug", LogLevel::Warn, shell, true},
      {"warn,tessaryn_desktop_lib::services=debug", LogLevel::Debug, "tessaryn_desktop_lib::commands", false},
      {"tessaryn_desktop_lib=trace,tessaryn_desktop_lib::services=error", LogLevel::Warn, mcp, false},
      {"tessaryn_desktop_lib::services=error,tessaryn_desktop_lib=trace", LogLevel::Warn, mcp, false},
      {"tessaryn_desktop_lib::services=error,tessaryn_desktop_lib=trace", LogLevel::Trace, shell, true},
      {"tessaryn_desktop_lib::services::mcp_scanner=off,info", LogLevel::Error, mcp, false},
      // Matching stops at module boundaries.
      {"tessaryn_desktop_lib::serv=trace", LogLevel::Trace, mcp, false},
      {"tessaryn_desktop_lib::services::mcp=trace", LogLevel::Trace, mcp, false},
      {"tessaryn_desktop_lib::services::mcp_scanner=trace", LogLevel::Trace, mcp, true},
      // Only target directives: other targets are silent, ERROR included.
      {"tessaryn_desktop_lib::commands=debug", LogLevel::Error, "tessaryn_file_observer", false},
      {"tessaryn_desktop_lib::commands=debug", LogLevel::Debug, "tessaryn_desktop_lib::commands", true},
      // A later directive for the same target replaces the earlier one.
      {"a=trace,a=warn", LogLevel::Info, "a", false},
      {"debug,error", LogLevel::Warn, "a", false},
      // Blanks around parts are ignored.
      {"  tessaryn_desktop_lib = Debug ", LogLevel::Debug, shell, true},
  };
  for (const FilterCase& c : cases) {
    // The trace names the failing row, since a bare boolean mismatch would not say which case
    // broke.
    SCOPED_TRACE(std::string("directives \"") + c.directives + "\", target " + c.target + ", level " +
                 std::string(log_level_column(c.level)));
    EXPECT_EQ(LogFilter::parse(c.directives).enabled(c.level, c.target), c.expected);
  }
  // A default-constructed filter behaves like an empty directive string: ERROR only.
  EXPECT_TRUE(LogFilter().enabled(LogLevel::Error, shell));
  EXPECT_FALSE(LogFilter().enabled(LogLevel::Warn, shell));
}

TEST(Logging, ProcessWideSubscriberFiltersAndWithoutOneEverythingIsDiscarded) {
  VirtualClock clock;
  auto sink = std::make_shared<MemorySink>();
  // With no logger installed, even ERROR is discarded and log_enabled reports false.
  install_logger(nullptr);
  log_error("tessaryn_desktop_lib", "dropped");
  EXPECT_FALSE(log_enabled(LogLevel::Error, "tessaryn_desktop_lib"));

  // The empty filter allows ERROR only, so the WARN and INFO calls below write nothing. The
  // virtual clock never moves, so every stamp is its default start.
  install_logger(std::make_shared<Logger>(LogFilter::parse(""), sink, clock));
  EXPECT_TRUE(log_enabled(LogLevel::Error, "tessaryn_desktop_lib"));
  log_error("tessaryn_desktop_lib", "Desktop agent failed closed: boom");
  log_warn("tessaryn_desktop_lib", "Endpoint posture reporting failed: offline");
  log_info("tessaryn_desktop_lib", "info");

  // Both loggers share one sink, so their output collects in one text. Under "info", WARN and INFO
  // pass while DEBUG and TRACE do not.
  install_logger(std::make_shared<Logger>(LogFilter::parse("info"), sink, clock));
  log_warn("tessaryn_desktop_lib::commands", "Protected-paste posture reporting failed: x", {{"attempt", 2}});
  log_info("tessaryn_desktop_lib", "shown");
  log_debug("tessaryn_desktop_lib", "hidden");
  log_trace("tessaryn_desktop_lib", "hidden");
  install_logger(nullptr);
  // After uninstalling, this ERROR leaves no trace in the sink.
  log_error("tessaryn_desktop_lib", "dropped again");

  EXPECT_EQ(sink->text(),
            "2026-01-31T09:05:01.000000Z ERROR tessaryn_desktop_lib: Desktop agent failed closed: boom\n"
            "2026-01-31T09:05:01.000000Z  WARN tessaryn_desktop_lib::commands: Protected-paste posture reporting "
            "failed: x attempt=2\n"
            "2026-01-31T09:05:01.000000Z  INFO tessaryn_desktop_lib: shown\n");
  EXPECT_EQ(constants::log_filter_variable, "TESSARYN_LOG");
}

// Eight threads write 400 lines each to one file opened for appending in binary mode. Each line
// carries the 300-byte payload twice, so a torn or interleaved write would show inside a line.
TEST(Logging, ConcurrentWritersToAFileNeverInterleaveLines) {
  const auto dir = testing::scratch_dir("logging_concurrent");
  const auto path = dir / "tessaryn-desktop.log";
  std::FILE* file = std::fopen(path.string().c_str(), "ab");
  ASSERT_NE(file, nullptr);
  const std::string payload(300, 'p');
  {
    // This logger has no virtual clock, so the check below accepts any time stamp of the right
    // shape instead of a fixed value.
    Logger logger(LogFilter::parse("info"), std::make_shared<FileSink>(file));
    constexpr int threads = 8;
    constexpr int per_thread = 400;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          logger.log(LogLevel::Info, "tessaryn_desktop_lib", payload,
                     std::initializer_list<LogField>{{"thread", t}, {"seq", i}, {"tail", payload}});
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  // The logger's scope has already ended, so nothing writes to the stream after it is closed.
  std::fclose(file);

  std::ifstream in(path, std::ios::binary);
  // Each line must be exactly one writer's whole line: a time stamp and then the fixed text
  // around that writer's thread and sequence numbers.
  auto time_shaped = [](std::string_view t) {
    // 'd' stands for any digit, and every other character must match exactly. The pattern is 27
    // characters long.
    const std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    if (t.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != shape[i]) return false;
    }
    return true;
  };
  std::map<int, int> next_seq;
  std::string text;
  int lines = 0;
  while (std::getline(in, text)) {
    // A line of more than 28 bytes guarantees that the 27-byte stamp and the substrings taken
    // below exist.
    ASSERT_GT(text.size(), 28u) << "line " << lines;
    ASSERT_TRUE(time_shaped(std::string_view(text).substr(0, 27))) << "line " << lines << ": " << text.substr(0, 120);
    const std::size_t at = text.find(" thread=");
    ASSERT_NE(at, std::string::npos) << "line " << lines;
    // The offset 8 skips " thread=" and atoi reads the digits after it. Likewise 5 skips " seq=".
    const int thread = std::atoi(text.c_str() + at + 8);
    const std::size_t seq_at = text.find(" seq=", at);
    ASSERT_NE(seq_at, std::string::npos) << "line " << lines;
    const int seq = std::atoi(text.c_str() + seq_at + 5);
    const std::string expected = "  INFO tessaryn_desktop_lib: " + payload + " thread=" + std::to_string(thread) +
                                 " seq=" + std::to_string(seq) + " tail=\"" + payload + "\"";
    // The rest of the line is rebuilt from the numbers read from it, so any mixing of two writers'
    // bytes fails here.
    ASSERT_EQ(text.substr(27), expected) << "line " << lines;
    // Each thread's sequence numbers must run 0, 1, 2 and so on with no gap, so one writer's lines
    // keep their order.
    EXPECT_EQ(seq, next_seq[thread]) << "thread " << thread;  // each writer's lines in its own order
    next_seq[thread] = seq + 1;
    ++lines;
  }
  // The count proves that no line was lost.
  EXPECT_EQ(lines, 8 * 400);
  in.close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessaryn
