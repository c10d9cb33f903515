/*
 * Checks the application blocker, which matches process names against a blocked list and closes
 * the matching processes. It covers name matching and the prompt-input restriction. It also covers
 * the shared registry that starts a closing pass when the list changes, and the notice URL.
 * close_application and scan run against FakeProcesses, where the listed names and the opened
 * images can disagree, and a FakeShell whose virtual clock drives the 30-second notice throttle.
 * LogCapture installs a global logger for the test and counts the lines logged. The last test
 * spawns real child processes under a unique blocked name and checks that a scan ends that copy
 * and leaves another program running under a reused identifier.
 */
#include "guard/app_blocker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <filesystem>
#include <map>

#include "agent/tests/support/fake_shell.hpp"
#include "testing/support/virtual_clock.hpp"
#include "base/logging.hpp"
#include "platform/process.hpp"
#include "platform/process_control.hpp"
#include "testing/support/test_support.hpp"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace tessaryn {
namespace {

using namespace std::chrono_literals;
using testing::FakeShell;

// The restriction defaults to PROMPT_INPUT, so lists built with this helper are closed by scans
// unless another restriction is given.
BlockedApplication blocked(std::string name, std::vector<std::string> executables,
                           std::vector<std::string> restricted = {"PROMPT_INPUT"}) {
  BlockedApplication application;
  application.app_name = std::move(name);
  application.executable_names = std::move(executables);
  application.restricted_actions = std::move(restricted);
  return application;
}

// Processes as a table: what the snapshot lists, and what each identifier names when opened
// (which may differ, as when an identifier was handed on in between).
class FakeProcesses final : public platform::ProcessControl {
 public:
  // One process as opening it would reveal it. The blocker compares image against the blocked
  // names before it terminates, and terminated records that it did.
  struct Entry {
    std::string image;  // the full image path the opened process reports
    bool terminated = false;
  };

  // A non-empty snapshot_error makes the snapshot fail with that sentence; otherwise it returns
  // listed as it stands.
  Result<std::vector<platform::RunningProcess>> snapshot() override {
    if (!snapshot_error.empty()) return fail(snapshot_error);
    return listed;
  }

  // An unknown identifier fails with a system-style sentence that the tests expect word for word
  // in the log. Opened keeps a reference into running, so the entry must stay in the map while the
  // opened process is in use.
  Result<std::unique_ptr<platform::OpenedProcess>> open(std::uint32_t process_id) override {
    auto found = running.find(process_id);
    if (found == running.end()) return fail("The parameter is incorrect. (error 87).");
    return std::unique_ptr<platform::OpenedProcess>(std::make_unique<Opened>(found->second));
  }

  // Identifiers come out in ascending order because std::map iterates by key, which lets the tests
  // compare against sorted literals such as {10, 11, 12, 13}.
  std::vector<std::uint32_t> terminated() const {
    std::vector<std::uint32_t> ids;
    for (const auto& [id, entry] : running) {
      if (entry.terminated) ids.push_back(id);
    }
    return ids;
  }

  // listed is what the snapshot names and running is what each identifier turns out to be when
  // opened. Keeping them apart models an identifier that was reused between the walk and the open.
  std::vector<platform::RunningProcess> listed;
  std::map<std::uint32_t, Entry> running;
  std::string snapshot_error;

 private:
  // Holds the entry it was opened on: image and termination are of that one process.
  class Opened final : public platform::OpenedProcess {
   public:
    explicit Opened(Entry& entry) : entry_(entry) {}
    Result<std::string> image_path() override { return entry_.image; }
    // Every termination the blocker asks for must carry exit code 1; any other code fails the test
    // from inside the fake.
    Status terminate(std::uint32_t exit_code) override {
      EXPECT_EQ(exit_code, 1u);
      entry_.terminated = true;
      return {};
    }

   private:
    Entry& entry_;
  };
};

// Installs a global logger at info level that writes to an in-memory sink, with the test's clock.
// The destructor removes it so later tests do not log into a sink that is gone.
struct LogCapture {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  explicit LogCapture(const Clock& clock) {
    install_logger(std::make_shared<Logger>(LogFilter::parse("info"), sink, clock));
  }
  ~LogCapture() { install_logger(nullptr); }
  // Counts lines that contain the text anywhere, so a test can match on part of a line, such as
  // the error field alone.
  std::size_t count(std::string_view text) const {
    const auto lines = sink->lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
};

// The table shows that matching ignores case, surrounding blanks, the folder part and a trailing
// ".exe" on either side, and that full paths in the list are reduced to file names. A prefix or
// extra suffix does not match, and shell, system and the agent's own processes are never matched
// even when listed.
TEST(AppBlocker, MatchingTable) {
  const std::vector<BlockedApplication> list = {
      blocked("Explorer", {"explorer.exe"}),
      blocked("Chat App", {"ChatApp"}),
      blocked("Chat Upper", {"chatapp.EXE"}),
      blocked("Editor", {R"(C:\Program Files\Editor\Editor.exe)", "/opt/editor/editor-bin"}),
      blocked("Own", {"tessaryn-desktop.exe", "Tessaryn AI Security"}),
      blocked("System", {"lsass.exe", "svchost", "tessaryn-file-observer.exe"}),
  };
  // An empty application means the process must match no entry at all.
  const struct {
    std::string_view process;
    std::optional<std::string_view> application;
  } cases[] = {
      {"chatapp.exe", "Chat App"},
      {"CHATAPP", "Chat App"},
      {" ChatApp.EXE ", "Chat App"},
      {R"(C:\Users\me\ChatApp.exe)", "Chat App"},
      {"/usr/bin/chatapp", "Chat App"},
      {"editor.exe", "Editor"},
      {"editor", "Editor"},
      {"editor-bin", "Editor"},
      {"chat", std::nullopt},
      {"chatapp.exe.bak", std::nullopt},
      {"explorer.exe", std::nullopt},  // never closed, even when listed
      {R"(C:\Windows\Explorer.EXE)", std::nullopt},
      {"tessaryn-desktop.exe", std::nullopt},
      {"Tessaryn AI Security", std::nullopt},
      // Names without the extension (Linux) are the same processes the Windows names are.
      {"lsass", std::nullopt},
      {"svchost", std::nullopt},
      {"tessaryn-file-observer", std::nullopt},
      {"/usr/libexec/tessaryn/tessaryn-file-observer", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.process));
    const BlockedApplication* found = match_blocked_application(list, c.process);
    if (c.application) {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->app_name, *c.application);
    } else {
      EXPECT_EQ(found, nullptr);
    }
  }
  // An empty list matches nothing.
  EXPECT_EQ(match_blocked_application({}, "chatapp.exe"), nullptr);
  // Normalising trims, keeps what follows the last "/" or "\", and lowercases, while keeping inner
  // blanks and the extension: " C:\Apps/Chat App.EXE " becomes "chat app.exe".
  EXPECT_EQ(app_blocker::normalize_process_name(" C:\\Apps/Chat App.EXE "), "chat app.exe");
}

TEST(AppBlocker, PromptInputRestriction) {
  // Any one entry restricts if it equals PROMPT_INPUT after trimming and ignoring case. Near
  // spellings such as a hyphen or a plural do not count, and no entries means no restriction.
  const struct {
    std::vector<std::string> actions;
    bool restricts;
  } cases[] = {
      {{"PROMPT_INPUT"}, true},
      {{" prompt_input "}, true},
      {{"FILE_UPLOAD", "Prompt_Input\t"}, true},
      {{"FILE_UPLOAD"}, false},
      {{"PROMPT-INPUT", "PROMPT_INPUTS"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restricts_prompt_input(std::span<const std::string>(c.actions)), c.restricts)
        << (c.actions.empty() ? "(none)" : c.actions.front());
  }
}

TEST(AppBlocker, TheRegistryChangesOnlyWithTheListAndStartsAPassForPromptInput) {
  // The pass runs on another thread, so it is counted atomically and the test polls for it.
  std::atomic<int> passes{0};
  std::function<void()> pass = [&] { passes.fetch_add(1); };
  std::vector<BlockedApplication> list{{.app_name = "Chat", .executable_names = {"chat.exe"},
                                        .restricted_actions = {"PROMPT_INPUT"}}};
  auto apply = [&] { update_blocked_applications(list, pass); };
  // The shared registry starts out empty, so the first apply is a change. It is emptied again at
  // the end so other tests find it clean.
  init_blocked_app_registry().replace_applications({});
  apply();
  // Applying an identical list again changes nothing and so starts no second pass.
  apply();
  // Waits up to one second (200 × 5 ms) for the pass, then 20 ms more, so a second pass that
  // wrongly started would be counted.
  for (int i = 0; i < 200 && passes.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(passes.load(), 1);
  // A change to block_message alone counts as a new list and starts a pass.
  list[0].block_message = "Use the approved assistant.";
  apply();
  for (int i = 0; i < 200 && passes.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(passes.load(), 2);
  EXPECT_EQ(snapshot_blocked_applications(), list);
  // A list without prompt input changes the registry but starts no pass.
  list[0].restricted_actions = {"FILE_UPLOAD"};
  apply();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(passes.load(), 2);
  EXPECT_EQ(snapshot_blocked_applications(), list);
  // Prompt input written in lower case with blanks around it counts.
  list[0].restricted_actions = {"FILE_UPLOAD", " prompt_input "};
  apply();
  for (int i = 0; i < 200 && passes.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(passes.load(), 3);
  init_blocked_app_registry().replace_applications({});
}

TEST(AppBlocker, NoticeUrl) {
  BlockedApplication chat = blocked("Chat App", {"chat.exe"});
  // The application name is form-encoded, with spaces as "+", and the reason is "launch" for
  // Launch and "upload" for FileUpload.
  EXPECT_EQ(blocked_app_notice_url(chat, BlockAction::Launch), "index.html?view=blocked&app=Chat+App&reason=launch");
  chat.block_message = "Not allowed: use <b>Work Chat</b> & co.";
  chat.sanctioned_alt = "Work Chat (é)";
  // Reserved characters are percent-encoded, and "é" becomes its two UTF-8 bytes %C3%A9. The
  // message comes before the alternative.
  EXPECT_EQ(blocked_app_notice_url(chat, BlockAction::FileUpload),
            "index.html?view=blocked&app=Chat+App&reason=upload"
            "&message=Not+allowed%3A+use+%3Cb%3EWork+Chat%3C%2Fb%3E+%26+co."
            "&alternative=Work+Chat+%28%C3%A9%29");
  // With no block message, only the alternative is appended.
  chat.block_message.reset();
  EXPECT_EQ(blocked_app_notice_url(chat, BlockAction::Launch),
            "index.html?view=blocked&app=Chat+App&reason=launch&alternative=Work+Chat+%28%C3%A9%29");
}

// Members start in declaration order: the shell comes first because the registry and the log both
// take its clock. set_app_handle gives the registry a shell, so closes can open the notice window.
struct Harness {
  std::shared_ptr<FakeShell> shell = FakeShell::create();
  FakeProcesses processes;
  BlockedAppRegistry registry = BlockedAppRegistry::create({&processes, &shell->clock()});
  LogCapture log{shell->clock()};

  Harness() { EXPECT_TRUE(registry.set_app_handle(shell)); }

  // A notice window that was never created counts as zero loads.
  std::size_t notice_loads() const {
    auto window = shell->window(blocked_app_window_label);
    return window ? window->loads : 0;
  }
};

TEST(AppBlocker, ThrottleShowsOneNoticePerApplicationAndReasonWithinThirtySeconds) {
  Harness h;
  const BlockedApplication chat = blocked("Chat App", {"chatapp.exe"});
  for (std::uint32_t id : {10u, 11u, 12u, 13u}) h.processes.running[id] = {R"(C:\Chat\ChatApp.exe)"};

  // The first close both terminates and opens the notice at 420 × 300 with the launch URL.
  EXPECT_TRUE(h.registry.close_application(10, "chatapp.exe", chat, BlockAction::Launch));
  auto window = h.shell->window(blocked_app_window_label);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->spec.title, "Blocked by your organization");
  EXPECT_EQ(window->spec.width, 420);
  EXPECT_EQ(window->spec.height, 300);
  EXPECT_EQ(window->url, "index.html?view=blocked&app=Chat+App&reason=launch");

  h.shell->virtual_clock().advance(10s);
  // Ten seconds later the same application and reason are closed and logged again, but the notice
  // is not reloaded.
  EXPECT_TRUE(h.registry.close_application(11, "chatapp.exe", chat, BlockAction::Launch));
  EXPECT_EQ(h.log.count("Closed an application blocked by organization policy. application=\"Chat App\" reason=\"Launch\""), 2u);
  EXPECT_EQ(h.notice_loads(), 1u) << "the second close within 30 s shows no notice";

  // Another reason has its own key; the notice replaces the window's content.
  ASSERT_TRUE(h.shell->hide_window(blocked_app_window_label));
  // FileUpload has its own throttle key, so its notice loads at once into the same window and
  // replaces the launch content.
  EXPECT_TRUE(h.registry.close_application(12, "chatapp.exe", chat, BlockAction::FileUpload));
  EXPECT_EQ(h.notice_loads(), 2u);
  window = h.shell->window(blocked_app_window_label);
  EXPECT_EQ(window->url, "index.html?view=blocked&app=Chat+App&reason=upload");
  EXPECT_TRUE(window->visible) << "a hidden notice is shown again";

  // The clock is now 31 s after the first launch notice and 21 s after the second close. A new
  // notice appears, so the throttle runs from the last notice shown, not from the last close.
  h.shell->virtual_clock().advance(21s);  // 31 s after the first launch notice
  EXPECT_TRUE(h.registry.close_application(13, "chatapp.exe", chat, BlockAction::Launch));
  EXPECT_EQ(h.notice_loads(), 3u);
  EXPECT_EQ(h.shell->window(blocked_app_window_label)->url, "index.html?view=blocked&app=Chat+App&reason=launch");
  // All four processes were terminated although only three notices loaded: throttling limits
  // notices, never closes.
  EXPECT_EQ(h.processes.terminated(), (std::vector<std::uint32_t>{10, 11, 12, 13}));
}

TEST(AppBlocker, AProcessThatNoLongerNamesTheApplicationIsLeftAlone) {
  Harness h;
  const BlockedApplication chat = blocked("Chat App", {"chatapp.exe"});
  // The identifier from the walk names another program by the time it is opened.
  h.processes.running[20] = {R"(C:\Windows\notepad.exe)"};
  // The snapshot's name matched, but identifier 20 now opens as notepad. The blocker refuses to
  // terminate it and logs a warning.
  EXPECT_FALSE(h.registry.close_application(20, "chatapp.exe", chat, BlockAction::Launch));
  EXPECT_EQ(h.log.count("A blocked application could not be closed. application=\"Chat App\" "
                        "error=\"The process identifier no longer names the blocked application.\""),
            1u);
  // One that is gone altogether gives the system's sentence.
  EXPECT_FALSE(h.registry.close_application(21, "chatapp.exe", chat, BlockAction::Launch));
  EXPECT_EQ(h.log.count("error=\"The parameter is incorrect. (error 87).\""), 1u);
  EXPECT_TRUE(h.processes.terminated().empty());
  EXPECT_FALSE(h.shell->window(blocked_app_window_label)) << "no notice without a close";
}

TEST(AppBlocker, WithoutAnApplicationHandleTheCloseShowsNoNotice) {
  auto clock = std::make_unique<VirtualClock>();
  FakeProcesses processes;
  processes.running[5] = {"/opt/chat/chatapp"};
  BlockedAppRegistry registry = BlockedAppRegistry::create({&processes, clock.get()});
  // Created without an application handle, the registry still terminates the process and simply
  // has no window to show.
  EXPECT_TRUE(registry.close_application(5, "chatapp", blocked("Chat", {"chatapp"}), BlockAction::Launch));
  EXPECT_EQ(processes.terminated(), (std::vector<std::uint32_t>{5}));
}

TEST(AppBlocker, APassClosesOnlyApplicationsBarredFromPromptInput) {
  Harness h;
  h.registry.replace_applications({
      blocked("Explorer", {"explorer.exe"}),
      blocked("Uploader", {"uploader.exe"}, {"FILE_UPLOAD"}),
      blocked("Chat App", {"ChatApp"}, {" prompt_input "}),
  });
  // The snapshot's names decide which identifiers are opened. Explorer is never closed and the
  // uploader is restricted only from file upload, which leaves the two chat entries, 10 and 13,
  // matched regardless of case.
  h.processes.listed = {{4, "explorer.exe"}, {10, "ChatApp.exe"}, {11, "uploader.exe"}, {12, "editor.exe"}, {13, "chatapp.exe"}};
  h.processes.running = {{4, {R"(C:\Windows\explorer.exe)"}},
                         {10, {R"(C:\Chat\ChatApp.exe)"}},
                         {11, {R"(C:\Up\uploader.exe)"}},
                         {12, {R"(C:\Ed\editor.exe)"}},
                         {13, {R"(C:\Chat\chatapp.exe)"}}};
  h.registry.scan();
  EXPECT_EQ(h.processes.terminated(), (std::vector<std::uint32_t>{10, 13}));
  // Two closes of the same application and reason within the throttle window load the notice once.
  EXPECT_EQ(h.notice_loads(), 1u);

  // A snapshot the system refuses closes nothing.
  for (auto& [id, entry] : h.processes.running) entry.terminated = false;
  // A failed snapshot gives the scan nothing to open, so nothing is closed.
  h.processes.snapshot_error = "Access is denied. (error 5).";
  h.registry.scan();
  EXPECT_TRUE(h.processes.terminated().empty());
}

// ---- the real processes of this machine ----

platform::SpawnOptions sleeping(const std::filesystem::path& program) {
  // Options that start a program with the arguments "sleep" and "120000".
  platform::SpawnOptions options;
  options.program = program;
  options.args = {"sleep", "120000"};
  options.hide_console = true;
  return options;
}

TEST(AppBlockerSystem, APassClosesARunningCopyUnderABlockedNameAndLeavesAReusedIdentifierAlone) {
  // A harmless program under a name of its own, so that no other run's processes match.
#ifdef _WIN32
  const std::string name = "blocked-chat-" + std::to_string(_getpid()) + ".exe";
#else
  // The process id makes the name unique to this test run, so no other run's processes can match
  // it.
  const std::string name = "blocked-chat-" + std::to_string(::getpid()) + ".exe";
#endif
  const auto folder = tessaryn::testing::scratch_dir("app-blocker");
  const auto copy = folder / name;
  // A copy of the test child program under the blocked name, given full owner permissions.
  std::filesystem::copy_file(tessaryn::testing::test_child_path(), copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);

  VirtualClock clock;
  auto shell = FakeShell::create();
  // No process control is passed, yet the scan below closes a real process, so the registry works
  // on this machine's processes.
  BlockedAppRegistry registry = BlockedAppRegistry::create({nullptr, &clock});
  registry.set_app_handle(shell);
  // The blocked name drops the four characters of ".exe" and relies on matching that ignores the
  // extension to find the copy.
  const BlockedApplication chat = blocked("Blocked Chat", {name.substr(0, name.size() - 4)});
  registry.replace_applications({chat});
  LogCapture log(clock);

  auto blocked_child = platform::spawn(sleeping(copy));
  ASSERT_TRUE(blocked_child) << blocked_child.error();
  auto other_child = platform::spawn(sleeping(tessaryn::testing::test_child_path()));
  ASSERT_TRUE(other_child) << other_child.error();

  // The snapshot lists the copy under its name.
  auto listed = platform::system_process_control().snapshot();
  ASSERT_TRUE(listed) << listed.error();
  // The snapshot must list the copy by its pid and its file name, which is what scan matches
  // against.
  EXPECT_NE(std::find(listed->begin(), listed->end(), platform::RunningProcess{blocked_child->pid(), name}), listed->end());

  // An identifier that names another program by now: the warning, and the program runs on.
  EXPECT_FALSE(registry.close_application(other_child->pid(), name, chat, BlockAction::Launch));
  EXPECT_EQ(log.count("error=\"The process identifier no longer names the blocked application.\""), 1u);
  // A wait of 200 ms that reports no exit shows the other program is still running.
  auto still = other_child->wait_for(200ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still) << "the other program is not closed";

  registry.scan();
  // The wait allows up to 60 s for the copy to end after the scan.
  auto ended = blocked_child->wait_for(60s);
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_TRUE(*ended) << "the blocked copy is closed";
#ifdef _WIN32
  // On Windows the process ends with exit code 1; on other systems it is killed by signal 9.
  EXPECT_EQ((*ended)->code, 1);
#else
  EXPECT_EQ((*ended)->signal, 9);
#endif
  EXPECT_EQ(log.count("Closed an application blocked by organization policy. application=\"Blocked Chat\""), 1u);
  EXPECT_EQ(shell->window(blocked_app_window_label)->url, "index.html?view=blocked&app=Blocked+Chat&reason=launch");
  auto other_now = other_child->try_wait();
  ASSERT_TRUE(other_now);
  EXPECT_FALSE(*other_now);

  (void)other_child->kill();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace tessaryn
