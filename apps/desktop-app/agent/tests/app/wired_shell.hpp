/*
 * Test scaffolding that builds a FakeShell through make_shell_builder, with an AppState and an
 * AgentOperations table. Each operation in the table appends its name, and for some its key
 * argument, to a shared mutex-guarded CallLog, then answers with a fixed success. A test
 * constructs WiredShell, may replace entries in ops before the shell invokes them, drives the
 * shell, then reads log->calls() or count() to see which operations ran and in what order. The
 * ready and done helpers supply already-finished tasks for those answers.
 */
#pragma once
// A FakeShell wired as `run` wires the real one, with operations that record each call and
// answer as the test says.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/agent_shell.hpp"
#include "core/app_state.hpp"
#include "testing/support/virtual_clock.hpp"
#include "base/logging.hpp"
#include "agent/tests/app/blank_operations.hpp"
#include "agent/tests/support/fake_shell.hpp"
#include "agent/tests/support/shell_helpers.hpp"
#include "core/agent_operations.hpp"
#include "core/status_signal.hpp"
#include "testing/support/test_support.hpp"
#include "guard/accessibility_guard.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "sidecar/packaged_sidecar.hpp"
#include "trust/mdm_provisioning.hpp"
#include "app/program.hpp"

namespace tessaryn::testing {

// The names of the operations called, in order.
class CallLog {
 public:
  // Every member takes the lock, so a multi-thread shell's workers can write the log while the
  // test reads it.
  void add(std::string name) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(name));
  }
  // Returns a copy taken under the lock, so the caller never sees a half-updated vector.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Counts whole entries only: count("test_dlp_scan") does not match an entry such as
  // "test_dlp_scan:abc".
  std::size_t count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), name));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  // Mutable so the const readers can still lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A task that is already done with `value`.
template <class T>
Task<T> ready(T value) {
  // The body has no suspension point, so awaiting the task yields the value at once.
  co_return value;
}
inline Task<void> done() { co_return; }

// Every operation records its name when it is called (for a task: when the task is made,
// which is when it is spawned) and succeeds with a plain value.
inline std::shared_ptr<AgentOperations> recording_operations(std::shared_ptr<CallLog> log) {
  using Json = nlohmann::ordered_json;
  // Starts from the blank table, so any operation not overridden here keeps its blank behaviour.
  auto ops = std::make_shared<AgentOperations>(blank_agent_operations());
  ops->check_status = [log](AppHandle, AppState) {
    log->add("check_status");
    return ready(Result<std::string>(R"({"is_configured":false})"));
  };
  ops->remove_configuration = [log](AppState) {
    log->add("remove_configuration");
    return ready(Status{});
  };
  ops->test_dlp_scan = [log](std::string text) {
    // Name and argument are joined with a colon, e.g. a call with "abc" logs "test_dlp_scan:abc";
    // the reply echoes the text as its redacted form with no findings.
    log->add("test_dlp_scan:" + text);
    return ready(Result<Json>(Json{{"has_violations", false}, {"redacted_text", text}, {"findings", Json::array()}}));
  };
  ops->begin_browser_enrollment = [log](AppHandle, AppState, std::optional<std::string> locale) {
    // A missing locale is logged as "(none)", so tests can tell it apart from any given locale.
    log->add("begin_browser_enrollment:" + locale.value_or("(none)"));
    return ready(Result<BrowserEnrollmentStatus>(BrowserEnrollmentStatus{"AWAITING_BROWSER", "Continue in your browser."}));
  };
  ops->enroll_with_token = [log](AppState, std::shared_ptr<SecretString> token) {
    // The exposed token text goes into the log, so a test can check which token arrived.
    log->add("enroll_with_token:" + std::string(token->expose()));
    return ready(Result<BrowserEnrollmentStatus>(BrowserEnrollmentStatus{"ACTIVE", "Enrolled."}));
  };
  ops->sign_out_on_this_device = [log](AppState) {
    log->add("sign_out_on_this_device");
    return ready(Status{});
  };
  ops->enable_mcp_protection = [log](AppState) {
    log->add("enable_mcp_protection");
    return ready(Result<McpManagementResult>(McpManagementResult{2, 3, 1}));
  };
  ops->disable_mcp_protection = [log]() {
    log->add("disable_mcp_protection");
    return ready(Result<McpManagementResult>(McpManagementResult{1, 0, 0}));
  };
  ops->configured_application_url = [log]() -> Result<std::string> {
    log->add("configured_application_url");
    return std::string("https://app.tessaryn.com");
  };
  // Runs synchronously and returns nothing, unlike the task-returning operations around it.
  ops->start_accessibility_guard = [log](PasteGuardState&, AppHandle, std::shared_ptr<DesktopSupervisor>) {
    log->add("start_accessibility_guard");
  };
  ops->load_packaged_desktop_agent = [log](const std::filesystem::path& executable_dir,
                                           const std::filesystem::path& resource_dir) -> Result<PackagedDesktopAgent> {
    log->add("load_packaged_desktop_agent");
    // The paths are joined onto the directories the caller passes, so a test can check which
    // directories were used; the version is fixed at "1.2.3".
    return PackagedDesktopAgent{executable_dir / "tessaryn-desktop-runtime.exe",
                                resource_dir / "tessaryn-desktop-agent-sidecar.cjs", "1.2.3", false};
  };
  ops->read_managed_enrollment = [log]() -> Result<std::optional<ManagedEnrollment>> {
    log->add("read_managed_enrollment");
    return std::optional<ManagedEnrollment>();
  };
  ops->load_desktop_agent_credentials = [log]() -> std::optional<DesktopAgentCredentials> {
    log->add("load_desktop_agent_credentials");
    return std::nullopt;
  };
  ops->report_protected_paste_posture = [log](AppState) {
    log->add("report_protected_paste_posture");
    return done();
  };
  ops->authorization_completion = [log](AppHandle, std::string url) {
    log->add("authorization_completion:" + url);
    return done();
  };
  ops->start_agent_and_activate_services = [log](std::shared_ptr<DesktopSupervisor>,
                                                 std::shared_ptr<DesktopAgentCredentials>, std::filesystem::path,
                                                 AppState) {
    log->add("start_agent_and_activate_services");
    return done();
  };
  ops->activate_services_without_agent = [log](AppState) {
    log->add("activate_services_without_agent");
    return done();
  };
  ops->activate_services_unconfigured = [log](AppState) {
    log->add("activate_services_unconfigured");
    return done();
  };
  ops->retry_revocation_confirmation = [log](AppState) {
    log->add("retry_revocation_confirmation");
    return done();
  };
  ops->run_mcp_inventory_reporter = [log](AppHandle) {
    log->add("run_mcp_inventory_reporter");
    return done();
  };
  ops->run_mcp_inventory_scanner = [log](AppHandle) {
    log->add("run_mcp_inventory_scanner");
    return done();
  };
  ops->publish_app_status = [log](AppHandle) {
    log->add("publish_app_status");
    return done();
  };
  ops->report_posture_periodically = [log](AppHandle) {
    log->add("report_posture_periodically");
    return done();
  };
  ops->setup_tray = [log](const AppHandle&) { log->add("setup_tray"); };
  return ops;
}

// A FakeShell built from `run`'s builder with the given operations. The operations may still
// be changed before the shell calls them.
struct WiredShell {
  // Members are initialised in declaration order: shell before state, because state needs shell's
  // virtual clock, and log before ops, because ops records into log.
  explicit WiredShell(FakeShell::Options options = {})
      : multi_thread(options.multi_thread),
        shell(FakeShell::create(options)),
        log(std::make_shared<CallLog>()),
        ops(recording_operations(log)),
        state(create_app_state(scratch_dir("wired-shell") / "event-queue.json", shell->virtual_clock())) {
    // The builder is installed from the same state and ops kept as members, so tests can inspect
    // and adjust them.
    shell->install(make_shell_builder(state, ops));
  }
  // Tasks that hold the application handle while they wait (the guard's restart watch) would
  // keep the shell alive; let them run out.
  ~WiredShell() {
    // Only single-thread shells are advanced here; two minutes of virtual time lets those waits
    // expire.
    if (!multi_thread) shell->virtual_clock().advance(std::chrono::minutes(2));
  }
  WiredShell(const WiredShell&) = delete;
  WiredShell& operator=(const WiredShell&) = delete;

  bool multi_thread;
  std::shared_ptr<FakeShell> shell;
  std::shared_ptr<CallLog> log;
  std::shared_ptr<AgentOperations> ops;
  AppState state;
};

}  // namespace tessaryn::testing
