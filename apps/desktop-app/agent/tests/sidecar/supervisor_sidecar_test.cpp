// The supervisor end to end against the fake sidecar: a real child process speaking the
// control API and the local policy service over loopback HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "agent/tests/sidecar/sidecar_harness.hpp"
#include "agent/tests/support/shell_helpers.hpp"
#include "sidecar/policy_service_client.hpp"
#include "sidecar/sidecar_proof_signer.hpp"
#include "agent/tests/trust/device_trust_test_support.hpp"
#include "agent/tests/trust/signer_client.hpp"
#include "base/encoding.hpp"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::SidecarHarness;

// Predicate for harness.wait_for: true once the snapshot's state is Running, whatever last_error
// or restart_count hold.
bool running(const DesktopServiceStatus& status) { return status.state == DesktopServiceState::Running; }

// One launch that goes well: the bootstrap file the supervisor writes, the status built from the
// fake's reply, the inspection client it installs, and the order of requests on stop.
TEST(SupervisorSidecar, StartsReportsRunningAndStopsGracefully) {
  SidecarHarness harness("supervisor-start");
  // Each entry of the scenario array configures one launch of the fake. This one asks for 24
  // recent items, but only 8 reach the snapshot below.
  harness.scenario(json::array({json{{"recent_count", 24}, {"last_error", "policy sync failed"}}}));
  ASSERT_TRUE(harness.start());
  ASSERT_TRUE(harness.wait_for(running));

  // nlohmann::json keeps keys sorted, so the key order is checked on the raw text through
  // ordered_json, which keeps them in file order.
  const json bootstrap = json::parse(harness.record(0, "bootstrap"));
  const std::string raw = harness.record(0, "bootstrap");
  // The file ends with the closing brace, with no newline or other text after the object.
  EXPECT_EQ(raw.back(), '}');
  const auto ordered = nlohmann::ordered_json::parse(raw);
  EXPECT_EQ(ordered.size(), 8u);
  std::vector<std::string> order;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) order.push_back(it.key());
  EXPECT_THAT(order, ::testing::ElementsAre("schemaVersion", "instanceId", "controlToken", "sensorKey", "organizationId",
                                            "ingestUrl", "stateDir", "port"));
  // The control token has a fixed length of 43 characters.
  EXPECT_EQ(bootstrap["controlToken"].get<std::string>().size(), 43u);
  EXPECT_EQ(bootstrap["sensorKey"], "tessaryn_sk_test_credential");
  // The sidecar gets a single argument: the path of the scenario file.
  EXPECT_EQ(harness.record(0, "args"), harness.scenario_path().string());

  // Instance id, version, policy source, queue length and last error all come from the fake's
  // status reply, checked against the supervisor's snapshot.
  const DesktopServiceStatus status = harness.snapshot();
  EXPECT_EQ(status.instance_id, bootstrap["instanceId"].get<std::string>());
  EXPECT_EQ(status.version, "1.4.2");
  EXPECT_EQ(status.policy_source, "network");
  EXPECT_EQ(status.queued_events, 3u);
  EXPECT_EQ(status.last_error, "policy sync failed");
  EXPECT_EQ(status.activity.recent.size(), 8u);
  EXPECT_EQ(status.restart_count, 0u);
  // The policy-service client is installed with the sidecar's port.
  {
    // The lambda captures nothing and takes the cell as a parameter, because a coroutine copies
    // its parameters into its frame. Captures would live in the temporary lambda object, which is
    // gone before the coroutine ends.
    auto cell = harness.supervisor()->inspection_client;
    auto client = harness.runtime().block_on([](auto cell) -> Task<std::optional<NativeInspectionClient>> {
      auto guard = co_await cell->lock.read();
      co_return cell->client;
    }(cell));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->inspect_url,
              "http://127.0.0.1:" + std::to_string(bootstrap["port"].get<int>()) + "/v1/native/inspect");
  }

  // After stop, the snapshot equals the reset state, with no trace of the finished run.
  harness.stop();
  EXPECT_EQ(harness.snapshot(), reset_desktop_agent_state());
  const std::string log = harness.record(0, "log");
  // The fake's log shows that stopping polls the status once more, then drains, then asks for
  // shutdown, and that no request was logged as bad-token.
  EXPECT_THAT(log, HasSubstr("GET /v1/control/status ok"));
  EXPECT_THAT(log, HasSubstr("POST /v1/control/drain ok"));
  EXPECT_THAT(log, HasSubstr("POST /v1/control/shutdown ok"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("bad-token")));
  // no_child_left checks that no sidecar process is still running.
  EXPECT_TRUE(harness.no_child_left());
}

TEST(SupervisorSidecar, BootstrapCarriesTheProofSignerLast) {
  auto shut = std::make_shared<std::atomic<int>>(0);
  SupervisorServices services;
  // Returns a fixed signer with port 4242. Its shutdown counts calls through a shared_ptr copy, so
  // the counter stays valid however long the supervisor keeps the signer.
  services.start_proof_signer = [shut]() -> Task<Result<std::shared_ptr<RunningProofSigner>>> {
    auto signer = std::make_shared<RunningProofSigner>();
    signer->port = 4242;
    signer->token = SecretString("proof-token");
    signer->shutdown = [shut]() -> Task<void> {
      shut->fetch_add(1);
      co_return;
    };
    co_return signer;
  };
  SidecarHarness harness("supervisor-proof", std::move(services));
  harness.scenario(json::array({json::object()}));
  ASSERT_TRUE(harness.start());
  ASSERT_TRUE(harness.wait_for(running));
  const auto bootstrap = nlohmann::ordered_json::parse(harness.record(0, "bootstrap"));
  // Nine keys: the eight of the plain bootstrap plus dataPlaneProof, which must come last.
  ASSERT_EQ(bootstrap.size(), 9u);
  EXPECT_EQ(std::prev(bootstrap.end()).key(), "dataPlaneProof");
  // dump() on a plain json sorts keys, so port is printed before token.
  EXPECT_EQ(bootstrap["dataPlaneProof"].dump(), R"({"port":4242,"token":"proof-token"})");
  harness.stop();
  // Stopping the supervisor shuts the signer down exactly once.
  EXPECT_EQ(shut->load(), 1);
}

TEST(SupervisorSidecar, TheDevicesSignerServesTheTokenInTheBootstrapUntilTheStop) {
  platform::FakeCredentialStore store;
  StatusChangeNotifier signal;
  CredentialVault vault{store, nullptr, signal};
  const Ed25519PublicKey key = testing::enroll_test_device(vault);
  SupervisorServices services;
  // Here the signer is the real one, fed from the vault in which the test device was just
  // enrolled.
  services.start_proof_signer = desktop_agent_proof_signer(ProofSignerOptions{testing::vault_sources(vault)});
  SidecarHarness harness("supervisor-real-signer", std::move(services));
  harness.scenario(json::array({json::object()}));
  ASSERT_TRUE(harness.start());
  ASSERT_TRUE(harness.wait_for(running));
  const auto bootstrap = json::parse(harness.record(0, "bootstrap"));
  const auto port = bootstrap["dataPlaneProof"]["port"].get<std::uint16_t>();
  const auto token = bootstrap["dataPlaneProof"]["token"].get<std::string>();
  EXPECT_EQ(token.size(), 43u);

  // What the sidecar would ask: a proof for its own grant, signed by the device key.
  const std::string hash = sha256_hex(std::string_view("null"));
  const json headers =
      json::parse(testing::SignerClient(port).exchange(testing::sign_request_json(token, "GET", "/v1/policy", hash)))["headers"];
  EXPECT_EQ(headers["x-tessaryn-grant-id"], testing::test_desktop_grant_id);
  EXPECT_TRUE(testing::proof_headers_verify(headers, key, "DESKTOP_AGENT", "GET", "/v1/policy", hash));

  // Stopped with the attempt: the port takes no connection.
  harness.stop();
  // SignerClient connects in its constructor, so a refused connection shows up as the constructor
  // throwing.
  EXPECT_THROW(testing::SignerClient{port}, boost::system::system_error);
}

// Each case maps a child that exits before ready (exit code plus stderr) to the sentence and state
// the supervisor reports.
TEST(SupervisorSidecar, ExitBeforeReadySentences) {
  struct Case {
    json exit;
    std::string reason;
    DesktopServiceState state;
  };
  const std::string unenrolled(device_unenrolled_sentence);
  const Case cases[] = {
      {{{"code", 1}}, "The desktop agent stopped before it became ready (exit code: 1).", DesktopServiceState::Degraded},
      {{{"code", 9}, {"stderr", "bad option: --use-system-ca\n"}},
       "Desktop protection could not start. Restart Tessaryn and try again.",
       DesktopServiceState::Degraded},
      {{{"code", 1}, {"stderr", "fatal: " + unenrolled + "\n"}}, unenrolled, DesktopServiceState::Stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    SidecarHarness harness("supervisor-exit-before-ready");
    // The first launch exits before ready. The empty second entry is an ordinary launch, used when
    // the supervisor restarts.
    harness.scenario(json::array({json{{"exit_before_ready", c.exit}}, json::object()}));
    ASSERT_TRUE(harness.start());
    ASSERT_TRUE(harness.wait_for([&](const DesktopServiceStatus& s) { return s.last_error == c.reason; }));
    EXPECT_EQ(harness.snapshot().state, c.state);
    // Stopped means no restart is scheduled. Jumping the virtual clock 60 s and then sleeping 50
    // ms of real time gives any scheduled launch a chance to show up.
    if (c.state == DesktopServiceState::Stopped) {
      // No restart, however long one waits.
      harness.pacer().jump(60s);
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(harness.launches(), 1);
    } else {
      // Degraded counts the restart at once and relaunches after 1 s of virtual time. A successful
      // relaunch leaves the count at 1 instead of resetting it.
      EXPECT_EQ(harness.snapshot().restart_count, 1u);
      harness.pacer().jump(1s);
      ASSERT_TRUE(harness.wait_for(running));
      EXPECT_EQ(harness.snapshot().restart_count, 1u);
    }
    harness.stop();
    EXPECT_TRUE(harness.no_child_left());
  }
}

TEST(SupervisorSidecar, AFloodOfStandardErrorKeepsOnlyItsTail) {
  SidecarHarness harness("supervisor-stderr-flood");
  // 1 << 20 = 1,048,576 bytes of stderr arrive before the exit. The wait succeeds only if the
  // supervisor reads through all of it and still reports the generic sentence.
  harness.scenario(json::array(
      {json{{"stderr_flood_bytes", 1 << 20}, {"exit_before_ready", {{"code", 1}, {"stderr", "\nlast words\n"}}}}}));
  ASSERT_TRUE(harness.start());
  ASSERT_TRUE(harness.wait_for([](const DesktopServiceStatus& s) {
    return s.last_error == "Desktop protection could not start. Restart Tessaryn and try again.";
  }));
  harness.stop();
  EXPECT_TRUE(harness.no_child_left());
}

TEST(SupervisorSidecar, CrashAfterReadyRestartsWithANewInstance) {
  SidecarHarness harness("supervisor-crash");
  // The first launch crashes as soon as it is ready, with exit code 3. The second runs normally.
  harness.scenario(json::array({json{{"crash_after_ready_ms", 0}, {"crash_code", 3}}, json::object()}));
  ASSERT_TRUE(harness.start());
  ASSERT_TRUE(harness.wait_for([](const DesktopServiceStatus& s) {
    return s.restart_count == 1 && s.last_error == "The desktop agent exited unexpectedly (exit code: 3).";
  }));
  harness.pacer().jump(1s);
  ASSERT_TRUE(harness.wait_for([](const DesktopServiceStatus& s) { return running(s) && s.restart_count == 1; }));
  // Each launch gets a new instanceId in its bootstrap, so records 0 and 1 must differ.
  EXPECT_NE(json::parse(harness.record(0, "bootstrap"))["instanceId"],
            json::parse(harness.record(1, "bootstrap"))["instanceId"]);
  harness.stop();
  EXPECT_TRUE(harness.no_child_left());
}

TEST(SupervisorSidecar, EndsInTheCrashLoopAfterFiveFailures) {
  SidecarHarness harness("supervisor-crash-loop");
  // The single entry serves every launch here, so each of the five launches fails before ready.
  harness.scenario(json::array({json{{"exit_before_ready", {{"code", 1}}}}}));
  ASSERT_TRUE(harness.start());
  for (std::uint32_t count = 1; count <= 4; ++count) {
    ASSERT_TRUE(harness.wait_for([count](const DesktopServiceStatus& s) { return s.restart_count == count; }));
    // The restart delay doubles: after restart n the test jumps 2^(n-1) s. For counts 1 to 4 that
    // is 1, 2, 4 and 8 s; count 3, for example, jumps 4 s.
    harness.pacer().jump(std::chrono::seconds(1 << (count - 1)));
  }
  // The fifth failure ends in CrashLoop instead of a fifth restart, so restart_count stays at 4.
  ASSERT_TRUE(harness.wait_for_state(DesktopServiceState::CrashLoop));
  EXPECT_EQ(harness.snapshot().restart_count, 4u);
  // Even after 600 s of virtual time there is no further launch: 5 launches are the first one plus
  // four restarts.
  harness.pacer().jump(600s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(harness.launches(), 5);
  harness.stop();
  EXPECT_EQ(harness.snapshot(), reset_desktop_agent_state());
}

TEST(SupervisorSidecar, ASidecarStuckStartingFailsAfterTwentySeconds) {
  SidecarHarness harness("supervisor-starting");
  harness.scenario(json::array({json{{"stay_starting", true}}, json::object()}));
  ASSERT_TRUE(harness.start());
  // Waiting for an answered status poll makes sure the Starting state below comes from the
  // sidecar's reply.
  ASSERT_TRUE(harness.wait_for_record("launch-0.log", "GET /v1/control/status ok"));
  EXPECT_EQ(harness.snapshot().state, DesktopServiceState::Starting);
  // Twenty virtual seconds without a ready status end the attempt. The 1 s jump after that lets
  // the restart launch the scenario's second entry.
  harness.pacer().jump(20s);
  ASSERT_TRUE(harness.wait_for([](const DesktopServiceStatus& s) {
    return s.last_error == "The desktop agent did not produce an authenticated ready status.";
  }));
  harness.pacer().jump(1s);
  ASSERT_TRUE(harness.wait_for(running));
  harness.stop();
  EXPECT_TRUE(harness.no_child_left());
}

TEST(SupervisorSidecar, AFailedPollDegradesWithoutARestart) {
  SidecarHarness harness("supervisor-poll");
  harness.scenario(json::array({json::object()}));
  ASSERT_TRUE(harness.start());
  ASSERT_TRUE(harness.wait_for(running));
  // Replacing the scenario mid-run changes the fake's next reply. Each 2 s jump lets one poll
  // happen.
  harness.scenario(json::array({json{{"status_status", 500}}}));
  harness.pacer().jump(2s);
  ASSERT_TRUE(harness.wait_for([](const DesktopServiceStatus& s) {
    return s.state == DesktopServiceState::Degraded &&
           s.last_error == "The desktop-agent control endpoint rejected the controller.";
  }));
  harness.scenario(json::array({json{{"instance_id", "an-earlier-instance"}}}));
  harness.pacer().jump(2s);
  ASSERT_TRUE(harness.wait_for([](const DesktopServiceStatus& s) {
    return s.last_error == "The desktop-agent control identity could not be verified.";
  }));
  harness.scenario(json::array({json::object()}));
  harness.pacer().jump(2s);
  // A good poll brings the state back to Running and clears last_error, with no restart and no
  // second launch.
  ASSERT_TRUE(harness.wait_for([](const DesktopServiceStatus& s) { return running(s) && !s.last_error; }));
  EXPECT_EQ(harness.snapshot().restart_count, 0u);
  EXPECT_EQ(harness.launches(), 1);
}

TEST(SupervisorSidecar, ASidecarIgnoringShutdownIsKilledAfterEightSeconds) {
  SidecarHarness harness("supervisor-ignore-shutdown");
  harness.scenario(json::array({json{{"ignore_shutdown", true}}}));
  ASSERT_TRUE(harness.start());
  ASSERT_TRUE(harness.wait_for(running));
  const long pid = harness.pid(0);
  std::atomic<bool> stopped{false};
  // Stop blocks while the sidecar ignores the shutdown request, so it runs on its own thread.
  std::thread stopper([&] {
    harness.stop();
    stopped.store(true);
  });
  ASSERT_TRUE(harness.wait_for_record("launch-0.log", "POST /v1/control/shutdown ok"));
  std::this_thread::sleep_for(100ms);
  // 100 ms of real time cannot reach the kill deadline, which runs on the virtual clock. Stop must
  // still be blocked and the process alive.
  EXPECT_FALSE(stopped.load());
  EXPECT_TRUE(testing::process_alive(pid));
  // The 8 s jump passes the kill deadline, so the stop kills the child and returns.
  harness.pacer().jump(8s);
  stopper.join();
  EXPECT_FALSE(testing::process_alive(pid));
  EXPECT_EQ(harness.snapshot(), reset_desktop_agent_state());
}

// A gate of the test's own: the first thread to reach it waits there until released.
class Gate {
 public:
  // Only the first caller blocks. Later callers see reached_ and return at once. If release came
  // first, the predicate already holds and pass returns without waiting.
  void pass() {
    std::unique_lock lock(mutex_);
    if (reached_) return;
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  // Polled by testing::eventually to learn that a thread has parked at the gate.
  bool reached() {
    std::lock_guard lock(mutex_);
    return reached_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    // Set under the lock before notify_all, so the waiter's predicate sees it.
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

// The real state directory, whose first creation waits at the gate.
class GatedStateFiles final : public AgentStateFileSystem {
 public:
  // Every call forwards to the system file system. Only create_directories goes through the gate
  // first, so the first directory creation blocks until the test releases it.
  explicit GatedStateFiles(Gate& gate) : gate_(gate) {}
  bool create_directories(const std::filesystem::path& path) override {
    gate_.pass();
    return real().create_directories(path);
  }
  platform::FileResult<FileMetadata> read_symlink_metadata(const std::filesystem::path& path) override {
    return real().read_symlink_metadata(path);
  }
  Result<std::vector<std::filesystem::path>> list_directory(const std::filesystem::path& path) override {
    return real().list_directory(path);
  }
  std::expected<std::unique_ptr<Access>, platform::PrivateAccessError> current_user_access() override {
    return real().current_user_access();
  }
  platform::FileResult<std::filesystem::path> resolve_final_path(const std::filesystem::path& path) override {
    return real().resolve_final_path(path);
  }

 private:
  // The system implementation that every override forwards to.
  static AgentStateFileSystem& real() { return system_agent_state_file_system(); }
  Gate& gate_;
};

TEST(SupervisorSidecar, AStopDuringAStartWinsAndNothingIsLaunched) {
  // A sign-out's stop lands while the start prepares the state directory, after the start's own
  // stop found nothing to stop.
  Gate preparing;
  // Declared before the harness, so the harness, which holds a pointer to these files, is
  // destroyed first.
  GatedStateFiles files(preparing);
  SupervisorServices services;
  services.state_files = &files;
  SidecarHarness harness("supervisor-stop-during-start", services);
  harness.scenario(json::array({json::object(), json::object()}));
  Status started;
  std::thread starting([&] { started = harness.start(); });
  // Stop is called only once the start is parked at the gate, and the gate is released only after
  // stop returns. This fixes the order of the two calls.
  ASSERT_TRUE(testing::eventually([&] { return preparing.reached(); }));
  harness.stop();
  preparing.release();
  starting.join();
  // The start reports that it was stopped. It leaves no task, no stop sender and no launch behind.
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Desktop protection was stopped before it could start.");
  EXPECT_EQ(harness.supervisor()->task, nullptr);
  EXPECT_EQ(harness.supervisor()->stop_sender, nullptr);
  EXPECT_EQ(harness.snapshot(), reset_desktop_agent_state());
  EXPECT_EQ(harness.launches(), 0);

  // The next start runs as usual.
  ASSERT_TRUE(harness.start());
  ASSERT_TRUE(harness.wait_for(running));
  harness.stop();
  EXPECT_TRUE(harness.no_child_left());
}

TEST(SupervisorSidecar, ARunThatOutlivesItsAbortIsReportedAndTheNextStartWaitsForIt) {
  // The run's last step blocks its thread (a call that never looks at the abort) until released.
  Gate stuck;
  std::atomic<int> launches_when_the_old_run_ended{-1};
  // The signer lambda is built before the harness exists, so it reaches the harness through this
  // pointer, which is set right after construction.
  SidecarHarness* harness_ref = nullptr;
  std::atomic<int> signers{0};
  SupervisorServices services;
  services.start_proof_signer = [&]() -> Task<Result<std::shared_ptr<RunningProofSigner>>> {
    auto signer = std::make_shared<RunningProofSigner>();
    signer->port = 1;
    signer->token = SecretString("proof-token");
    // Only the first signer gets the blocking shutdown. The signer made for the later start does
    // not wait at the gate.
    if (signers.fetch_add(1) == 0) {
      signer->shutdown = [&]() -> Task<void> {
        stuck.pass();
        // Records how many launches had happened when the old run finished. 1 means the new start
        // launched nothing before that point.
        launches_when_the_old_run_ended.store(harness_ref->launches());
        co_return;
      };
    }
    co_return signer;
  };
  SidecarHarness harness("supervisor-outlives-abort", services);
  harness_ref = &harness;
  harness.scenario(json::array({json::object(), json::object()}));
  ASSERT_TRUE(harness.start());
  ASSERT_TRUE(harness.wait_for(running));

  testing::CapturedLog log;
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    harness.stop();
    stopped.store(true);
  });
  ASSERT_TRUE(testing::eventually([&] { return stuck.reached(); }));
  // Past the 10 s wait and the 2 s after the abort.
  ASSERT_TRUE(testing::eventually([&] {
    harness.pacer().jump(1s);
    return stopped.load();
  }));
  stopper.join();
  EXPECT_EQ(harness.snapshot(), reset_desktop_agent_state());
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("WARN") != std::string::npos && line.find("did not end after it was aborted") != std::string::npos;
  }));
  // The run that did not end is kept as lingering, and the next start waits for it.
  ASSERT_NE(harness.supervisor()->lingering, nullptr);

  // A start now waits for the old run before it launches anything.
  Status started;
  std::thread starting([&] { started = harness.start(); });
  // The start takes lingering before it waits, so seeing it cleared shows the start is waiting.
  // Only then is the gate released.
  ASSERT_TRUE(testing::eventually([&] { return harness.supervisor()->lingering == nullptr; }));
  stuck.release();
  starting.join();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(launches_when_the_old_run_ended.load(), 1);
  ASSERT_TRUE(harness.wait_for(running));
  EXPECT_EQ(harness.launches(), 2);
  harness.stop();
  EXPECT_TRUE(harness.no_child_left());
}

TEST(SupervisorSidecar, StartingAgainRestartsWithACountOfZero) {
  SidecarHarness harness("supervisor-restart");
  harness.scenario(json::array({json{{"crash_after_ready_ms", 0}}, json::object()}));
  ASSERT_TRUE(harness.start());
  ASSERT_TRUE(harness.wait_for([](const DesktopServiceStatus& s) { return s.restart_count == 1; }));
  ASSERT_TRUE(harness.start());
  ASSERT_TRUE(harness.wait_for(running));
  // A new start resets restart_count to 0, though the previous run had restarted once.
  EXPECT_EQ(harness.snapshot().restart_count, 0u);
  harness.stop();
  EXPECT_TRUE(harness.no_child_left());
}

TEST(SupervisorSidecar, PolicyServiceExchangesWithTheSidecar) {
  SidecarHarness harness("supervisor-policy");
  harness.scenario(json::array({json::object()}));
  ASSERT_TRUE(harness.start());
  ASSERT_TRUE(harness.wait_for(running));
  auto& supervisor = *harness.supervisor();
  // Each call runs one text inspection to completion on the harness runtime, against whatever
  // scenario is current.
  auto text = [&]() { return harness.runtime().block_on(inspect_native_text(supervisor, "hello there", "notepad.exe")); };

  auto decision = text();
  ASSERT_TRUE(decision) << decision.error();
  EXPECT_EQ(decision->action_kind(), InspectionAction::allow);
  EXPECT_TRUE(harness.runtime().block_on(report_native_outcome(supervisor, decision->request_id, InspectionOutcome::applied)));
  const std::string log = harness.record(0, "log");
  // The outcome report carries the decision's request id, with outcome ahead of requestID in the
  // body.
  EXPECT_THAT(log, HasSubstr("\"requestID\":\"" + decision->request_id + "\""));
  EXPECT_THAT(log, HasSubstr(R"({"outcome":"applied","requestID":")" + decision->request_id));

  // The file inspection in AI-application observation mode must send observationOnly and
  // aiApplication, both true.
  auto file = harness.runtime().block_on(inspect_native_file(supervisor, harness.dir() / "report.pdf", "report.pdf", 1234,
                                                             std::nullopt, NativeInspectionMode::ai_application_observation));
  ASSERT_TRUE(file) << file.error();
  EXPECT_THAT(harness.record(0, "log"), HasSubstr(R"("observationOnly":true,"aiApplication":true)"));

  struct Case {
    json knobs;
    std::string sentence;
  };
  // An empty sentence means the exchange must succeed, as with a redact decision. Every other knob
  // breaks one part of the reply and expects its own sentence.
  const Case cases[] = {
      {{{"decision", {{"action", "redact"}, {"redactedContent", "[x]"}}}}, ""},
      {{{"sign_over_base64", true}}, "The local policy response signature is invalid."},
      {{{"bad_signature", true}}, "The local policy response signature is invalid."},
      {{{"wrong_request_id", true}}, "The local policy decision failed validation."},
      {{{"decision", {{"action", "Block"}}}}, "The local policy decision failed validation."},
      {{{"reply_skew_ms", 60000}}, "The local policy response identity is invalid."},
      {{{"reply_status", 500}}, "The local policy service rejected the inspection request."},
      {{{"reply_body", "not json"}}, "The local policy service returned a malformed response."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs.dump());
    harness.scenario(json::array({c.knobs}));
    auto result = text();
    if (c.sentence.empty()) {
      ASSERT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.sentence);
    }
  }
  // The key file is read for every exchange.
  std::filesystem::remove(harness.state_dir() / "native-ipc-secret.bin");
  harness.scenario(json::array({json::object()}));
  // Removing the secret file breaks the very next exchange, so the secret is read again for each
  // one.
  EXPECT_EQ(text().error(), "The local policy authentication secret is unavailable.");

  harness.stop();
  // After stop there is no inspection client, and the exchange fails without reaching the fake.
  EXPECT_EQ(text().error(), "The local policy service is not ready.");
}

// Random kills at points of the sidecar's life; every round must end where the supervisor's
// rules say, leave no child and no descriptor behind, and the status must keep answering.
TEST(SupervisorSidecar, ReliabilityRoundsWithRandomKills) {
#ifdef _WIN32
  const int rounds = 6;
#else
  const int rounds = 15;
#endif
  // A fixed seed gives the same points and delays on every run, so a failing round can be
  // repeated.
  std::mt19937 random(20261213);
  long baseline = -1;
  int checked = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // point picks where the kill lands: 0 before ready, 1 during a status poll, 2 during the drain
    // of a stop. delay_ms falls between 0 and 39.
    const int point = static_cast<int>(random() % 3);
    const int delay_ms = static_cast<int>(random() % 40);
    SidecarHarness harness("supervisor-reliability");
    if (point == 0) {
      // Before ready: the first launch reports "starting" for a while.
      harness.scenario(json::array({json{{"starting_polls", 1000}}, json::object()}));
    } else if (point == 1) {
      // A 200 ms delay on every status reply makes it likely that the kill lands while a poll is
      // in flight.
      harness.scenario(json::array({json{{"status_delay_ms", 200}}, json::object()}));
    } else {
      // A 300 ms drain keeps the stop in progress while the kill lands.
      harness.scenario(json::array({json{{"drain", {{"delay_ms", 300}}}}}));
    }
    // The handle baseline is taken once, in round 0, before the first start.
    if (baseline < 0) baseline = testing::open_handle_count();
    ASSERT_TRUE(harness.start());
    if (point == 0) {
      ASSERT_TRUE(harness.wait_for_record("launch-0.log", "GET /v1/control/status"));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      testing::kill_process(harness.pid(0));
      ASSERT_TRUE(harness.wait_for([](const DesktopServiceStatus& s) { return s.restart_count == 1; }));
      EXPECT_THAT(harness.snapshot().last_error.value_or(""), StartsWith("The desktop agent stopped before it became ready ("));
      harness.pacer().jump(1s);
      ASSERT_TRUE(harness.wait_for(running));
    } else if (point == 1) {
      ASSERT_TRUE(harness.wait_for(running));
      harness.pacer().jump(2s);
      // Two successful polls: the one that reached Running, and one more after the 2 s jump.
      ASSERT_TRUE(harness.wait_for_record("launch-0.log", "GET /v1/control/status ok\nGET /v1/control/status ok"));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      testing::kill_process(harness.pid(0));
      // The poll in flight fails (DEGRADED, no restart); the next tick sees the exit. A poll
      // whose peer vanished without a reset runs into its 3 s of real time first.
      DesktopServiceStatus seen;
      // At most 3000 passes, each a 2 s virtual jump plus 10 ms of real sleep, which is about 30 s
      // of real time in all.
      for (int i = 0; i < 3000; ++i) {
        seen = harness.snapshot();
        if (seen.restart_count != 0) break;
        harness.pacer().jump(2s);
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(seen.restart_count, 1u);
      // A jump may already have passed the restart delay, and the next start clears the reason.
      if (seen.state == DesktopServiceState::Degraded) {
        EXPECT_THAT(seen.last_error.value_or(""), StartsWith("The desktop agent exited unexpectedly ("));
      }
      harness.pacer().jump(1s);
      ASSERT_TRUE(harness.wait_for(running));
    } else {
      ASSERT_TRUE(harness.wait_for(running));
      const long pid = harness.pid(0);
      std::thread stopper([&] { harness.stop(); });
      ASSERT_TRUE(harness.wait_for_record("launch-0.log", "POST /v1/control/drain"));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      testing::kill_process(pid);
      // The status keeps answering while the stop is under way.
      (void)harness.snapshot();
      stopper.join();
    }
    // For point 2 this is a second stop after the one on the stopper thread, so stop must also
    // work when nothing runs.
    harness.stop();
    EXPECT_EQ(harness.snapshot(), reset_desktop_agent_state());
    EXPECT_TRUE(harness.no_child_left());
    ++checked;
  }
  // Worker threads of the last harness are gone with it; what is left must be the baseline.
  const long after = testing::open_handle_count();
  std::printf("reliability: %d rounds, handles before %ld, after %ld\n", checked, baseline, after);
  // At most the baseline. Fewer handles than at the start also pass.
  EXPECT_LE(after, baseline);
}

}  // namespace
}  // namespace tessaryn
