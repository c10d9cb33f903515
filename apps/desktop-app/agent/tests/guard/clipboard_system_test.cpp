// The real clipboard: on Windows (under Wine) a MinGW child program copies as an editor would;
// on Linux a second X client does (under Xvfb). The paste guard runs its real monitor and the
// fake sidecar decides, and the decision is read back from the clipboard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/tests/sidecar/sidecar_harness.hpp"
#include "agent/tests/support/fake_shell.hpp"
#include "platform/clipboard.hpp"
#include "platform/process.hpp"
#include "guard/activity_queue.hpp"
#include "guard/clipboard_inspection.hpp"
#include "guard/clipboard_watch.hpp"
#include "testing/support/freed_memory/disk_trail.hpp"
#include "testing/support/freed_memory/freed_memory_check.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using testing::eventually;

class OtherProgram {
 public:
  void copy_text(const std::string& text) {
#ifdef _WIN32
    // The list's copy of the text is this program's own, freed once the child has ended.
    AsPeer peer;
    run_child({"copy-text", text});
#else
    if (!x_client_) x_client_ = platform::open_clipboard_connection({.takes_at_current_time = true});
    auto copied = x_client_->replace_text(x_client_->sequence_number(), text);
    ASSERT_TRUE(copied && *copied);
#endif
  }
#ifdef _WIN32
  void copy_files(std::vector<std::string> paths) {
    AsPeer peer;
    paths.insert(paths.begin(), "copy-files");
    run_child(std::move(paths));
  }

 private:
  // The copying program's own buffers are not the agent's: the freed-memory check passes over
  // what this thread frees while it starts it.
  struct AsPeer {
    AsPeer() { testing::mark_peer_thread(); }
    ~AsPeer() { testing::mark_peer_thread(false); }
    AsPeer(const AsPeer&) = delete;
    AsPeer& operator=(const AsPeer&) = delete;
  };
  void run_child(std::vector<std::string> args) {
    platform::SpawnOptions options;
    options.program = testing::executable_dir() / "tessaryn-test-child.exe";
    options.args = std::move(args);
    auto child = platform::spawn(options);
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status);
    ASSERT_EQ(status->code, 0);
  }
#else
  std::optional<std::string> read_text() {
    auto text = x_client_->read_unicode_text();
    if (!text) return std::nullopt;
    return std::string(text->text.expose());
  }

 private:
  std::shared_ptr<platform::ClipboardPort> x_client_;
#endif
};

// Stops and joins a thread on every way out of a test.
struct JoinOnExit {
  JoinOnExit(std::thread& thread, std::function<void()> stop) : thread(thread), stop(std::move(stop)) {}
  ~JoinOnExit() {
    stop();
    if (thread.joinable()) thread.join();
  }
  std::thread& thread;
  std::function<void()> stop;
};

bool display_missing() {
#ifdef _WIN32
  return false;
#else
  return std::getenv("DISPLAY") == nullptr;
#endif
}

std::optional<std::string> clipboard_text() {
  auto text = platform::system_clipboard()->read_unicode_text();
  if (!text) return std::nullopt;
  return std::string(text->text.expose());
}

TEST(SystemClipboard, ReadsReplacesAndClearsWhatAnotherProgramCopied) {
  if (display_missing()) GTEST_SKIP() << "no display";
  std::atomic<int> changes{0};
  std::atomic<bool> ready{false};
  platform::ClipboardMonitorStop stop;
  platform::ClipboardMonitorHandlers handlers;
  handlers.clipboard_changed = [&] { ++changes; };
  handlers.ready = [&] { ready = true; };
  std::thread monitor([&] { EXPECT_TRUE(platform::run_clipboard_monitor(handlers, stop)); });
  JoinOnExit join{monitor, [&] { stop.request(); }};
  ASSERT_TRUE(eventually([&] { return ready.load(); }));

  auto clipboard = platform::system_clipboard();
  OtherProgram other;
  other.copy_text("h\xc3\xa9llo w\xc3\xb6rld");
  EXPECT_TRUE(eventually([&] { return changes.load() > 0; }));
  const std::uint32_t copied = clipboard->sequence_number();
  auto text = clipboard->read_unicode_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text.expose(), "h\xc3\xa9llo w\xc3\xb6rld");
  EXPECT_EQ(text->sequence, copied);
  EXPECT_TRUE(clipboard->has_unicode_text());
  EXPECT_FALSE(clipboard->read_file_list());

  // Only the copy the sequence number names is touched.
  auto stale = clipboard->replace_text(copied + 1, "nope");
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  auto replaced = clipboard->replace_text(copied, "[redacted] \xe4\xb8\xad");
  ASSERT_TRUE(replaced) << replaced.error();
  ASSERT_TRUE(*replaced);
  EXPECT_NE(**replaced, copied);
  // The number is read while the clipboard is open; Wine raises it again when it is closed.
  EXPECT_GE(clipboard->sequence_number(), **replaced);
  EXPECT_EQ(clipboard_text(), "[redacted] \xe4\xb8\xad");
#ifndef _WIN32
  // Another program pasting now gets the redacted text.
  EXPECT_EQ(other.read_text(), "[redacted] \xe4\xb8\xad");
#endif
  auto cleared = clipboard->clear(clipboard->sequence_number());
  ASSERT_TRUE(cleared) << cleared.error();
  ASSERT_TRUE(*cleared);
  EXPECT_FALSE(clipboard->has_unicode_text());
  EXPECT_FALSE(clipboard_text());

#ifdef _WIN32
  const auto dir = testing::scratch_dir("clipboard-files");
  other.copy_files({(dir / "a.txt").string(), (dir / "b c.txt").string()});
  auto files = clipboard->read_file_list();
  ASSERT_TRUE(files);
  EXPECT_EQ(files->paths, (std::vector<std::string>{(dir / "a.txt").string(), (dir / "b c.txt").string()}));
  EXPECT_FALSE(files->incomplete);
  EXPECT_EQ(files->sequence, clipboard->sequence_number());
  EXPECT_FALSE(clipboard->has_unicode_text());
  // Wine has no UI Automation: the focus check falls back to inspecting.
  EXPECT_TRUE(clipboard->focused_element_takes_text());
#endif
}

#ifndef _WIN32
// Another program copies after the agent checked that a decision still fits and before it takes
// the selection: the server itself refuses the take, which carries the time of the copy the
// decision was made for, and the newer copy stays for the agent to inspect.
TEST(SystemClipboard, ATakeForAnOlderCopyIsRefusedWhenAnotherProgramCopiedInBetween) {
  if (display_missing()) GTEST_SKIP() << "no display";
  auto user = platform::open_clipboard_connection({.takes_at_current_time = true});
  struct Case {
    const char* name;
    bool redact;
  };
  for (const Case c : {Case{"redact", true}, Case{"clear", false}}) {
    SCOPED_TRACE(c.name);
    bool copied_between = false;
    platform::ClipboardConnectionOptions hooks;
    hooks.between_check_and_take = [&] {
      if (copied_between) return;
      copied_between = true;
      // X keeps time in milliseconds: a user's next copy comes in a later one.
      std::this_thread::sleep_for(5ms);
      auto copied = user->replace_text(user->sequence_number(), "newer copy");
      ASSERT_TRUE(copied && *copied);
    };
    auto agent = platform::open_clipboard_connection(std::move(hooks));
    auto first = user->replace_text(user->sequence_number(), "MARK-REDACT older copy");
    ASSERT_TRUE(first && *first);
    std::optional<platform::ClipboardText> seen;
    ASSERT_TRUE(eventually([&] {
      seen = agent->read_unicode_text();
      return seen && seen->text.expose() == "MARK-REDACT older copy";
    }));
    auto taken = c.redact ? agent->replace_text(seen->sequence, "[REDACTED 099]") : agent->clear(seen->sequence);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(copied_between);
    EXPECT_FALSE(*taken) << "the take for the older copy was applied";
    auto now = agent->read_unicode_text();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->text.expose(), "newer copy");
    // The newer copy is a change of its own, not one the agent made.
    EXPECT_NE(now->sequence, seen->sequence);
  }
}
#endif
// The fake sidecar deciding by `decisions`, and the paste guard running its real monitor on the
// system clipboard, which holds nothing marked to begin with.
struct GuardOnTheSystemClipboard {
  GuardOnTheSystemClipboard(std::string_view name, json decisions) : harness(std::string(name)) {
    harness.scenario(json::array({json{{"marked_decisions", std::move(decisions)}}}));
  }
  // Starts the sidecar and the guard; false when either did not come up.
  bool start() {
    if (!harness.start() || !harness.wait_for_state(DesktopServiceState::Running)) return false;
    // The system clipboard outlives test programs (Wine's server, the suite's display) and may
    // still hold a marked text of an earlier run, which the guard would decide at its start.
    other.copy_text("nothing marked");
    guard->enabled.store(true);
    ctx.emplace(GuardThreadContext{app, *guard, harness.supervisor(), stop.get_token()});
    ctx->listening = [this] { listening = true; };
    thread = std::thread([this] { EXPECT_TRUE(run_paste_guard(*ctx)); });
    join.emplace(thread, [this] { stop.request_stop(); });
    return eventually([&] { return listening.load(); });
  }
  // Stops the guard; an inspection worker still running holds the shell, which must go on this
  // thread, not on one of its own runtime's.
  void stop_guard() {
    join.reset();
    ctx->app.reset();
    EXPECT_TRUE(eventually([&] { return app.use_count() == 1; }));
  }

  testing::SidecarHarness harness;
  OtherProgram other;
  std::shared_ptr<testing::FakeShell> app = testing::FakeShell::create(testing::FakeShell::Options{.multi_thread = true});
  std::shared_ptr<PasteGuardState> guard = std::make_shared<PasteGuardState>();
  std::stop_source stop;
  std::optional<GuardThreadContext> ctx;
  std::atomic<bool> listening{false};
  std::thread thread;
  std::optional<JoinOnExit> join;
};

// A copy with non-ASCII text, inspected and answered with a redacted text: the copy is left
// behind in no freed memory, and neither it nor the redacted text on disk: in the log (every
// event written), the state folder, the temporary folder or the activity queue.
TEST(PasteGuardOnTheSystemClipboard, TheCopyAndItsRedactedTextLeaveNoCopyBehind) {
  if (display_missing()) GTEST_SKIP() << "no display";
  constexpr std::string_view copied_marker = "copied-marker-Nf4Ks81Q";
  constexpr std::string_view redacted_marker = "redacted-marker-Xv20Lp";
  const std::string copy = "MARK-REDACT " + std::string(copied_marker) + " " + std::string(1000, 'a') + " \xc3\xa9";
  const std::string redacted =
      std::string(redacted_marker) + " [PHONE] " + std::string(300, 'r') + " \xe4\xb8\xad\xe6\x96\x87";
  GuardOnTheSystemClipboard running(
      "clipboard-freed-memory",
      json::array({json{{"marker", "MARK-REDACT"}, {"decision", {{"action", "redact"}, {"redactedContent", redacted}}}}}));
  testing::DiskTrail trail("clipboard-freed-memory");
  // The activity queue of a profile folder, loaded as the agent loads it at its start.
  const std::filesystem::path profile = running.harness.dir() / "profile";
  const auto queue = load_event_queue(profile);
  ASSERT_TRUE(running.start());

  bool replaced = false;
  {
    // The redacted text is looked for on disk only: the JSON library's lexer keeps its own copy
    // of every token it reads, which no caller can wipe.
    testing::FreedMemoryCheck check({copied_marker});
    running.other.copy_text(copy);
    replaced = eventually([&] {
      auto text = platform::system_clipboard()->read_unicode_text();
      return text && text->text.expose() == redacted;
    });
    // The guard and its workers end within the check: whatever they free is looked at too.
    running.stop_guard();
    EXPECT_THAT(check.finish(), ::testing::IsEmpty());
  }
  EXPECT_TRUE(replaced);
  running.harness.stop();
  EXPECT_THAT(trail.holding({copied_marker, redacted_marker}, {running.harness.state_dir(), profile / event_queue_folder_name}),
              ::testing::IsEmpty());
}

TEST(PasteGuardOnTheSystemClipboard, DecisionsAreReadBackFromTheClipboard) {
  if (display_missing()) GTEST_SKIP() << "no display";
  GuardOnTheSystemClipboard running(
      "clipboard-system",
      json::array({json{{"marker", "MARK-REDACT"},
                        {"decision", {{"action", "redact"}, {"redactedContent", "Call me at [PHONE]"}}}},
                   json{{"marker", "MARK-BLOCK"}, {"decision", {{"action", "block"}}}},
                   json{{"marker", "MARK-COACH"}, {"decision", {{"action", "coach"}}}}}));
  ASSERT_TRUE(running.start());
  OtherProgram& other = running.other;
  auto& app = running.app;
  auto& guard = running.guard;

  other.copy_text("MARK-REDACT Call me at 555-0100");
  EXPECT_TRUE(eventually([&] { return clipboard_text() == "Call me at [PHONE]"; })) << clipboard_text().value_or("(none)");

  other.copy_text("MARK-BLOCK AKIA0000");
  EXPECT_TRUE(eventually([&] { return !platform::system_clipboard()->has_unicode_text(); }));

  other.copy_text("MARK-COACH me@example.com");
  EXPECT_TRUE(eventually([&] { return app->notifications().size() == 3; }));
  EXPECT_EQ(clipboard_text(), "MARK-COACH me@example.com");

  running.stop_guard();
  std::vector<std::string> actions;
  // Wine raises the sequence number once more when the agent closes the clipboard after its own
  // write, so that write may be looked at again (and allowed); only the decisions count here.
  // The guard also looks again, once a second, when the program in front or the protection state
  // has changed (other tests' windows come and go on a shared display), and decides the same text
  // alike: a repeat is one decision.
  for (const auto& event : guard->recent_interceptions())
    if (event.action != "allow" && (actions.empty() || actions.back() != event.action)) actions.push_back(event.action);
  EXPECT_EQ(actions, (std::vector<std::string>{"redact", "block", "coach"}));
}

}  // namespace
}  // namespace tessaryn
