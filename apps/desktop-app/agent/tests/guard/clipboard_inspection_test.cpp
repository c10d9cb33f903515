// Clipboard decisions against the fake sidecar's policy service (a real child process), on a
// clipboard in memory: each action applied, what goes stale, what fails closed, and what the
// user is shown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tests/guard/fake_clipboard.hpp"
#include "agent/tests/sidecar/sidecar_harness.hpp"
#include "agent/tests/support/fake_shell.hpp"
#include "core/status_signal.hpp"
#include "guard/accessibility_guard.hpp"
#include "guard/clipboard_inspection.hpp"
#include "platform/path_utf8.hpp"
#include "sidecar/sidecar_supervisor.hpp"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeClipboard;
using testing::FakeShell;
using testing::SidecarHarness;

// Pairs a marker with the decision the fake returns for any inspected text or file name that
// contains it.
json marked(std::string marker, json decision) { return json{{"marker", std::move(marker)}, {"decision", std::move(decision)}}; }

// Markers the fake decides by; the texts copied in the tests carry them.
json standard_decisions() {
  // MARK-OLD-POLICY carries policy version 5, which the staleness test compares against the
  // sidecar bundle's version 7.
  return json::array({
      marked("MARK-REDACT", {{"action", "redact"},
                             {"redactedContent", "Call me at [PHONE]"},
                             {"detectorTypes", {"PHONE"}},
                             {"policyName", "Contact data"}}),
      marked("MARK-BLOCK", {{"action", "block"}, {"reasonCode", "secret"}, {"detectorTypes", {"AWS_KEY", "PASSWORD"}}}),
      marked("MARK-APPROVAL", {{"action", "requireApproval"}, {"approvalID", "ap-1"}}),
      marked("MARK-COACH", {{"action", "coach"}, {"detectorTypes", {"EMAIL"}}}),
      marked("MARK-MONITOR", {{"action", "monitor"}}),
      marked("MARK-OLD-POLICY", {{"action", "block"}, {"policyVersion", 5}}),
  });
}

class ClipboardDecisions : public ::testing::Test {
 protected:
  // Builds the shared parts each inspection needs: the shell, the guard state, the in-memory
  // clipboard, and the ClipboardWork that holds the two worker slots.
  ClipboardDecisions() : harness_("clipboard-decisions") {
    app_ = FakeShell::create(FakeShell::Options{.multi_thread = true});
    (void)app_->create_window(WindowSpec{.label = "main", .url = "index.html", .visible = false, .focused = false});
    guard_ = std::make_shared<PasteGuardState>();
    // The guard starts enabled; turning it off during an inspection makes the decision stale.
    guard_->enabled.store(true);
    clipboard_ = std::make_shared<FakeClipboard>();
    work_ = std::make_shared<ClipboardWork>(clipboard_);
  }

  void start_sidecar(json knobs = json::object()) {
    // Callers may pass their own knobs; the standard markers are added unless marked_decisions is
    // already given.
    if (!knobs.contains("marked_decisions")) knobs["marked_decisions"] = standard_decisions();
    // One knob set is given for the first launch, whose records are read with index 0.
    harness_.scenario(json::array({knobs}));
    ASSERT_TRUE(harness_.start());
    // The service must be Running before any copy, or inspections would take the not-ready path.
    ASSERT_TRUE(harness_.wait_for_state(DesktopServiceState::Running));
  }

  // The fake reads its knobs for every request, and a held reply ends once the delay is lowered.
  void start_sidecar_delay(int ms) {
    // Only the knobs are rewritten and the sidecar is not restarted.
    harness_.scenario(json::array({json{{"marked_decisions", standard_decisions()}, {"reply_delay_ms", ms}}}));
  }

  // A copy seen by the update handler, handed to the worker.
  void copy_and_inspect(std::string text, std::string target = std::string(unknown_desktop_application)) {
    // The clipboard is written first, so the job's sequence number is the one current at copy
    // time. A later copy moves the clipboard past it and makes the decision stale.
    clipboard_->copy_text(text);
    spawn_clipboard_inspection(guard_, app_, harness_.supervisor(), work_,
                               ClipboardTextJob{clipboard_->sequence_number(), SecretString(text), std::move(target)});
  }
  void copy_files_and_inspect(std::vector<std::string> paths, bool incomplete = false) {
    // incomplete marks a list that was cut short, which the inspection treats as over its limit.
    clipboard_->copy_files(paths, incomplete);
    // The list is read back from the fake clipboard, so the job sees the same paths the clipboard
    // now holds.
    auto list = clipboard_->read_file_list();
    spawn_clipboard_inspection(guard_, app_, harness_.supervisor(), work_,
                               ClipboardFilesJob{*list, std::string(unknown_desktop_application)});
  }

  // The fake has received `count` inspection requests (real time, bounded).
  bool wait_for_inspections(std::size_t count, std::chrono::seconds limit = 30s) {
    // Polls the fake's request log for the first launch every 5 ms until the deadline.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const std::string log = harness_.record(0, "log");
      std::size_t found = 0;
      // Each search starts one character after the last hit, so every request line is counted
      // once.
      for (auto at = log.find("POST /v1/native/inspect"); at != std::string::npos;
           at = log.find("POST /v1/native/inspect", at + 1))
        ++found;
      if (found >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    // A timeout records a test failure and returns false, so callers can ASSERT on the result.
    ADD_FAILURE() << "the fake never received " << count << " inspections";
    return false;
  }

  // Both workers have found their slots empty (real time, bounded).
  bool wait_idle(std::chrono::seconds limit = 30s) {
    // Idle means both slots showed no running worker in the same poll. Each slot is read under its
    // own mutex.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      bool busy = false;
      {
        std::lock_guard lock(work_->text_slot_mutex);
        busy = busy || work_->text_slot.worker_running;
      }
      {
        std::lock_guard lock(work_->file_slot_mutex);
        busy = busy || work_->file_slot.worker_running;
      }
      if (!busy) return true;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the inspection workers never finished";
    return false;
  }

  // The outcomes the fake received, in order.
  std::vector<std::string> outcomes() {
    // The fake logs each request as a line naming it, followed by a line whose body, after a
    // two-character prefix, is the request JSON.
    std::vector<std::string> found;
    std::istringstream log(harness_.record(0, "log"));
    std::string line;
    bool next_is_outcome = false;
    while (std::getline(log, line)) {
      if (next_is_outcome) {
        found.push_back(json::parse(line.substr(2)).value("outcome", ""));
        next_is_outcome = false;
      }
      // The flag is set after the check above, so only the line right after a request line is
      // parsed as its body.
      next_is_outcome = line == "POST /v1/native/outcome";
    }
    return found;
  }
  // The texts the fake was asked about, in order.
  std::vector<std::string> inspected_texts() {
    std::vector<std::string> found;
    std::istringstream log(harness_.record(0, "log"));
    std::string line;
    bool next = false;
    while (std::getline(log, line)) {
      // Collects the "content" member of each inspect request, which is the text that was sent for
      // a decision.
      if (next) found.push_back(json::parse(line.substr(2)).value("content", ""));
      next = line == "POST /v1/native/inspect";
    }
    return found;
  }

  std::optional<std::string> last_error() {
    // The guard's last error sentence; a successful inspection sets it back to none.
    return guard_->last_error();
  }
  std::vector<DesktopInterceptionEvent> recent() {
    return guard_->recent_interceptions();
  }

  SidecarHarness harness_;
  std::shared_ptr<FakeShell> app_;
  std::shared_ptr<PasteGuardState> guard_;
  std::shared_ptr<FakeClipboard> clipboard_;
  // ClipboardWork owns the slots, the own-write sequence, the last foreground look and the
  // file-info hook.
  std::shared_ptr<ClipboardWork> work_;
};

TEST_F(ClipboardDecisions, EachTextActionIsAppliedReportedAndPresented) {
  start_sidecar();
  struct Case {
    std::string text;
    std::string action;
    std::optional<std::string> clipboard_after;  // none: emptied
    std::optional<std::string> notification;     // none: no notification
  };
  // Allow, monitor and coach leave the copy in place. Redact swaps in the redacted text, while
  // requireApproval and block empty the clipboard.
  const std::vector<Case> cases = {
      {"plain words", "allow", "plain words", std::nullopt},
      {"MARK-MONITOR words", "monitor", "MARK-MONITOR words", std::nullopt},
      {"MARK-COACH me@example.com", "coach", "MARK-COACH me@example.com",
       "Your organization flagged this clipboard content. You can continue. Detected: email address."},
      {"MARK-REDACT Call me at 555-0100", "redact", "Call me at [PHONE]",
       "Tessaryn replaced sensitive clipboard text with redacted text. Detected: phone number. Matched policy "
       "\"Contact data\"."},
      {"MARK-APPROVAL board minutes", "requireApproval", std::nullopt,
       "Tessaryn cleared this clipboard copy because it requires approval."},
      {"MARK-BLOCK AKIA...", "block", std::nullopt,
       "Tessaryn cleared this clipboard copy under your organization's policy. Detected: AWS access key, password."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.action);
    // Notifications are counted before each copy, since earlier cases add their own.
    const auto notifications_before = app_->notifications().size();
    copy_and_inspect(c.text);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(clipboard_->text(), c.clipboard_after);
    // These are the actions that wrote to the clipboard: emptied, or replaced with redacted text.
    if (!c.clipboard_after || *c.clipboard_after != c.text) {
      // The agent's own write is remembered, so the paste guard skips its notification.
      EXPECT_EQ(work_->own_write_sequence.load(), clipboard_->sequence_number());
    }
    // Each copy reports exactly one outcome, so after case i there are i + 1.
    ASSERT_EQ(outcomes().size(), i + 1);
    EXPECT_EQ(outcomes().back(), "applied");
    // Every applied decision, allow included, is recorded as a recent interception and emitted as
    // a "desktop-interception" event.
    ASSERT_EQ(recent().size(), i + 1);
    EXPECT_EQ(recent().back().action, c.action);
    EXPECT_EQ(recent().back().target_app, "unknown.desktop.application");
    const auto emitted = app_->emitted();
    ASSERT_FALSE(emitted.empty());
    EXPECT_EQ(emitted.back().event, "desktop-interception");
    EXPECT_EQ(emitted.back().payload["action"], c.action);
    const auto notifications = app_->notifications();
    // A notification also shows the main window. Allow and monitor do neither, so the window stays
    // hidden.
    if (c.notification) {
      ASSERT_EQ(notifications.size(), notifications_before + 1);
      EXPECT_EQ(notifications.back().title, "Tessaryn clipboard policy");
      EXPECT_EQ(notifications.back().body, *c.notification);
      EXPECT_TRUE(app_->window("main")->visible);
    } else {
      EXPECT_EQ(notifications.size(), notifications_before);
      EXPECT_FALSE(app_->window("main")->visible);
    }
  }
  EXPECT_EQ(last_error(), std::nullopt);
  // Copied content never reaches the agent's record of what it did.
  for (const auto& event : recent()) EXPECT_EQ(json(desktop_interception_event_json(event)).dump().find("MARK"), std::string::npos);
}

TEST_F(ClipboardDecisions, ADecisionThatNoLongerFitsIsReportedStaleAndNotApplied) {
  // The reply is held for 60 s, so the clipboard can change while the decision is pending.
  start_sidecar({{"reply_delay_ms", 60000}});
  // The user copies something else while the block decision is on its way.
  copy_and_inspect("MARK-BLOCK first");
  // Waits until the fake has the request, so the copy below really happens while the decision is
  // in flight.
  ASSERT_TRUE(harness_.wait_for_record("launch-0.log", "POST /v1/native/inspect"));
  clipboard_->copy_text("replaced by the user");
  // Lowering the delay releases the held reply, and the worker then finds the clipboard's sequence
  // moved on.
  start_sidecar_delay(0);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(clipboard_->text(), "replaced by the user");
  // The block is not applied and is reported as "stale". Nothing is recorded or shown, and the
  // user's new copy stays.
  EXPECT_EQ(outcomes(), std::vector<std::string>{"stale"});
  EXPECT_TRUE(recent().empty());
  EXPECT_TRUE(app_->notifications().empty());

  // A copy for a named application goes stale once another one is in front; the look is
  // forgotten so that the re-check inspects again.
  clipboard_->set_foreground("other.exe");
  {
    std::lock_guard lock(work_->last_look_mutex);
    // A look for notepad is seeded, so the test can see it emptied when the decision goes stale.
    work_->last_look = ClipboardLook{"notepad.exe", "k", 1};
  }
  copy_and_inspect("MARK-BLOCK second", "notepad.exe");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(clipboard_->text(), "MARK-BLOCK second");
  EXPECT_EQ(outcomes().back(), "stale");
  // The look is emptied, so the next check of this application asks the service again.
  EXPECT_FALSE(work_->last_look.has_value());

  // The sidecar's bundle is version 7: a decision made under version 5 is stale.
  copy_and_inspect("MARK-OLD-POLICY third");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(clipboard_->text(), "MARK-OLD-POLICY third");
  EXPECT_EQ(outcomes().back(), "stale");

  // Switched off meanwhile: stale as well.
  start_sidecar_delay(60000);
  copy_and_inspect("MARK-BLOCK fourth");
  // Three inspections ran before this copy, so the fourth is this one, and it is held while the
  // guard is switched off.
  ASSERT_TRUE(wait_for_inspections(4));
  // The guard is switched off while the reply is held, so the decision arrives to a disabled
  // guard.
  guard_->enabled.store(false);
  start_sidecar_delay(0);
  ASSERT_TRUE(wait_idle());
  // The block arrives for a disabled guard and is not applied, and nothing is recorded.
  EXPECT_EQ(clipboard_->text(), "MARK-BLOCK fourth");
  EXPECT_TRUE(recent().empty());
}

TEST_F(ClipboardDecisions, QuickCopiesLeaveOnlyTheNewestPendingAndABurstKeepsTwoInspectionsAtMost) {
  start_sidecar({{"reply_delay_ms", 60000}});
  // One inspection in flight; 99 more copies within the second replace each other in the slot.
  copy_and_inspect("copy 0");
  // Only after the first request is in flight does the burst begin, so the following copies queue
  // behind it.
  ASSERT_TRUE(harness_.wait_for_record("launch-0.log", "POST /v1/native/inspect"));
  // The text slot holds one pending job, so each of the 99 copies replaces the one before.
  for (int i = 1; i < 100; ++i) copy_and_inspect("copy " + std::to_string(i));
  start_sidecar_delay(0);
  ASSERT_TRUE(wait_idle());
  // Only two texts reach the service: the one already in flight and the last that was pending. The
  // 98 in between were never sent.
  EXPECT_EQ(inspected_texts(), (std::vector<std::string>{"copy 0", "copy 99"}));
  // The older decision went stale (the clipboard moved on); the newest was applied.
  EXPECT_EQ(outcomes().back(), "applied");
  EXPECT_EQ(recent().size(), 1u);
}

TEST_F(ClipboardDecisions, TextThatCannotBeInspectedIsRemovedFromTheClipboard) {
  // No sidecar runs: the policy service is not ready.
  copy_and_inspect("anything at all");
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(clipboard_->empty());
  // The emptying counts as the agent's own write, recorded under the sequence number it produced.
  EXPECT_EQ(work_->own_write_sequence.load(), clipboard_->sequence_number());
  EXPECT_EQ(last_error(), "The local policy service is not ready.");

  // A clipboard that cannot be opened to apply a block: failed, and its sentence is kept.
  start_sidecar();
  // A busy clipboard cannot be opened, so the block decision cannot be carried out.
  clipboard_->set_busy(true);
  copy_and_inspect("MARK-BLOCK held");
  ASSERT_TRUE(wait_idle());
  clipboard_->set_busy(false);
  EXPECT_EQ(clipboard_->text(), "MARK-BLOCK held");
  // Only "failed" appears, because the first half ran with no sidecar to report to.
  EXPECT_EQ(outcomes(), std::vector<std::string>{"failed"});
  // The clipboard's error sentence is kept as the guard's last error.
  EXPECT_EQ(last_error(), "The clipboard could not be cleared.");
}

class ClipboardFileDecisions : public ClipboardDecisions {
 protected:
  // Writes the file into the harness folder and returns its path as UTF-8, the form the clipboard
  // file list carries.
  std::string file(const std::string& name, std::string content = "some bytes") {
    const auto path = harness_.dir() / name;
    std::ofstream(path, std::ios::binary) << content;
    return platform::path_to_utf8(path).value();
  }
};

TEST_F(ClipboardFileDecisions, FilesAreDecidedOneByOneAndAFinalDecisionEmptiesTheClipboard) {
  start_sidecar();
  // Each file is inspected and reported on its own, so three files give three outcomes. The copy
  // as a whole records one interception, under the file whose decision was block.
  copy_files_and_inspect({file("a-MARK-COACH.txt"), file("b.txt"), file("c-MARK-BLOCK.txt")});
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(clipboard_->empty());
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"applied", "applied", "applied"}));
  ASSERT_EQ(recent().size(), 1u);
  EXPECT_EQ(recent()[0].action, "block");

  // coach, allow, allow: only the coach decision is shown, the clipboard stays.
  set_guard_last_error(*guard_, std::string("an earlier problem"));
  copy_files_and_inspect({file("d-MARK-COACH.txt"), file("e.txt"), file("f.txt")});
  ASSERT_TRUE(wait_idle());
  // Coach leaves the files on the clipboard and records one coach interception for the whole list.
  EXPECT_FALSE(clipboard_->empty());
  ASSERT_EQ(recent().size(), 2u);
  EXPECT_EQ(recent()[1].action, "coach");
  EXPECT_EQ(last_error(), std::nullopt);

  // All allowed: nothing shown.
  copy_files_and_inspect({file("g.txt"), file("h.txt")});
  ASSERT_TRUE(wait_idle());
  // A list where every file is allowed records nothing new and leaves the clipboard as it was.
  EXPECT_EQ(recent().size(), 2u);
  EXPECT_FALSE(clipboard_->empty());
}

// The real file system, noting whether each look ran on one of the runtime's own threads.
class WatchedFileInfo final : public platform::FileInfo {
 public:
  explicit WatchedFileInfo(Runtime& runtime) : runtime_(runtime) {}
  // Both metadata reads are counted, and each notes whether it ran on a runtime thread.
  platform::FileResult<FileMetadata> read_symlink_metadata(const std::filesystem::path& path) override {
    note();
    return platform::read_symlink_metadata(path);
  }
  platform::FileResult<FileMetadata> read_followed_metadata(const std::filesystem::path& path) override {
    note();
    return platform::read_followed_metadata(path);
  }
  // Folder creation and final-path resolution go straight to the system and are not counted.
  platform::FileResult<void> create_private_directory(const std::filesystem::path& path) override {
    return platform::system_file_info().create_private_directory(path);
  }
  platform::FileResult<std::filesystem::path> resolve_final_path(const std::filesystem::path& path) override {
    return platform::system_file_info().resolve_final_path(path);
  }
  int looks() const { return looks_.load(); }
  int on_runtime_threads() const { return on_runtime_threads_.load(); }

 private:
  void note() {
    ++looks_;
    // running_in_this_thread is true only on a thread that is running the runtime's io_context.
    if (runtime_.io_context().get_executor().running_in_this_thread()) ++on_runtime_threads_;
  }
  Runtime& runtime_;
  std::atomic<int> looks_{0};
  std::atomic<int> on_runtime_threads_{0};
};

TEST_F(ClipboardFileDecisions, CopiedFilesAreLookedAtOnTheBlockingPoolNotOnTheRuntimesThreads) {
  // A copied path on an unreachable host answers only after the network's time-out: the
  // runtime's two threads must never wait for it.
  start_sidecar();
  WatchedFileInfo files(app_->runtime());
  // The hook points at a local object, so wait_idle must see the workers finish before the test
  // returns.
  work_->files = &files;
  copy_files_and_inspect({file("a.txt"), file("b.txt")});
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"applied", "applied"}));
  // The two files take four metadata reads in all, and none of them may happen on a runtime
  // thread.
  EXPECT_EQ(files.looks(), 4);
  EXPECT_EQ(files.on_runtime_threads(), 0);
}

TEST_F(ClipboardFileDecisions, FileListsThatCannotBeInspectedAreCleared) {
  start_sidecar();
  // The limit sentence is used for a list marked incomplete, and the unreadable sentence for
  // folders, empty, missing or linked files.
  const std::string limit =
      "This file copy exceeds the inspection limit or contains unreadable paths. Use a supported protected upload path.";
  const std::string unreadable =
      "A copied file could not be inspected. Folders and unreadable files require a supported protected upload path.";
  std::filesystem::create_directories(harness_.dir() / "folder");
  const auto folder = (harness_.dir() / "folder").string();
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    bool incomplete;
    std::string error;
  };
  std::vector<Case> cases = {
      {"more than 16 files", {file("x.txt")}, true, limit},
      {"a folder", {file("y.txt"), folder}, false, unreadable},
      {"an empty file", {file("empty.txt", "")}, false, unreadable},
      {"a missing file", {(harness_.dir() / "gone.txt").string()}, false, unreadable},
  };
#ifndef _WIN32
  // The link points at a regular file, yet it is still treated as unreadable.
  std::filesystem::create_symlink(harness_.dir() / "x.txt", harness_.dir() / "link.txt");
  cases.push_back({"a link", {(harness_.dir() / "link.txt").string()}, false, unreadable});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last error is reset before each case, so each expected sentence comes from that case
    // alone.
    set_guard_last_error(*guard_, std::nullopt);
    copy_files_and_inspect(c.paths, c.incomplete);
    ASSERT_TRUE(wait_idle());
    // Each failure empties the clipboard, and the emptying is recorded as the agent's own write.
    EXPECT_TRUE(clipboard_->empty());
    EXPECT_EQ(work_->own_write_sequence.load(), clipboard_->sequence_number());
    EXPECT_EQ(last_error(), c.error);
  }
  // Failed file lists never become recent interceptions.
  EXPECT_TRUE(recent().empty());
}

TEST(ClipboardPresentation, NotificationBodies) {
  auto event = [](std::string action, std::vector<std::string> types, std::optional<std::string> policy,
                  std::string reason) {
    DesktopInterceptionEvent e;
    e.action = std::move(action);
    e.detector_types = std::move(types);
    e.policy_name = std::move(policy);
    e.reason_code = std::move(reason);
    return e;
  };
  struct Case {
    DesktopInterceptionEvent event;
    std::string body;
  };
  // Six detector types are given but the body names only the first four. An unknown type is shown
  // as written, an empty policy name adds no "Matched policy" sentence, reason codes for files add
  // a closing sentence, and an unknown action is worded as a clearing.
  const Case cases[] = {
      {event("block", {"US_SSN", "UK_NINO", "BR_CPF", "PL_PESEL", "UK_NHS_NUMBER", "CREDIT_CARD"}, "", "x"),
       "Tessaryn cleared this clipboard copy under your organization's policy. Detected: US Social Security number, "
       "UK National Insurance number, Brazilian CPF, PESEL number."},
      {event("redact", {"NEW_DETECTOR"}, "Secrets", "file_cannot_be_safely_rewritten"),
       "Tessaryn replaced sensitive clipboard text with redacted text. Detected: NEW_DETECTOR. Matched policy "
       "\"Secrets\". This file cannot be redacted safely here. Use a supported protected upload path."},
      {event("requireApproval", {}, std::nullopt, "native_file_approval_requires_host_ui"),
       "Tessaryn cleared this clipboard copy because it requires approval. This file needs approval. Use a supported "
       "protected upload path to request it."},
      {event("somethingNew", {"IBAN", "IP_ADDRESS", "CUSTOM"}, std::nullopt, ""),
       "Tessaryn cleared this clipboard copy under your organization's policy. Detected: bank account (IBAN), IP "
       "address, content matching a custom rule."},
  };
  for (const auto& c : cases) EXPECT_EQ(clipboard_notification_body(c.event), c.body);
}

TEST(ClipboardPresentation, RecentInterceptionsKeepTheNewestTwelve) {
  PasteGuardState guard;
  auto app = FakeShell::create();
  // Thirteen decisions are presented. The oldest, "0", is dropped and "1" through "12" are kept in
  // order.
  for (int i = 0; i < 13; ++i) {
    DesktopInterceptionEvent e;
    e.action = "allow";
    e.reason_code = std::to_string(i);
    present_clipboard_decision(guard, app.get(), e);
  }
  const std::vector<DesktopInterceptionEvent> kept = guard.recent_interceptions();
  ASSERT_EQ(kept.size(), 12u);
  EXPECT_EQ(kept.front().reason_code, "1");
  EXPECT_EQ(kept.back().reason_code, "12");
  // Allow decisions are recorded but raise no notification.
  EXPECT_TRUE(app->notifications().empty());
}

TEST(ClipboardPresentation, InterceptionEventFromADecision) {
  NativeInspectionDecision decision;
  decision.action = "coach";
  decision.reason_code = "pii";
  decision.policy_version = 9;
  decision.policy_name = "P";
  decision.detector_types = {"EMAIL", "PHONE"};
  const auto at = SystemTime(std::chrono::seconds(1767172701)) + std::chrono::milliseconds(120);
  const auto event = build_interception_event(decision, "chatgpt.exe", at);
  // The time is written in UTC with milliseconds, and with no fractional part when the time falls
  // on a whole second.
  EXPECT_EQ(event.occurred_at, "2025-12-31T09:18:21.120+00:00");
  EXPECT_EQ(build_interception_event(decision, "x", SystemTime(std::chrono::seconds(1767172701))).occurred_at,
            "2025-12-31T09:18:21+00:00");
  EXPECT_EQ(event.target_app, "chatgpt.exe");
  EXPECT_EQ(event.detector_types, decision.detector_types);
  EXPECT_EQ(event.policy_version, 9u);
  EXPECT_EQ(event.policy_name, "P");
}

TEST(ClipboardChecks, TargetsAndPolicyVersions) {
  // The placeholder target is valid with any foreground application or with none. A named target
  // must equal the foreground name exactly, case included.
  EXPECT_TRUE(is_valid_target_bundle_id("unknown.desktop.application", std::nullopt));
  EXPECT_TRUE(is_valid_target_bundle_id("unknown.desktop.application", "x.exe"));
  EXPECT_TRUE(is_valid_target_bundle_id("notepad.exe", "notepad.exe"));
  EXPECT_FALSE(is_valid_target_bundle_id("notepad.exe", "Notepad.exe"));
  EXPECT_FALSE(is_valid_target_bundle_id("notepad.exe", std::nullopt));

  struct Case {
    std::optional<std::string> bundle;
    std::uint64_t decision;
    bool stale;
  };
  // The bundle version is read as an unsigned decimal with an optional "+", and it is stale only
  // when it is above the decision's version. Missing, empty, prefixed, signed-negative,
  // blank-padded and overflowing texts are not stale: "18446744073709551615" against 1 is stale,
  // one more overflows and is not.
  const Case cases[] = {
      {"8", 7, true},      {"+8", 7, true},   {"7", 7, false},   {"6", 7, false},
      {std::nullopt, 0, false}, {"v8", 7, false}, {"8 ", 7, false}, {"", 0, false},
      {"+", 0, false},     {"-8", 7, false},  {"18446744073709551615", 1, true},
      {"18446744073709551616", 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_stale_policy_version(c.bundle, c.decision), c.stale) << c.bundle.value_or("(none)");
  EXPECT_EQ(detector_type_label("CREDIT_CARD"), "payment card number");
  // Labels match detector names exactly, and an unknown name, lower case included, comes back
  // unchanged.
  EXPECT_EQ(detector_type_label("credit_card"), "credit_card");
}

}  // namespace
}  // namespace tessaryn
