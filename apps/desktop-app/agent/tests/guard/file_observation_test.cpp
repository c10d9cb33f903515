// File observation: the decision table, the time-window caches, admission of repeats and the
// presentation of decisions (notification text and limits), on a virtual clock with a scripted
// policy service answer.
#include <gtest/gtest.h>

#include <deque>

#include "sidecar/sidecar_supervisor.hpp"
#include "sidecar/packaged_sidecar.hpp"
#include "guard/file_observation.hpp"
#include "agent/tests/guard/observation_test_support.hpp"
#include "agent/tests/support/fake_shell.hpp"
#include "testing/support/test_support.hpp"
#include "testing/support/virtual_clock.hpp"

namespace tessaryn {
namespace {

using testing::free_permits;

using namespace std::chrono_literals;
using Scope = FileObservationScope;
using Source = ObservationSource;

// "none" has every flag false, "count" only the first, and "all" every flag. Off decides nothing
// for any source. Metadata gives everything only to AI applications. Inspect gives everything
// except to file dialogs, which are only counted.
TEST(FileObservationDecision, TableOfScopeAndSource) {
  const FileObservationDecision none{}, count{true, false, false}, all{true, true, true};
  struct Row {
    Scope scope;
    Source source;
    FileObservationDecision expected;
  };
  const Row rows[] = {
      {Scope::Off, Source::AiApplication, none},      {Scope::Off, Source::Other, none},
      {Scope::Off, Source::FileDialog, none},         {Scope::Metadata, Source::AiApplication, all},
      {Scope::Metadata, Source::Other, count},        {Scope::Metadata, Source::FileDialog, count},
      {Scope::Inspect, Source::AiApplication, all},   {Scope::Inspect, Source::Other, all},
      {Scope::Inspect, Source::FileDialog, count},
  };
  for (const auto& row : rows) {
    // The streamed scope and source numbers identify the failing row.
    EXPECT_EQ(decide_file_observation(row.scope, row.source), row.expected)
        << static_cast<int>(row.scope) << "/" << static_cast<int>(row.source);
  }
}

TEST(TimeWindowCache, PrunesAtTheWindowKeepsFirstTimeAndEvictsTheOldest) {
  const SteadyTime t0{};
  // The cache has a window of 5000 ms and room for three keys.
  DedupeCache cache(5000ms, 3);
  EXPECT_TRUE(check_and_record(cache, "a", t0));
  EXPECT_FALSE(check_and_record(cache, "a", t0 + 4999ms));  // not refreshed by the repeat
  EXPECT_TRUE(check_and_record(cache, "a", t0 + 5000ms));   // age equal to the window: gone
  // An entry stamped ahead of now has age 0 and stays.
  insert_with_eviction(cache, "future", t0 + 60s);
  // "a" was recorded again at 5 s, so at 20 s its age is 15 s, beyond the window, and it is
  // pruned. "future" is kept.
  prune_expired(cache, t0 + 20s);
  EXPECT_TRUE(contains_key(cache, "future"));
  EXPECT_FALSE(contains_key(cache, "a"));

  // The window is 300 s, so every time below lies inside it and only the two-key capacity removes
  // entries.
  DedupeCache small(300s, 2);
  insert_with_eviction(small, "old", t0 + 1s);
  insert_with_eviction(small, "new", t0 + 2s);
  insert_with_eviction(small, "old", t0 + 3s);  // present: only its time changes
  EXPECT_EQ(small.entries.size(), 2u);
  // Re-inserting "old" moved its time to 3 s. That leaves "new", at 2 s, as the oldest entry, so
  // it is evicted.
  EXPECT_TRUE(check_and_record(small, "third", t0 + 4s));  // evicts "new", now the oldest
  EXPECT_TRUE(contains_key(small, "old"));
  EXPECT_FALSE(contains_key(small, "new"));
  EXPECT_EQ(small.entries.size(), 2u);
}

// Parts are kept apart so they cannot run together: "ab"+"c" differs from "a"+"bc". A missing
// instance id differs from an empty one, and the flag and the bundle version each change the key.
// Identical inputs give identical keys.
TEST(ObservationCacheKey, DifferentPartsNeverShareAKey) {
  EXPECT_NE(observation_cache_key({"ab", "c"}), observation_cache_key({"a", "bc"}));
  EXPECT_NE(policy_context_key(std::nullopt, "7", false), policy_context_key("", "7", false));
  EXPECT_NE(policy_context_key("i", "7", false), policy_context_key("i", "7", true));
  EXPECT_NE(policy_context_key("i", "7", false), policy_context_key("i", "8", false));
  EXPECT_EQ(policy_context_key("i", std::nullopt, true), policy_context_key("i", std::nullopt, true));
}

// The name is taken after the last slash or backslash. When nothing remains, as with a drive root,
// a bare drive or an empty path, the name falls back to "file".
TEST(ObservationDisplayName, LastComponentOrFile) {
  EXPECT_EQ(observation_display_name("C:\\Users\\ana\\report.docx"), "report.docx");
  EXPECT_EQ(observation_display_name("/home/ana/notes.txt"), "notes.txt");
  EXPECT_EQ(observation_display_name("C:\\"), "file");
  EXPECT_EQ(observation_display_name("C:"), "file");
  EXPECT_EQ(observation_display_name(""), "file");
}

// Builds a decision with schema version 1, the given action and detectors, and an optional policy
// name.
NativeInspectionDecision decision_of(std::string action, std::vector<std::string> detectors = {},
                                     std::optional<std::string> policy = std::nullopt) {
  NativeInspectionDecision decision;
  decision.schema_version = 1;
  decision.action = std::move(action);
  decision.detector_types = std::move(detectors);
  decision.policy_name = std::move(policy);
  return decision;
}

// Detector codes become readable names. An empty policy name leaves out the "Matched policy"
// sentence. An unidentified application switches to the file-dialog wording. With six detectors
// only the first four are named, so health information never appears.
TEST(FileObservationNotice, BodyText) {
  EXPECT_EQ(file_observation_notice_body("chatgpt.exe", "plan.xlsx",
                                         decision_of("block", {"US_SSN", "EMAIL"}, "Finance")),
            "chatgpt.exe opened plan.xlsx. Detected: US Social Security number, email address. Matched policy "
            "\"Finance\". File-access discovery: Tessaryn saw this file opened. It did not hold or prevent any upload.");
  EXPECT_EQ(file_observation_notice_body("unknown.desktop.application", "a.txt", decision_of("coach", {}, "")),
            "a.txt was selected in a file dialog. The application could not be identified. File-access discovery: "
            "Tessaryn saw this file opened. It did not hold or prevent any upload.");
  const auto six = file_observation_notice_body(
      "x.exe", "f", decision_of("block", {"US_SSN", "EMAIL", "PHONE", "IBAN", "PHI", "LEGAL"}));
  EXPECT_NE(six.find("Detected: US Social Security number, email address, phone number, bank account (IBAN)."),
            std::string::npos)
      << six;
  EXPECT_EQ(six.find("health information"), std::string::npos);
}

// The supervisor is built from a packaged agent description with fixed paths and version, running
// on the given clock.
std::shared_ptr<DesktopSupervisor> make_supervisor(AsyncClock& clock) {
  PackagedDesktopAgent packaged;
  packaged.runtime_path = "/opt/runtime";
  packaged.script_path = "/opt/sidecar.cjs";
  packaged.agent_version = "1.0.0";
  return std::make_shared<DesktopSupervisor>(packaged, clock);
}

// A guard started on a virtual clock, a supervisor with or without a policy client, and a policy
// service whose answers the test queues.
struct ObservationFixture : ::testing::Test {
  std::shared_ptr<testing::FakeShell> shell = testing::FakeShell::create();
  VirtualClock& clock = shell->virtual_clock();
  std::shared_ptr<PasteGuardState> guard = std::make_shared<PasteGuardState>(clock);
  std::shared_ptr<DesktopSupervisor> supervisor = make_supervisor(clock);
  // Queued answers are used front first. When the queue is empty, the inspector answers allow.
  std::deque<Result<NativeInspectionDecision>> answers;
  std::vector<std::string> asked;  // target:path:mode

  void SetUp() override {
    guard->enabled = true;
    guard->mark_started(clock.steady_now() - std::chrono::seconds(31));  // past the start-up grace
    // The presence of this client is what makes the policy service count as ready; the not-ready
    // test resets it. The value() call expects the build to succeed.
    supervisor->inspection_client->client =
        build_native_inspection_client(1, testing::scratch_dir("file-observation")).value();
    // The instance id and the bundle version are part of the policy context. Changing the version
    // later forces a fresh inspection.
    supervisor->status->status.instance_id = "instance-1";
    supervisor->status->status.policy_bundle_version = "7";
  }

  // The display name and the size are ignored. Each call records its request, then returns the
  // next queued answer or allow.
  FileInspector inspector() {
    return [this](DesktopSupervisor&, std::string path, std::string, std::uint64_t, std::string target,
                  NativeInspectionMode mode) -> Task<Result<NativeInspectionDecision>> {
      asked.push_back(target + ":" + path + ":" + std::to_string(static_cast<int>(mode)));
      auto answer = answers.empty() ? Result<NativeInspectionDecision>(decision_of("allow")) : answers.front();
      if (!answers.empty()) answers.pop_front();
      co_return answer;
    };
  }

  // Builds a use with every decision flag set and takes a permit, failing the test if none is
  // free. It runs observe_file_open to completion on the shell's runtime, then checks that the
  // permit came back.
  void observe(std::string process, std::string path, std::uint64_t size = 10, std::uint64_t modified = 1000,
               bool ai = true) {
    ObservedFileUse use;
    use.guard = guard;
    use.app = shell;
    use.supervisor = supervisor;
    use.path = path;
    use.process_name = process;
    use.display_name = observation_display_name(path);
    use.size_bytes = size;
    use.modified_millis = modified;
    use.ai_application = ai;
    use.decision = {true, true, true};
    use.permit = try_take_observation_permit(*guard);
    ASSERT_TRUE(use.permit.has_value());
    shell->runtime().block_on(observe_file_open(std::move(use), inspector()));
    EXPECT_EQ(free_permits(*guard), 2u) << "the permit is given back when the task ends";
  }

  std::size_t notices() const { return shell->notifications().size(); }
  // Counts the entries in the recent-decisions cache, read through the guard's dedupe access.
  std::size_t decisions_kept() {
    return guard->with_dedupe(
        [](const ObservationDedupe& dedupe) { return dedupe.caches[recent_decisions].entries.size(); });
  }
};

// Suppression uses two windows. A process repeating a file within 5 s is suppressed outright. Any
// process reusing a recent decision for the same unchanged file is also suppressed.
TEST_F(ObservationFixture, RepeatsAreSuppressedUntilTheFileOrPolicyChanges) {
  observe("chatgpt.exe", "C:\\a.txt");
  observe("chatgpt.exe", "C:\\a.txt");  // same process, same file, within 5 s
  EXPECT_EQ(guard->inspected.load(), 1u);
  EXPECT_EQ(guard->deduplicated.load(), 1u);

  clock.advance(10s);
  // Served from the recent decision made 10 s ago, so no new inspection is asked for.
  observe("claude.exe", "C:\\a.txt");  // another process, unchanged file, decided 10 s ago
  EXPECT_EQ(guard->inspected.load(), 1u);
  EXPECT_EQ(guard->deduplicated.load(), 2u);

  observe("claude.exe", "C:\\a.txt", 11);  // saved since: new size... but same process within 5 s
  EXPECT_EQ(guard->deduplicated.load(), 3u);
  clock.advance(6s);
  // Six seconds on, the per-process window has passed. The recorded decision no longer matches the
  // new size, so the file is inspected.
  observe("claude.exe", "C:\\a.txt", 11);
  EXPECT_EQ(guard->inspected.load(), 2u);

  clock.advance(6s);
  // The new bundle version changes the policy context, so the earlier decision no longer applies
  // and the file is inspected again.
  supervisor->status->status.policy_bundle_version = "8";
  observe("claude.exe", "C:\\a.txt", 11);
  EXPECT_EQ(guard->inspected.load(), 3u);
  // Each request carries the process name as its target.
  EXPECT_EQ(asked.front(), "chatgpt.exe:C:\\a.txt:1");
}

TEST_F(ObservationFixture, FlaggedFilesNotifyWithinTheLimitsAndAllowStaysSilent) {
  answers.push_back(decision_of("monitor"));
  observe("chatgpt.exe", "C:\\quiet.txt");
  EXPECT_EQ(notices(), 0u);
  EXPECT_EQ(decisions_kept(), 1u) << "allow and monitor are recorded too";
  EXPECT_EQ(guard->component_health(ProtectionComponent::FileObserver).state, ComponentHealthState::Healthy);

  answers.push_back(decision_of("block", {"US_SSN"}, "Finance"));
  observe("chatgpt.exe", "C:\\plan.xlsx");
  ASSERT_EQ(notices(), 1u);
  EXPECT_EQ(shell->notifications()[0].title, "Sensitive file opened");
  EXPECT_TRUE(shell->notifications()[0].body.starts_with("chatgpt.exe opened plan.xlsx. Detected: US Social"));

  clock.advance(1min);
  answers.push_back(decision_of("block"));
  // The name differs only in case from the earlier one, yet it still falls under that
  // application's limit.
  observe("ChatGPT.exe", "C:\\other.docx");  // the same application within 5 minutes
  EXPECT_EQ(notices(), 1u);

  clock.advance(6min);  // decisions and the application limit have expired, the file limits have not
  answers.push_back(decision_of("block", {"US_SSN"}, "Finance"));
  observe("chatgpt.exe", "C:\\plan.xlsx");
  answers.push_back(decision_of("block"));
  observe("ChatGPT.exe", "C:\\other.docx");
  // Both uses are inspected again, five in all, yet neither brings a notice.
  EXPECT_EQ(guard->inspected.load(), 5u);
  EXPECT_EQ(notices(), 1u);
  answers.push_back(decision_of("redact"));
  // A new application and a new file with a redact decision are notified just as a block decision
  // is.
  observe("cursor.exe", "C:\\third.docx");
  EXPECT_EQ(notices(), 2u);
  EXPECT_TRUE(shell->notifications()[1].body.starts_with("cursor.exe opened third.docx."));
}

TEST_F(ObservationFixture, NotReadyServiceDropsTheUseAndErrorsShowNoFileNotice) {
  // Without a client the service is not ready. The use is dropped and counted before any
  // inspection is asked for.
  supervisor->inspection_client->client.reset();
  observe("chatgpt.exe", "C:\\a.txt");
  EXPECT_EQ(guard->dropped_before_ready.load(), 1u);
  EXPECT_EQ(guard->inspected.load(), 0u);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(guard->component_health(ProtectionComponent::FileObserver).code, ComponentProblemCode::IpcUnavailable);
  EXPECT_EQ(guard->component_health(ProtectionComponent::FileObserver).detail, "The local policy service is not ready.");

  supervisor->inspection_client->client =
      build_native_inspection_client(1, testing::scratch_dir("file-observation")).value();
  // A failed answer still counts as an inspection, but it neither notifies nor records a decision.
  answers.push_back(fail("The local policy service did not respond."));
  observe("chatgpt.exe", "C:\\b.txt");
  EXPECT_EQ(guard->inspected.load(), 1u);
  EXPECT_EQ(notices(), 0u);
  EXPECT_EQ(decisions_kept(), 0u) << "an error records no decision";

  // The component is down and its outage was notified: the next decision brings the restored
  // notice instead of the file's own.
  answers.push_back(decision_of("block"));
  observe("chatgpt.exe", "C:\\d.txt");
  ASSERT_EQ(notices(), 1u);
  EXPECT_NE(shell->notifications()[0].title, "Sensitive file opened");
  EXPECT_EQ(guard->component_health(ProtectionComponent::FileObserver).state, ComponentHealthState::Healthy);

  guard->enabled = false;
  // The count stays at 2: a.txt was dropped, while b.txt and d.txt were inspected. A use made
  // while the guard is switched off is not inspected.
  observe("chatgpt.exe", "C:\\c.txt");
  EXPECT_EQ(guard->inspected.load(), 2u);
}

TEST_F(ObservationFixture, TheTasksOneInstantServesTheReportAfterALongInspection) {
  // Taken 25 s after the guard started, inside the start-up grace; the answer comes 10 s later.
  guard = std::make_shared<PasteGuardState>(clock);
  guard->enabled = true;
  guard->mark_started(clock.steady_now() - 25s);
  answers.push_back(fail("The local policy service did not respond."));
  auto slow = [this, inner = inspector()](DesktopSupervisor& s, std::string path, std::string name, std::uint64_t size,
                                          std::string target, NativeInspectionMode mode)
      -> Task<Result<NativeInspectionDecision>> {
    // Time passes while the inspection waits (nothing else to settle in the meantime).
    clock.set_settle({});
    clock.advance(10s);
    clock.set_settle([this] { shell->runtime().run_until_idle(); });
    co_return co_await inner(s, std::move(path), std::move(name), size, std::move(target), mode);
  };
  ObservedFileUse use;
  use.guard = guard;
  use.app = shell;
  use.supervisor = supervisor;
  use.path = "C:\\slow.txt";
  use.process_name = "chatgpt.exe";
  use.display_name = "slow.txt";
  use.size_bytes = 10;
  use.ai_application = true;
  use.decision = {true, true, true};
  use.permit = try_take_observation_permit(*guard);
  shell->runtime().block_on(observe_file_open(std::move(use), slow));
  // The failure is reported at the instant the task began (25 s), not at 35 s when the answer
  // came, so the grace still applies.
  EXPECT_EQ(guard->component_health(ProtectionComponent::FileObserver).state, ComponentHealthState::Starting)
      << "reported at 25 s, inside the grace";
  EXPECT_EQ(notices(), 0u);
}

// At most two permits exist. Releasing one returns it for the next take.
TEST(ObservationPermits, TwoAtMostAndGivenBackOnRelease) {
  auto guard = std::make_shared<PasteGuardState>();
  auto first = try_take_observation_permit(*guard);
  auto second = try_take_observation_permit(*guard);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(try_take_observation_permit(*guard));
  first.reset();
  auto third = try_take_observation_permit(*guard);
  EXPECT_TRUE(third);
  ObservationPermit moved = std::move(*third);
  third.reset();  // the moved-from permit gives nothing back
  // The moved-to permit still holds the slot, so a third take fails.
  EXPECT_FALSE(try_take_observation_permit(*guard));
}

}  // namespace
}  // namespace tessaryn
