#include "filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/virtual_clock.hpp"

namespace tessaryn::observer {
namespace {

using namespace std::chrono_literals;

TEST(OpenFilter, AcceptanceTable) {
  struct Case {
    const char* process;
    const char* path;
    bool accepted;
  };
  const Case cases[] = {
      {"claude.exe", "C:\\Users\\ann\\AppData\\Roaming\\x\\notes.bin", true},
      {"claude.exe", "C:\\Program Files\\x\\a.txt", false},
      {"claude.exe", "D:\\data\\lib.DLL", false},
      {"claude.exe", "C:\\Users\\ann\\x.db-wal", false},
      {"claude.exe", "C:\\Users\\ann\\Folder\\", false},
      {"claude.exe", "C:\\WINDOWS\\Temp\\a.txt", false},
      {"claude.exe", "C:\\Users\\ann\\Tessaryn\\Logs\\a.txt", false},
      {"claude.exe", "C:\\Windows\\System32\\LogFiles\\WMI\\RtBackup\\x.txt", false},
      {"claude.exe", "C:\\x\\EtwRTTessarynFileObserver.etl2", false},
      {"winword.exe", "C:\\Users\\ann\\Documents\\Plan.DOCX", true},
      {"winword.exe", "C:\\Users\\Public\\Documents\\plan.docx", false},
      {"winword.exe", "C:\\Users\\Default\\a.txt", false},
      {"winword.exe", "C:\\Data\\plan.docx", false},
      {"winword.exe", "D:\\Projects\\plan.docx", true},
      {"winword.exe", "C:\\Users\\ann\\repo\\.git\\config.txt", false},
      {"winword.exe", "C:\\Users\\ann\\AppData\\Local\\x\\a.txt", false},
      {"code.exe", "C:\\Users\\ann\\src\\main.rs", true},
      {"code.exe", "C:\\Users\\ann\\src\\Makefile", false},
      {"code.exe", "C:\\Users\\a.b\\Makefile", false},
      {"code.exe", "c:/users/ann/a.txt", false},
      {"code.exe", "C:\\Users\\ann\\node_modules\\x\\a.js", false},
      {"chrome.exe", "C:\\Users\\ann\\Documents\\plan.docx", false},
      {"explorer.exe", "C:\\Users\\ann\\Documents\\plan.docx", false},
      {"onedrive.exe", "C:\\Users\\ann\\Documents\\plan.docx", false},
      {"   ", "C:\\Users\\ann\\Documents\\plan.docx", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accept_observed_open(c.process, c.path), c.accepted) << c.process << " " << c.path;
  }
}

TEST(OpenFilter, UserDocumentPathShape) {
  EXPECT_FALSE(is_user_document_path("C:\\"));
  EXPECT_FALSE(is_user_document_path("C:x\\a.txt"));
  EXPECT_TRUE(is_user_document_path("?:\\a.txt"));  // the first character is not examined
  EXPECT_TRUE(is_user_document_path("E:\\a.tgz"));
  EXPECT_FALSE(is_user_document_path("E:\\a.tgz2"));
  EXPECT_FALSE(is_user_document_path("E:\\noextension"));
}

RecentOpen open_of(std::uint32_t pid, std::string path, std::string name = "a.exe") {
  return RecentOpen{std::move(path), pid, std::move(name), {}};
}

TEST(RecentOpenList, WindowOfFiveWholeSecondsWithoutRefresh) {
  std::deque<RecentOpen> list;
  const MonotonicTime start{};
  auto record = [&](RecentOpen open, std::chrono::milliseconds at) {
    open.first_seen = start + at;
    return record_recent_open(list, open, start + at);
  };
  EXPECT_TRUE(record(open_of(1, "C:\\a.txt"), 0ms));
  for (int i = 1; i < 10; ++i) EXPECT_FALSE(record(open_of(1, "C:\\a.txt"), i * 490ms));
  EXPECT_FALSE(record(open_of(1, "C:\\a.txt"), 4999ms));
  EXPECT_TRUE(record(open_of(1, "C:\\a.txt"), 5000ms));  // the first sighting is 5 s old
  // Another process, another letter case or another name is another open.
  EXPECT_TRUE(record(open_of(2, "C:\\a.txt"), 5000ms));
  EXPECT_TRUE(record(open_of(1, "C:\\A.txt"), 5000ms));
  EXPECT_TRUE(record(open_of(1, "C:\\a.txt", "b.exe"), 5000ms));
}

TEST(RecentOpenList, FullListEvictsTheEarliest) {
  std::deque<RecentOpen> list;
  const MonotonicTime now{};
  for (std::uint32_t i = 0; i < 513; ++i) {
    RecentOpen open = open_of(i, "C:\\f.txt");
    open.first_seen = now + std::chrono::microseconds(i);
    ASSERT_TRUE(record_recent_open(list, open, now + 1ms));
  }
  EXPECT_EQ(list.size(), kRecentOpenLimit);
  RecentOpen first = open_of(0, "C:\\f.txt");
  first.first_seen = now + 1ms;
  EXPECT_TRUE(record_recent_open(list, first, now + 1ms));  // forgotten, so new again
  RecentOpen second = open_of(2, "C:\\f.txt");
  EXPECT_FALSE(record_recent_open(list, second, now + 1ms));
}

struct Captured {
  std::vector<std::string> lines;
  ObservationSink sink() {
    return [this](std::string line) { lines.push_back(std::move(line)); };
  }
};

TEST(ObservationHandlers, OpensAreFilteredDeduplicatedAndWritten) {
  Captured out;
  VirtualClock clock;
  auto handlers = make_observation_handlers(out.sink(), std::make_shared<RecentOpens>(), clock);
  for (int i = 0; i < 10; ++i) {
    handlers.on_open(FileOpenEvent{"C:\\Users\\ann\\Documents\\Plan.docx", "winword.exe", 77});
    clock.advance(400ms);
  }
  handlers.on_open(FileOpenEvent{"C:\\Users\\ann\\Documents\\Plan.docx", std::nullopt, 78});
  handlers.on_open(FileOpenEvent{"C:\\Windows\\win.ini", "winword.exe", 77});
  clock.advance(1100ms);  // 5.1 s after the first sighting
  handlers.on_open(FileOpenEvent{"C:\\Users\\ann\\Documents\\Plan.docx", "winword.exe", 77});
  const std::string line =
      R"({"schemaVersion":1,"processId":77,"processName":"winword.exe","path":"C:\\Users\\ann\\Documents\\Plan.docx"})";
  EXPECT_EQ(out.lines, (std::vector<std::string>{line, line}));
}

TEST(ObservationHandlers, EveryNamedProcessStartIsWritten) {
  Captured out;
  auto handlers = make_observation_handlers(out.sink(), std::make_shared<RecentOpens>());
  handlers.on_start(10, "\\Device\\HarddiskVolume3\\Program Files\\Chrome\\Chrome.exe");
  handlers.on_start(10, "\\Device\\HarddiskVolume3\\Program Files\\Chrome\\Chrome.exe");
  handlers.on_start(11, "C:\\dir\\  ");
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], R"({"schemaVersion":1,"kind":"processStart","processId":10,"processName":"chrome.exe"})");
}

TEST(ObservationTrace, EachRunStartsWithAnEmptyListAndPassesTheResultOn) {
  Captured out;
  auto session = [](FileOpenHandler on_open, ProcessStartHandler) -> Status {
    on_open(FileOpenEvent{"D:\\a.csv", "excel.exe", 5});
    on_open(FileOpenEvent{"D:\\a.csv", "excel.exe", 5});
    return fail("The file observer stopped (status 5).");
  };
  EXPECT_EQ(run_observation_trace(out.sink(), session).error(), "The file observer stopped (status 5).");
  EXPECT_TRUE(run_observation_trace(out.sink(), [&](FileOpenHandler on_open, ProcessStartHandler h) -> Status {
                (void)session(std::move(on_open), std::move(h));
                return {};
              }).has_value());
  EXPECT_EQ(out.lines.size(), 2u);  // one per run: the second run forgot the first's opens
}

}  // namespace
}  // namespace tessaryn::observer
