// The paste guard's two handlers on a clipboard in memory: which copies become jobs, named for
// which application, and when a copy is looked at again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/tests/guard/fake_clipboard.hpp"
#include "agent/tests/support/fake_shell.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "sidecar/packaged_sidecar.hpp"
#include "guard/clipboard_watch.hpp"

namespace tessaryn {
namespace {

using testing::FakeClipboard;
using testing::FakeShell;

struct SeenJob {
  std::string kind;
  std::string target;
  std::string content;  // the text, or the first path
  std::uint32_t sequence = 0;
};

class PasteGuardHandlers : public ::testing::Test {
 protected:
  static constexpr std::uint32_t own_pid = 4321;

  PasteGuardHandlers() {
    clipboard_ = std::make_shared<FakeClipboard>();
    guard_ = std::make_shared<PasteGuardState>();
    guard_->enabled.store(true);
    PackagedDesktopAgent packaged{"runtime", "script", "1.0.0", false};
    context_.app = FakeShell::create();
    context_.own_process_id = own_pid;
    context_.guard = guard_;
    context_.work = std::make_shared<ClipboardWork>(clipboard_);
    context_.supervisor = std::make_shared<DesktopSupervisor>(packaged);
    context_.hand_job = [this](ClipboardJob job) {
      if (auto* text = std::get_if<ClipboardTextJob>(&job)) {
        jobs_.push_back({"text", text->target, std::string(text->text.expose()), text->sequence});
      } else {
        auto& files = std::get<ClipboardFilesJob>(job);
        jobs_.push_back({"files", files.target, files.files.paths.empty() ? "" : files.files.paths[0],
                         files.files.sequence});
      }
    };
  }
  std::vector<SeenJob> take() { return std::exchange(jobs_, {}); }
  std::optional<std::string> last_error() {
    return guard_->last_error();
  }

  std::shared_ptr<FakeClipboard> clipboard_;
  std::shared_ptr<PasteGuardState> guard_;
  PasteGuardContext context_;
  std::vector<SeenJob> jobs_;
};

TEST_F(PasteGuardHandlers, ACopyIsInspectedForTheUnknownTargetThenForEachApplicationOnce) {
  clipboard_->set_foreground("notepad.exe");
  clipboard_->copy_text("hello");
  handle_clipboard_update(context_);
  auto jobs = take();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].kind, "text");
  EXPECT_EQ(jobs[0].target, "unknown.desktop.application");
  EXPECT_EQ(jobs[0].content, "hello");
  EXPECT_EQ(jobs[0].sequence, clipboard_->sequence_number());

  handle_focus_recheck(context_);
  jobs = take();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].target, "notepad.exe");
  handle_focus_recheck(context_);
  handle_focus_recheck(context_);
  EXPECT_TRUE(take().empty());

  clipboard_->set_foreground("chatgpt.exe");
  handle_focus_recheck(context_);
  jobs = take();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].target, "chatgpt.exe");
  handle_focus_recheck(context_);
  EXPECT_TRUE(take().empty());

  // Paste protection switched off and on: the protection state changed, so it looks again.
  guard_->generation.fetch_add(2);
  handle_focus_recheck(context_);
  EXPECT_EQ(take().size(), 1u);

  // Switched off: neither handler does anything.
  guard_->enabled.store(false);
  clipboard_->copy_text("later");
  handle_clipboard_update(context_);
  handle_focus_recheck(context_);
  EXPECT_TRUE(take().empty());
}

TEST_F(PasteGuardHandlers, TheAgentsOwnWindowAndOwnWritesMakeNoJob) {
  // The agent's own process in front: nothing is inspected, whatever its name.
  for (const char* name : {"tessaryn-desktop.exe", "renamed.exe"}) {
    SCOPED_TRACE(name);
    clipboard_->set_foreground(name, own_pid);
    clipboard_->copy_text("typed in the dashboard");
    handle_clipboard_update(context_);
    handle_focus_recheck(context_);
    EXPECT_TRUE(take().empty());
  }
  // Another program that only bears the agent's name (a renamed browser) is inspected like any.
  clipboard_->set_foreground("tessaryn-desktop.exe", own_pid + 1);
  clipboard_->copy_text("pasted into a renamed browser");
  handle_clipboard_update(context_);
  handle_focus_recheck(context_);
  auto named = take();
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].target, "unknown.desktop.application");
  EXPECT_EQ(named[1].target, "tessaryn-desktop.exe");

  clipboard_->set_foreground("notepad.exe");
  clipboard_->copy_text("hello");
  ASSERT_TRUE(clipboard_->clear(clipboard_->sequence_number()));
  context_.work->own_write_sequence.store(clipboard_->sequence_number());
  handle_clipboard_update(context_);
  EXPECT_TRUE(take().empty());

  // No application known in front: the update still inspects (for the unknown target), the
  // re-check has nobody to name.
  clipboard_->set_foreground(std::nullopt);
  clipboard_->copy_text("x");
  handle_clipboard_update(context_);
  handle_focus_recheck(context_);
  EXPECT_EQ(take().size(), 1u);
}

TEST_F(PasteGuardHandlers, TextLimitsAndUnreadableText) {
  clipboard_->set_foreground("notepad.exe");
  // 400000 CJK characters: fine as UTF-16, more than 1048576 bytes as UTF-8.
  std::string cjk;
  for (int i = 0; i < 400000; ++i) cjk += "\xe4\xb8\xad";
  clipboard_->copy_text(cjk);
  handle_clipboard_update(context_);
  EXPECT_TRUE(take().empty());
  handle_focus_recheck(context_);
  auto jobs = take();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].content.size(), cjk.size());

  // Offered as text but unreadable (too large, malformed): the copy is removed.
  clipboard_->copy_unreadable_text();
  handle_clipboard_update(context_);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(last_error(), "This text copy could not be inspected or exceeds the inspection limit.");
  EXPECT_TRUE(clipboard_->empty());
  EXPECT_EQ(context_.work->own_write_sequence.load(), clipboard_->sequence_number());

  // A clipboard held by another program: nothing read, no job, nothing cleared.
  clipboard_->copy_text("busy");
  clipboard_->set_busy(true);
  handle_clipboard_update(context_);
  handle_focus_recheck(context_);
  EXPECT_TRUE(take().empty());
}

TEST_F(PasteGuardHandlers, FilesAndTheFocusVeto) {
  clipboard_->set_foreground("explorer.exe");
  clipboard_->copy_files({"C:\\a.txt"});
  handle_clipboard_update(context_);
  handle_focus_recheck(context_);
  auto jobs = take();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].kind, "files");
  EXPECT_EQ(jobs[0].target, "unknown.desktop.application");
  EXPECT_EQ(jobs[1].target, "explorer.exe");

  // Focus on a button: no job and no look stored, so the next tick asks again.
  clipboard_->copy_text("secret");
  clipboard_->set_foreground("chatgpt.exe");
  clipboard_->set_focus_takes_text(false);
  handle_focus_recheck(context_);
  handle_focus_recheck(context_);
  EXPECT_TRUE(take().empty());
  clipboard_->set_focus_takes_text(true);
  handle_focus_recheck(context_);
  jobs = take();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].target, "chatgpt.exe");
}

TEST(ProtectionStateKey, ChangesWithEachPartAndKeepsAbsentValuesApart) {
  DesktopServiceStatus status;
  const auto base = protection_state_key(status, 0);
  EXPECT_EQ(base, protection_state_key(status, 0));
  EXPECT_NE(base, protection_state_key(status, 1));
  auto with = status;
  with.instance_id = "null";
  EXPECT_NE(base, protection_state_key(with, 0));
  with = status;
  with.policy_bundle_version = "";
  EXPECT_NE(base, protection_state_key(with, 0));
  with = status;
  with.prompt_evidence_enabled = true;
  EXPECT_NE(base, protection_state_key(with, 0));
  // A colon inside a value cannot shift the parts.
  auto a = status;
  a.instance_id = "x:\"y\"";
  auto b = status;
  b.instance_id = "x";
  b.policy_bundle_version = "y";
  EXPECT_NE(protection_state_key(a, 0), protection_state_key(b, 0));
}

}  // namespace
}  // namespace tessaryn
