// The file-dialog watch over the desktop's recently-used list, written by the test the way GTK
// writes it (a new file renamed into place), with the real inotify wait.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/recently_used.hpp"
#include "guard/file_dialog_watch.hpp"
#include "guard/file_observation.hpp"
#include "agent/tests/guard/observation_test_support.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn {
namespace {

using testing::free_permits;

// Points the watcher at a scratch data folder instead of the user's own. Only data_folder is set;
// every other option keeps its default.
platform::DialogHistoryOptions in(std::filesystem::path folder) {
  platform::DialogHistoryOptions options;
  options.data_folder = std::move(folder);
  return options;
}

// Each test gets a fresh guard, a scratch directory holding the picked files, a "share" folder
// where the list lives, and the entries written so far, oldest first.
struct DialogWatchFixture : ::testing::Test {
  std::shared_ptr<PasteGuardState> guard = std::make_shared<PasteGuardState>();
  std::filesystem::path dir = testing::scratch_dir("dialog-watch");
  std::filesystem::path data = dir / "share";
  std::vector<RecentlyUsedEntry> entries;
  int tick = 0;

  void SetUp() override {
    std::filesystem::create_directories(data);
    guard->enabled = true;
    guard->mark_started(guard->clock->steady_now() - std::chrono::seconds(31));  // past the start-up grace
  }

  // The file goes in dir, not in the data folder. The default content "data" makes it non-empty,
  // which matters because an empty file is not counted. The full path returned is what goes into
  // the list.
  std::string file(std::string name, std::string content = "data") {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  }
  // One more pick, newest of all.
  void pick(const std::string& path) {
    ++tick;
    // The seconds field is zero-padded to two digits (tick 3 gives "03", tick 12 gives "12"), so
    // each pick carries a later stamp than the one before it and is the newest entry.
    entries.push_back({path, "2026-01-01T00:00:" + std::string(tick < 10 ? "0" : "") + std::to_string(tick) + "Z"});
    write_list();
  }
  // Every call rewrites all entries, not just the newest. The rename then replaces the list in one
  // step, so the watcher never reads a partly written file.
  void write_list() {
    const auto temp = data / "recently-used.xbel.TMP";
    std::ofstream(temp, std::ios::binary) << write_recently_used(entries);
    std::filesystem::rename(temp, data / "recently-used.xbel");
  }
  void set_scope(FileObservationScope scope) {
    guard->store_scope(scope);
  }
};

// A pick already in the list at start is only the baseline. Each new pick is counted once, and an
// unchanged rewrite adds nothing.
TEST_F(DialogWatchFixture, NewPicksAreCountedOncePerChangedGroup) {
  const auto a = file("a.txt"), b = file("b.txt"), c = file("c.pdf");
  pick(a);
  pick(c);
  FileDialogWatcher watcher(*guard);
  ASSERT_TRUE(watcher.start(in(data)));
  EXPECT_EQ(guard->observed.load(), 0u) << "the baseline is never counted";
  EXPECT_EQ(guard->component_health(ProtectionComponent::FileDialogWatch).state, ComponentHealthState::Healthy);

  pick(b);
  ASSERT_TRUE(watcher.step());
  EXPECT_EQ(guard->observed.load(), 1u);
  // Two permits are free again after step returns, so the observation gave its permit back once it
  // finished.
  EXPECT_EQ(free_permits(*guard), 2u);

  write_list();  // rewritten without a change
  ASSERT_TRUE(watcher.step());
  EXPECT_EQ(guard->observed.load(), 1u);

  pick(a);  // again, after another file of its extension
  ASSERT_TRUE(watcher.step());
  EXPECT_EQ(guard->observed.load(), 2u);
}

TEST_F(DialogWatchFixture, PicksThatDoNotCountAreStillSeen) {
  const auto a = file("a.txt"), b = file("b.txt"), empty = file("empty.txt", "");
  std::filesystem::create_directories(dir / "folder.txt");
  pick(a);
  FileDialogWatcher watcher(*guard);
  ASSERT_TRUE(watcher.start(in(data)));

  // Each of these is still a new entry, and step succeeds for each; only counting is refused.
  for (const auto& path : {(dir / "folder.txt").string(), empty, (dir / "gone.txt").string()}) {
    pick(path);
    ASSERT_TRUE(watcher.step());
  }
  EXPECT_EQ(guard->observed.load(), 0u) << "a folder, an empty file and a missing file are not counted";

  set_scope(FileObservationScope::Off);
  pick(b);
  ASSERT_TRUE(watcher.step());
  set_scope(FileObservationScope::Inspect);
  write_list();
  ASSERT_TRUE(watcher.step());
  EXPECT_EQ(guard->observed.load(), 0u) << "seen under scope off, so never counted later";

  guard->enabled = false;
  pick(a);
  ASSERT_TRUE(watcher.step());
  guard->enabled = true;
  {
    // Holding both permits leaves none for the pick of b. They are released at the closing brace,
    // so the later pick of a can be counted.
    auto one = try_take_observation_permit(*guard);
    auto two = try_take_observation_permit(*guard);
    pick(b);
    ASSERT_TRUE(watcher.step());
  }
  EXPECT_EQ(guard->observed.load(), 0u) << "switched off, or both permits busy: lost";
  // Picking a once more after b is a new change to the list, and with the guard on and a permit
  // free it is counted.
  pick(a);
  ASSERT_TRUE(watcher.step());
  EXPECT_EQ(guard->observed.load(), 1u);
}

TEST_F(DialogWatchFixture, AWatchThatCannotStartReportsItsProblem) {
  FileDialogWatcher watcher(*guard);
  EXPECT_EQ(watcher.start(in(dir / "missing")).error(),
            "The Windows file dialog history key could not be opened on this profile.");
  // An empty stop token is passed. The start failure ends up in the component's health record
  // instead of being returned.
  run_file_dialog_watch(*guard, {}, in(dir / "missing"));
  const auto health = guard->component_health(ProtectionComponent::FileDialogWatch);
  EXPECT_EQ(health.code, ComponentProblemCode::Internal);
  EXPECT_EQ(health.detail, "The Windows file dialog history key could not be opened on this profile.");
}

}  // namespace
}  // namespace tessaryn

namespace tessaryn {
namespace {

// The stop may be requested before the watch even starts waiting. In either case the thread must
// finish, and stopping must not leave the component degraded.
TEST_F(DialogWatchFixture, AStopRequestEndsTheWaitWithoutAProblem) {
  std::atomic<bool> done = false;
  std::jthread thread([&](std::stop_token stop) {
    run_file_dialog_watch(*guard, stop, in(data));
    done = true;
  });
  thread.request_stop();
  thread.join();
  EXPECT_TRUE(done);
  EXPECT_NE(guard->component_health(ProtectionComponent::FileDialogWatch).state, ComponentHealthState::Degraded);
}

}  // namespace
}  // namespace tessaryn
