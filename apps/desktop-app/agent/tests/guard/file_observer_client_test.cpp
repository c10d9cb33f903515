// The file observer's pipe client: its framing, the handling of each record (blocked
// applications, the lists, permits, scope) and the connection loop against a fake server, with
// hostile input.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "guard/file_observer_client.hpp"
#include "agent/tests/guard/observation_test_support.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn {
namespace {

using testing::free_permits;

using namespace std::chrono_literals;

// Pulls every complete line the framer holds, in order, and stops at the first empty result, so a
// trailing partial line stays buffered for the next append.
std::vector<std::string> lines_of(ObserverLineFramer& framer) {
  std::vector<std::string> lines;
  while (auto line = framer.next_line()) lines.emplace_back(*line);
  return lines;
}

TEST(ObserverLineFramer, SplitsJoinsAndBoundsTheBuffer) {
  ObserverLineFramer framer;
  ASSERT_TRUE(framer.append("{\"a\":1}\n{\"b\""));
  EXPECT_EQ(lines_of(framer), std::vector<std::string>{"{\"a\":1}"});
  ASSERT_TRUE(framer.append(":2}\n\n\r\nrest"));
  // The empty line between two line feeds comes out as an empty string, and a carriage return is
  // kept as part of its line. "rest" has no line feed, so its 4 bytes remain buffered.
  EXPECT_EQ(lines_of(framer), (std::vector<std::string>{"{\"b\":2}", "", "\r"}));
  EXPECT_EQ(framer.buffered(), 4u);

  // 262,140 bytes without a line feed, then a block holding one that takes the buffer past the
  // limit: the connection must end even though a line is complete.
  ObserverLineFramer full;
  ASSERT_TRUE(full.append(std::string(262140, 'x')));
  EXPECT_FALSE(full.next_line());
  // With 262,140 bytes held, these 7 bytes would make 262,147. The whole append is refused rather
  // than split at its first line feed.
  EXPECT_FALSE(full.append("abc\n{}\n"));

  ObserverLineFramer exact;
  // Exactly observer_buffer_limit bytes, the last of them a line feed, are accepted. Only going
  // past the limit ends the connection.
  EXPECT_TRUE(exact.append(std::string(observer_buffer_limit - 1, 'x') + "\n"));
  EXPECT_EQ(lines_of(exact).size(), 1u);
  EXPECT_EQ(exact.buffered(), 0u);
}

TEST(RestrictsAction, TrimmedAndWithoutLetterCase) {
  BlockedApplication app;
  // Both padding and lower case in the stored action still match the upper-case query.
  app.restricted_actions = {" file_upload ", "other"};
  EXPECT_TRUE(restricts_action(app, "FILE_UPLOAD"));
  EXPECT_FALSE(restricts_action(app, "PROMPT_INPUT"));
}

// One recorded call to the blocker's close hook. The defaulted equality lets whole vectors of
// calls be compared in one assertion.
struct Closed {
  std::uint32_t pid;
  std::string name;
  ObservedCloseReason reason;
  bool operator==(const Closed&) const = default;
};

// The client with a scripted blocker, real files and observation tasks kept by the test.
struct ClientFixture : ::testing::Test {
  // guard is declared before client, so it is destroyed after it. This keeps the raw pointer in
  // client.guard valid for the client's whole life.
  std::shared_ptr<PasteGuardState> guard = std::make_shared<PasteGuardState>();
  FileObserverClient client;
  std::vector<BlockedApplication> blocked;
  std::vector<Closed> closed;
  std::vector<ObservedFileUse> started;
  // Durations the client asked to sleep, recorded instead of slept.
  std::vector<std::chrono::milliseconds> slept;
  std::filesystem::path dir = testing::scratch_dir("observer-client");

  void SetUp() override {
    guard->enabled = true;
    guard->mark_started(guard->clock->steady_now() - std::chrono::seconds(31));  // past the start-up grace
    client.guard = guard.get();
    // Returns a copy of blocked on each call, so block() after SetUp affects the next handled
    // line.
    client.blocker.snapshot = [this] { return blocked; };
    // Only the received name is normalized. The listed executable names are compared exactly as
    // stored, so tests list them in lower case.
    client.blocker.match = [](const std::vector<BlockedApplication>& apps,
                              std::string_view name) -> std::optional<BlockedApplication> {
      for (const auto& app : apps) {
        for (const auto& exe : app.executable_names) {
          if (exe == normalize_process_name(name)) return app;
        }
      }
      return std::nullopt;
    };
    // Records the close instead of ending any process.
    client.blocker.close = [this](std::uint32_t pid, const std::string& name, const BlockedApplication&,
                                  ObservedCloseReason reason) { closed.push_back({pid, name, reason}); };
    // Keeping the use in started holds its permit until the vector is cleared, as the permit
    // counts below show.
    client.start_observation = [this](ObservedFileUse use) { started.push_back(std::move(use)); };
    client.sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); };
  }

  // Writes the content in binary and returns the full path. The default content gives a 4-byte
  // file.
  std::string file(std::string name, std::string content = "data") {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  }
  // Builds a schema-version-1 open record. value() assumes serialization succeeds for these
  // inputs.
  static std::string open_line(std::string name, std::string path, std::uint32_t pid = 42) {
    return serialize_observed_open({1, pid, std::move(name), std::move(path)}).value();
  }
  // Adds an application whose only executable name is exe.
  void block(std::string exe, std::vector<std::string> actions) {
    BlockedApplication app;
    app.app_name = exe;
    app.executable_names = {exe};
    app.restricted_actions = std::move(actions);
    blocked.push_back(app);
  }
  void set_scope(FileObservationScope scope) {
    guard->store_scope(scope);
  }
};

TEST_F(ClientFixture, ProcessStartsCloseBlockedApplicationsWhateverTheSwitch) {
  block("chatgpt.exe", {"PROMPT_INPUT"});
  // Protection is switched off, yet a process start of a blocked application is still closed.
  guard->enabled = false;
  handle_observer_line(client, R"({"schemaVersion":1,"kind":"processStart","processId":7,"processName":"chatgpt.exe"})");
  EXPECT_EQ(closed, (std::vector<Closed>{{7, "chatgpt.exe", ObservedCloseReason::Launch}}));
  // Escapes and the array form read the same.
  handle_observer_line(client, R"({"schemaVersion":1,"kind":"\u0070rocessStart","processId":9,"processName":"chatgpt.exe"})");
  handle_observer_line(client, R"([1,"processStart",10,"chatgpt.exe"])");
  EXPECT_EQ(closed.size(), 3u);
  // Keeps only the first close for the version check below.
  closed.resize(1);

  guard->enabled = true;
  // Schema version 2 is skipped whole, with no close, no count and no permit taken.
  handle_observer_line(client, R"({"schemaVersion":2,"kind":"processStart","processId":8,"processName":"chatgpt.exe"})");
  EXPECT_EQ(closed.size(), 1u) << "another version closes nothing and is no file open either";
  EXPECT_EQ(guard->observed.load(), 0u);
  EXPECT_EQ(free_permits(*guard), 2u);
}

TEST_F(ClientFixture, FileOpensCloseByTheirStrongestReasonThenStillCount) {
  set_scope(FileObservationScope::Metadata);
  block("uploader.exe", {"FILE_UPLOAD"});
  block("both.exe", {"FILE_UPLOAD", "PROMPT_INPUT"});
  const auto path = file("doc.txt");
  handle_observer_line(client, open_line("uploader.exe", path, 1));
  handle_observer_line(client, open_line("both.exe", path, 2));
  // both.exe also restricts prompt input and is closed as a launch, while uploader.exe,
  // restricting only uploads, is closed as a file upload.
  EXPECT_EQ(closed, (std::vector<Closed>{{1, "uploader.exe", ObservedCloseReason::FileUpload},
                                         {2, "both.exe", ObservedCloseReason::Launch}}));
  // Opens that led to a close are still counted as observed.
  EXPECT_EQ(guard->observed.load(), 2u);
  EXPECT_TRUE(started.empty()) << "ordinary applications are only counted under metadata";

  guard->enabled = false;
  handle_observer_line(client, open_line("uploader.exe", path, 3));
  EXPECT_EQ(closed.size(), 2u) << "with protection off file opens are ignored entirely";
  EXPECT_EQ(guard->observed.load(), 2u);
}

TEST_F(ClientFixture, NamesAndFilesDecideWhatIsObserved) {
  const auto doc = file("report.docx");
  const auto empty = file("empty.txt", "");
  std::filesystem::create_directories(dir / "folder");
  struct Row {
    std::string name;
    std::string path;
    std::uint64_t observed;  // after the line
    std::size_t started;
  };
  // After the first row, neither count moves. Only the AI application's open is counted and
  // started, while browser, shell, nameless, folder, empty-file and missing-file opens are not.
  const Row rows[] = {
      {" ChatGPT.EXE ", doc, 1, 1},             // an AI application, whatever its case and blanks
      {"msedge.exe", doc, 1, 1},                // a browser
      {"explorer.exe", doc, 1, 1},              // the shell
      {"", doc, 1, 1},                          // no name
      {"notepad.exe", (dir / "folder").string(), 1, 1},
      {"notepad.exe", empty, 1, 1},
      {"notepad.exe", (dir / "gone.txt").string(), 1, 1},
  };
  for (const auto& row : rows) {
    handle_observer_line(client, open_line(row.name, row.path));
    EXPECT_EQ(guard->observed.load(), row.observed) << row.name << " " << row.path;
    EXPECT_EQ(started.size(), row.started) << row.name << " " << row.path;
  }
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].process_name, " ChatGPT.EXE ") << "handed on as received";
  EXPECT_TRUE(started[0].ai_application);
  EXPECT_EQ(started[0].display_name, "report.docx");
  // Four bytes, from the default "data" content.
  EXPECT_EQ(started[0].size_bytes, 4u);
  EXPECT_GT(started[0].modified_millis, 0u);
  EXPECT_EQ(free_permits(*guard), 1u) << "the started task holds its permit";

  // With the scope off, even an AI application's open is neither counted nor started.
  set_scope(FileObservationScope::Off);
  handle_observer_line(client, open_line("claude.exe", doc));
  EXPECT_EQ(guard->observed.load(), 1u);
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(ClientFixture, HostileLinesAreSkippedAndBusyPermitsDropOpens) {
  const auto doc = file("a.txt");
  // dump() yields the path as a quoted JSON string, so the backslashes of Windows paths survive
  // inside the records.
  const std::string escaped_path = nlohmann::json(doc).dump();
  // Each line is broken in one way. In order: an invalid UTF-8 byte in the name, a duplicate key,
  // a process id of 2^32 (one past the 32-bit range), version 256, a negative id, a lone carriage
  // return, text that is not JSON, and an array without its path.
  const std::string lines[] = {
      std::string("{\"schemaVersion\":1,\"processId\":1,\"processName\":\"n\xff.exe\",\"path\":") + escaped_path + "}",
      "{\"schemaVersion\":1,\"processId\":1,\"processName\":\"a.exe\",\"processName\":\"b.exe\",\"path\":" +
          escaped_path + "}",
      "{\"schemaVersion\":1,\"processId\":4294967296,\"processName\":\"a.exe\",\"path\":" + escaped_path + "}",
      "{\"schemaVersion\":256,\"processId\":1,\"processName\":\"a.exe\",\"path\":" + escaped_path + "}",
      "{\"schemaVersion\":1,\"processId\":-1,\"processName\":\"a.exe\",\"path\":" + escaped_path + "}",
      "\r",
      "not json",
      "[1,2,\"a.exe\"]",
  };
  for (const auto& line : lines) handle_observer_line(client, line);
  EXPECT_EQ(guard->observed.load(), 0u);
  EXPECT_EQ(free_permits(*guard), 2u) << "every skipped line gives its permit back";

  // The array form lists version, process id, name and path in that order.
  handle_observer_line(client, "[1,5,\"claude.exe\"," + escaped_path + "]");  // the array form
  handle_observer_line(client, open_line("claude.exe", doc));
  EXPECT_EQ(started.size(), 2u);
  EXPECT_EQ(guard->observed.load(), 2u);
  block("claude.exe", {"FILE_UPLOAD"});
  handle_observer_line(client, open_line("claude.exe", doc));  // both permits are held
  EXPECT_EQ(guard->observed.load(), 2u);
  EXPECT_TRUE(closed.empty()) << "a dropped open is not checked against the blocked list";
  // Clearing the kept uses releases their permits.
  started.clear();
  EXPECT_EQ(free_permits(*guard), 2u);
}

}  // namespace
}  // namespace tessaryn
