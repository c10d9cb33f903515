/*
 * Tests of setup_app, driven through a WiredShell whose fake shell and operations table record
 * each operation call into a shared log. Each test compares that call order, the lines a
 * CapturedLog catches, and what setup leaves in the AppState cells (desktop supervisor, state
 * directory, paste guard). Setup resolves its folders first; a failure there returns a sentence
 * before any operation runs, though the scheme registration already made stays. After that, the
 * branch is chosen from the managed file, then the vault credentials, then whether the packaged
 * desktop agent loaded. Every case builds a fresh WiredShell, so counters and logs never carry
 * over between cases.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "guard/app_blocker.hpp"
#include "agent/tests/app/wired_shell.hpp"
#include "mcp/mcp_scanner.hpp"
#include "guard/accessibility_guard.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "guard/activity_queue.hpp"
#include "sidecar/packaged_sidecar.hpp"
#include "trust/mdm_provisioning.hpp"

namespace tessaryn {
namespace {

using testing::CapturedLog;
using testing::WiredShell;
using Strings = std::vector<std::string>;

// The calls that follow the folder steps, in the order setup makes them, for a device that is
// not configured and has its packaged desktop agent.
const Strings unconfigured_with_supervisor = {
    "load_packaged_desktop_agent",
    "read_managed_enrollment",
    "load_desktop_agent_credentials",
    "activate_services_unconfigured",
    "retry_revocation_confirmation",
    "run_mcp_inventory_reporter",
    "run_mcp_inventory_scanner",
    "publish_app_status",
    "report_posture_periodically",
    "setup_tray",
};

// A managed enrolment whose only varying field is the paste-guard flag, so the branch cases can
// show that a managed file's own flag decides the guard.
ManagedEnrollment managed(bool enable_paste_guard) {
  return ManagedEnrollment{.legacy_raw_key_enrollment = false,
                           .organization_id = SecretString("org_managed"),
                           .sensor_key = SecretString("sk_managed"),
                           .ingest_url = "https://ingest.example.test",
                           .enable_paste_guard = enable_paste_guard};
}

// Credentials as the vault would return them; when the loader answers with these, setup takes a
// configured branch, and in every such case the paste guard ends up enabled.
DesktopAgentCredentials vault_credentials() {
  return DesktopAgentCredentials{SecretString("sk_vault"), SecretString("org_vault"), "https://ingest.tessaryn.com"};
}

// The default wiring: nothing configured, the packaged agent present, and no failures, so no log
// line is expected at all.
TEST(Setup, RunsItsStepsInOrderAndLeavesStateBehind) {
  WiredShell wired;
  CapturedLog log;
  ASSERT_TRUE(setup_app(wired.shell, wired.ops));
  EXPECT_EQ(wired.log->calls(), unconfigured_with_supervisor);
  // Exactly one scheme registration and one deep-link listener; a second setup path registering
  // again would show up here.
  EXPECT_EQ(wired.shell->scheme_registrations(), 1u);
  EXPECT_EQ(wired.shell->listener_count(deep_link_event), 1u);

  auto supervisor = wired.state.desktop_supervisor->read();
  ASSERT_NE(supervisor, nullptr);
  // The supervisor's paths come from the fake shell's resource folder under /opt/tessaryn.
  EXPECT_EQ(supervisor->runtime_path, std::filesystem::path("/opt/tessaryn/tessaryn-desktop-runtime.exe"));
  EXPECT_EQ(supervisor->script_path, std::filesystem::path("/opt/tessaryn/tessaryn-desktop-agent-sidecar.cjs"));
  EXPECT_TRUE(supervisor->services->publish_blocked_applications) << "the sidecar's list reaches the blocker";
  EXPECT_EQ(wired.state.state_dir->read(), std::filesystem::path("/home/user/.config/com.tessaryn.desktop"));
  // Off because no enrolment source supplied a paste-guard flag.
  EXPECT_FALSE(wired.state.paste_guard->enabled.load());
  // Setup hands the app handle to the blocked-app registry, so the registry is no longer empty
  // afterwards.
  EXPECT_NE(init_blocked_app_registry().app_handle(), nullptr);
  EXPECT_TRUE(log.lines().empty());
}

// Each case gives the autostart read result, the enable result, the number of enable calls
// expected, and the log lines.
TEST(Setup, LaunchAtLoginIsRestored) {
  struct Case {
    const char* name;
    Result<bool> state;
    Status enable;
    std::size_t enable_calls;
    Strings lines;
  };
  // Traced: "unreadable" warns about the read and still calls enable once, but that enable's
  // failure ("Still unavailable.") adds no second line; "on" never calls enable.
  const std::vector<Case> cases = {
      {"on", true, {}, 0, {}},
      {"off, enabled", false, {}, 1, {" INFO tessaryn_desktop_lib: Launch at login was re-enabled."}},
      {"off, enabling fails",
       false,
       fail("Access is denied."),
       1,
       {" WARN tessaryn_desktop_lib: Launch at login could not be restored: Access is denied."}},
      {"unreadable",
       fail("The registry is unavailable."),
       fail("Still unavailable."),
       1,
       {" WARN tessaryn_desktop_lib: Launch at login state could not be read: The registry is unavailable."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh shell per case so the enable-call counter starts at zero.
    WiredShell wired;
    wired.shell->set_autostart(c.state);
    wired.shell->set_autostart_enable_result(c.enable);
    CapturedLog log;
    ASSERT_TRUE(setup_app(wired.shell, wired.ops));
    EXPECT_EQ(wired.shell->autostart_enable_calls(), c.enable_calls);
    EXPECT_EQ(log.lines(), c.lines);
    // Whatever happens to autostart, the rest of setup runs the same calls.
    EXPECT_EQ(wired.log->calls(), unconfigured_with_supervisor);
  }
}

// Both deep-link failures become WARN lines; setup still succeeds and makes the full sequence of
// calls.
TEST(Setup, SchemeAndDeepLinkFailuresAreWarningsOnly) {
  WiredShell wired;
  wired.shell->set_deep_link_register_result(fail("The class key is read-only."));
  wired.shell->set_deep_link_current(fail("No link state."));
  CapturedLog log;
  ASSERT_TRUE(setup_app(wired.shell, wired.ops));
  EXPECT_EQ(log.lines(), (Strings{
                             " WARN tessaryn_desktop_lib: The tessaryn:// handler could not be registered: The class "
                             "key is read-only.",
                             " WARN tessaryn_desktop_lib: Deep-link state could not be read: No link state.",
                         }));
  EXPECT_EQ(wired.log->calls(), unconfigured_with_supervisor);
}

// Only a link whose host is exactly device-authorization, with no port, is handed to the
// authorization completion.
TEST(Setup, StartLinksThatAreCallbacksAreHandedOn) {
  const std::string callback = "tessaryn://device-authorization?code=c1&state=s1";
  struct Case {
    Strings links;
    Strings completions;
  };
  // Traced: the port 8443 link and the other-host link yield nothing; "--autostart" is skipped,
  // and the callback given twice is handed on twice, with no de-duplication.
  const std::vector<Case> cases = {
      {{callback}, {"authorization_completion:" + callback}},
      {{"tessaryn://device-authorization:8443?code=c1&state=s1"}, {}},
      {{"tessaryn://other-host?code=c1&state=s1"}, {}},
      {{"--autostart", callback, callback}, {"authorization_completion:" + callback, "authorization_completion:" + callback}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.links.front());
    WiredShell wired;
    wired.shell->set_deep_link_current(std::optional<Strings>(c.links));
    ASSERT_TRUE(setup_app(wired.shell, wired.ops));
    Strings completions;
    // Keeps only the completion entries from the full call log.
    for (const auto& call : wired.log->calls()) {
      if (call.starts_with("authorization_completion:")) completions.push_back(call);
    }
    EXPECT_EQ(completions, c.completions);
  }
}

// A link arriving after setup, in the argument list of a later launch whose first entry is the
// executable path, reaches the completion exactly once.
TEST(Setup, DeepLinkEventsReachTheCompletion) {
  WiredShell wired;
  ASSERT_TRUE(setup_app(wired.shell, wired.ops));
  wired.shell->deep_link_handle_cli_args({"/opt/tessaryn/tessaryn-desktop.exe", "tessaryn://device-authorization?code=a&state=b"});
  EXPECT_EQ(wired.log->count("authorization_completion:tessaryn://device-authorization?code=a&state=b"), 1u);
}

// A folder that cannot be resolved stops setup with its sentence; nothing after it runs.
TEST(Setup, UnavailableFoldersFailSetup) {
  // Each case breaks one folder lookup on the fake shell and names the sentence setup must return.
  struct Case {
    const char* name;
    std::function<void(testing::FakeShell&)> break_it;
    std::string_view sentence;
  };
  // "agent.exe" is a bare file name, so the executable path resolves but yields no usable
  // directory.
  const std::vector<Case> cases = {
      {"executable path", [](testing::FakeShell& s) { s.set_executable_path(fail("no path")); },
       executable_path_unavailable},
      {"executable directory", [](testing::FakeShell& s) { s.set_executable_path(std::filesystem::path("agent.exe")); },
       executable_dir_unavailable},
      {"resource directory", [](testing::FakeShell& s) { s.set_resource_dir(fail("no resources")); },
       resource_dir_unavailable},
      {"state directory", [](testing::FakeShell& s) { s.set_app_data_dir(fail("no roaming folder")); },
       state_dir_unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WiredShell wired;
    c.break_it(*wired.shell);
    CapturedLog log;
    auto outcome = setup_app(wired.shell, wired.ops);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.sentence);
    // The failure shows only in the returned sentence: no operation ran, no state cell was
    // written, and nothing was logged.
    EXPECT_TRUE(wired.log->calls().empty());
    EXPECT_EQ(wired.state.desktop_supervisor->read(), nullptr);
    EXPECT_EQ(wired.state.state_dir->read(), std::nullopt);
    EXPECT_TRUE(log.lines().empty());
    // What came before stays: the scheme was registered.
    EXPECT_EQ(wired.shell->scheme_registrations(), 1u);
  }
}

// The real check of the packaged files, on a resource folder without them: an error line, and
// with vault credentials the activation-only branch; the tray and the periodic tasks start.
TEST(Setup, MissingSidecarStillStartsTrayAndTasks) {
  // An empty scratch folder serves as both the executable folder and the resource folder, so the
  // real loader finds no packaged files.
  WiredShell wired;
  const auto folder = testing::scratch_dir("setup-no-sidecar");
  wired.shell->set_executable_path(folder / "tessaryn-desktop.exe");
  wired.shell->set_resource_dir(folder);
  // The real loader replaces the logging fake, so load_packaged_desktop_agent is absent from the
  // expected calls.
  wired.ops->load_packaged_desktop_agent = [](const std::filesystem::path& executable_dir,
                                              const std::filesystem::path& resource_dir) {
    return load_packaged_desktop_agent(executable_dir, resource_dir);
  };
  wired.ops->load_desktop_agent_credentials = [log = wired.log]() -> std::optional<DesktopAgentCredentials> {
    log->add("load_desktop_agent_credentials");
    return vault_credentials();
  };
  CapturedLog log;
  ASSERT_TRUE(setup_app(wired.shell, wired.ops));
  const Strings lines = log.lines();
  // Only the ERROR line's prefix is checked, because the rest comes from the real loader.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("ERROR tessaryn_desktop_lib: The packaged desktop-agent could not be loaded: "))
      << lines[0];
  EXPECT_EQ(lines[1],
            " WARN tessaryn_desktop_lib: Endpoint credentials are present, but the packaged desktop-agent is "
            "unavailable.");
  EXPECT_EQ(wired.log->calls(), (Strings{
                                    "read_managed_enrollment",
                                    "load_desktop_agent_credentials",
                                    "activate_services_without_agent",
                                    "retry_revocation_confirmation",
                                    "run_mcp_inventory_reporter",
                                    "run_mcp_inventory_scanner",
                                    "publish_app_status",
                                    "report_posture_periodically",
                                    "setup_tray",
                                }));
  // No supervisor is stored, yet the vault credentials still turn the paste guard on.
  EXPECT_EQ(wired.state.desktop_supervisor->read(), nullptr);
  EXPECT_TRUE(wired.state.paste_guard->enabled.load());
  EXPECT_EQ(wired.state.state_dir->read(), std::filesystem::path("/home/user/.config/com.tessaryn.desktop"));
}

// expected_calls covers the slice from the managed-file read up to, but not including, the
// revocation retry.
TEST(Setup, EndpointConfigurationChoosesTheBranch) {
  struct Case {
    const char* name;
    Result<std::optional<ManagedEnrollment>> (*managed_file)();
    bool vault_has_credentials;
    bool packaged;
    Strings expected_calls;  // from the managed-file read on, up to the revocation retry
    bool paste_guard;
    Strings lines;
  };
  // Traced: a rejected managed file logs its ERROR and goes unconfigured without reading the
  // vault, although the vault has credentials; a present managed file also skips the vault read.
  const std::vector<Case> cases = {
      {"rejected managed file, vault credentials",
       [] { return Result<std::optional<ManagedEnrollment>>(fail("Managed endpoint configuration is invalid: bad.")); },
       true,
       true,
       {"read_managed_enrollment", "activate_services_unconfigured"},
       false,
       {"ERROR tessaryn_desktop_lib: Managed endpoint configuration is invalid: bad."}},
      {"managed file without paste guard, supervisor",
       [] { return Result<std::optional<ManagedEnrollment>>(std::optional<ManagedEnrollment>(managed(false))); },
       true,
       true,
       {"read_managed_enrollment", "start_accessibility_guard", "start_agent_and_activate_services"},
       false,
       {}},
      {"managed file with paste guard, no supervisor",
       [] { return Result<std::optional<ManagedEnrollment>>(std::optional<ManagedEnrollment>(managed(true))); },
       false,
       false,
       {"read_managed_enrollment", "activate_services_without_agent"},
       true,
       {" WARN tessaryn_desktop_lib: Endpoint credentials are present, but the packaged desktop-agent is "
        "unavailable."}},
      {"vault credentials, supervisor",
       [] { return Result<std::optional<ManagedEnrollment>>(std::optional<ManagedEnrollment>()); },
       true,
       true,
       {"read_managed_enrollment", "load_desktop_agent_credentials", "start_accessibility_guard",
        "start_agent_and_activate_services"},
       true,
       {}},
      {"nothing configured, supervisor",
       [] { return Result<std::optional<ManagedEnrollment>>(std::optional<ManagedEnrollment>()); },
       false,
       true,
       {"read_managed_enrollment", "load_desktop_agent_credentials", "activate_services_unconfigured"},
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WiredShell wired;
    auto log_calls = wired.log;
    // Both readers are replaced per case with fakes that log their call before answering from the
    // case's data.
    wired.ops->read_managed_enrollment = [log_calls, read = c.managed_file] {
      log_calls->add("read_managed_enrollment");
      return read();
    };
    wired.ops->load_desktop_agent_credentials = [log_calls, has = c.vault_has_credentials] {
      log_calls->add("load_desktop_agent_credentials");
      return has ? std::optional<DesktopAgentCredentials>(vault_credentials()) : std::nullopt;
    };
    // Without packaging, the loader fails with a fixed sentence whose ERROR line comes first in
    // the log.
    if (!c.packaged) {
      wired.ops->load_packaged_desktop_agent = [](const std::filesystem::path&,
                                                  const std::filesystem::path&) -> Result<PackagedDesktopAgent> {
        return fail("Required packaged resource sidecar-manifest.json is unavailable.");
      };
    }
    CapturedLog log;
    ASSERT_TRUE(setup_app(wired.shell, wired.ops));
    Strings calls = wired.log->calls();
    // If either call is missing, find returns end, and the slice comparison fails instead of
    // crashing.
    auto first = std::find(calls.begin(), calls.end(), "read_managed_enrollment");
    auto last = std::find(calls.begin(), calls.end(), "retry_revocation_confirmation");
    EXPECT_EQ(Strings(first, last), c.expected_calls);
    EXPECT_EQ(wired.state.paste_guard->enabled.load(), c.paste_guard);
    Strings lines = log.lines();
    if (!c.packaged) lines.erase(lines.begin());  // the load failure's own line
    EXPECT_EQ(lines, c.lines);
    // A supervisor is stored exactly when the packaged load succeeded, whatever the enrolment
    // branch.
    EXPECT_EQ(wired.state.desktop_supervisor->read() != nullptr, c.packaged);
  }
}

// Through the shell as `run` builds it: the main window exists before setup, and a failing
// setup is reported to the shell (which ends the process).
TEST(Setup, TheShellRunsSetupAfterCreatingTheMainWindow) {
  WiredShell wired;
  bool window_seen_by_setup = false;
  // The tray step runs inside setup, so it records whether the main window already existed at that
  // point.
  wired.ops->setup_tray = [&](const AppHandle& app) { window_seen_by_setup = app->has_window("main"); };
  std::vector<RunEventKind> run_events;
  ASSERT_TRUE(wired.shell->start([&](const AppHandle&, const RunEvent& event) { run_events.push_back(event.kind); }));
  EXPECT_TRUE(window_seen_by_setup);
  // A successful start reports a single Ready run event.
  EXPECT_EQ(run_events, std::vector<RunEventKind>{RunEventKind::Ready});
  auto main = wired.shell->window("main");
  ASSERT_TRUE(main);
  // The main window is shown and focused after start.
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);

  WiredShell broken;
  broken.shell->set_app_data_dir(fail("no roaming folder"));
  // A failing setup surfaces as start's own error, carrying the same sentence setup_app returns.
  auto outcome = broken.shell->start();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), state_dir_unavailable);
}

}  // namespace
}  // namespace tessaryn
