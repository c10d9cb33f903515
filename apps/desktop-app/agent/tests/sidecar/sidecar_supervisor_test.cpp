// The supervisor's rules on a virtual clock with scripted children: the restart policy, the
// crash loop over ten minutes, stops during a delay and the abort of a run that hangs; and
// the pieces of an attempt (bootstrap, control token, standard-error tail).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "platform/process_fake.hpp"
#include "sidecar/sidecar_control.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "sidecar/packaged_sidecar.hpp"
#include "testing/support/test_support.hpp"
#include "trust/mdm_provisioning.hpp"
#include "testing/support/virtual_clock.hpp"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Each call records the failure in history. Five failures a second apart get delays of 1, 2, 4 and
// 8 seconds, and the fifth inside the window gets none.
TEST(RestartPolicy, DelaysDoubleUntilTheFifthFailureInTheWindow) {
  const RestartPolicy policy;
  std::deque<SteadyTime> history;
  SteadyTime now{1h};
  std::vector<std::optional<std::chrono::seconds>> delays;
  for (int i = 0; i < 5; ++i) delays.push_back(next_restart_delay(policy, history, now += 1s));
  EXPECT_THAT(delays, ElementsAre(1s, 2s, 4s, 8s, std::nullopt));
}

TEST(RestartPolicy, AFailureExactlyAtTheWindowStillCounts) {
  const RestartPolicy policy;
  // The window is 300 seconds and inclusive. A failure exactly 300 s earlier still counts and
  // gives the second delay of 2 s; 1 ms later it has dropped out and the delay is back to 1 s.
  std::deque<SteadyTime> history{SteadyTime{1h}};
  EXPECT_EQ(next_restart_delay(policy, history, SteadyTime{1h} + 300s), 2s);
  history = {SteadyTime{1h}};
  EXPECT_EQ(next_restart_delay(policy, history, SteadyTime{1h} + 300s + 1ms), 1s);
}

TEST(Bootstrap, EightKeysOrNineWithTheProofLastAndNothingAfter) {
  DesktopAgentCredentials credentials;
  // The quote here and the backslashes of the state path show that values are JSON-escaped.
  credentials.service_credential = SecretString("key\"with quote");
  credentials.organization_id = SecretString("org");
  credentials.ingest_origin = "https://ingest.tessaryn.com";
  auto plain = encode_bootstrap_envelope("id", "token", credentials, R"(\\?\C:\state)", 5000, std::nullopt);
  ASSERT_TRUE(plain);
  // Eight keys in a fixed order with no proof, and the port written as a number.
  EXPECT_EQ(plain->expose(),
            R"({"schemaVersion":1,"instanceId":"id","controlToken":"token","sensorKey":"key\"with quote",)"
            R"("organizationId":"org","ingestUrl":"https://ingest.tessaryn.com","stateDir":"\\\\?\\C:\\state","port":5000})");
  // With a proof, it becomes a ninth key after port, holding its own port and token.
  auto proof = encode_bootstrap_envelope("id", "token", credentials, "/s", 1, BootstrapProof{7, "p"});
  ASSERT_TRUE(proof);
  EXPECT_TRUE(proof->expose().ends_with(R"("port":1,"dataPlaneProof":{"port":7,"token":"p"}})"));
  // A lone 0xff byte is not UTF-8, so the encoder returns an error instead of a document.
  credentials.organization_id = SecretString("\xff");
  EXPECT_EQ(encode_bootstrap_envelope("id", "t", credentials, "/s", 1, std::nullopt).error(),
            "The desktop-agent bootstrap could not be encoded.");
}

TEST(Bootstrap, ControlTokensAreFreshBase64UrlDigests) {
  const SecretString a = make_control_token();
  const SecretString b = make_control_token();
  // 43 characters is the unpadded base64url length of 32 bytes. The two tokens differ, and a token
  // uses only the URL-safe alphabet.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_FALSE(a.equals(b.expose()));
  EXPECT_EQ(a.expose().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string_view::npos);
}

// A pipe that hands out scripted chunks.
class ChunkStream final : public platform::ReadStream {
 public:
  explicit ChunkStream(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Each read returns one scripted chunk, cut to the buffer with the rest dropped, and returns 0
  // once all chunks are given; the reader takes that 0 as the end of the pipe.
  Result<std::size_t> read(std::span<char> buffer) override {
    if (next_ == chunks_.size()) return std::size_t{0};
    const std::string& chunk = chunks_[next_++];
    const std::size_t n = std::min(buffer.size(), chunk.size());
    std::copy_n(chunk.data(), n, buffer.data());
    reads_.push_back(n);
    return n;
  }
  void cancel() override {}
  std::vector<std::size_t>& reads() { return reads_; }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  std::vector<std::size_t> reads_;
};

TEST(StderrTail, KeepsTheLast2048BytesTrimmedAndLossy) {
  // 2000 chunks of 1024 bytes, 2048000 bytes of x, then a last chunk with spaces, one invalid byte
  // and trailing newlines.
  std::vector<std::string> chunks(2000, std::string(1024, 'x'));
  chunks.push_back("  \xff the end \n\n");
  auto stream = std::make_unique<ChunkStream>(chunks);
  auto* raw = stream.get();
  platform::PipeReader pipe(std::move(stream));
  StderrTail tail;
  read_agent_stderr_tail(pipe, tail);
  EXPECT_TRUE(tail.finished());
  const std::string text = tail.text();
  // Trailing newlines are trimmed, the inner spaces are kept, and the invalid byte becomes U+FFFD,
  // three bytes in place of one.
  EXPECT_TRUE(text.ends_with("x  \xef\xbf\xbd the end"));
  EXPECT_LE(text.size(), 2048u + 2);  // the replacement character is one byte longer
  EXPECT_LE(*std::max_element(raw->reads().begin(), raw->reads().end()), 1024u);
}

// Records when each child was started, on the supervisor's clock. The scripted children write
// nothing to standard error, and their pipe is left out: the run then knows its end at once
// instead of learning it from a reader thread between two steps of the virtual clock.
class TimedLauncher final : public platform::ProcessLauncher {
 public:
  explicit TimedLauncher(AsyncClock& clock) : clock_(clock) {}
  Result<platform::ChildProcess> spawn(const platform::SpawnOptions& options) override {
    starts.push_back(clock_.steady_now());
    auto child = fake.spawn(options);
    // take_stderr removes the pipe from the child before the supervisor receives it.
    if (child) (void)child->take_stderr();
    return child;
  }
  platform::FakeProcessLauncher fake;
  std::vector<SteadyTime> starts;

 private:
  AsyncClock& clock_;
};

struct VirtualSupervisor {
  VirtualSupervisor() : runtime(Runtime::current_thread(1).value()), launcher(clock) {
    // After each clock step the runtime runs until idle, so work woken by a timer finishes before
    // the next step.
    clock.set_settle([this] { runtime->run_until_idle(); });
    SupervisorServices services;
    services.clock = &clock;
    services.launcher = &launcher;
    // Only SYSTEMROOT is known, so that variable is the only one the child's environment can take
    // from here.
    services.environment_variable = [](std::string_view name) -> std::optional<std::string> {
      if (name == "SYSTEMROOT") return "C:\\Windows";
      return std::nullopt;
    };
    supervisor = std::make_shared<DesktopSupervisor>(
        PackagedDesktopAgent{"/opt/runtime", "/opt/sidecar.cjs", "1.0.0", true}, std::move(services));
    // By default every spawned child exits at once with code 1, so each run fails.
    platform::FakeChildScript exits;
    exits.exit_status = platform::ExitStatus::exited(1);
    launcher.fake.set_default(exits);
  }
  ~VirtualSupervisor() {
    // Stopping before the reset lets the supervisor wind down on the virtual clock.
    stop();
    supervisor.reset();
  }
  Status start() {
    auto credentials = std::make_shared<DesktopAgentCredentials>();
    credentials->service_credential = SecretString("sk");
    credentials->organization_id = SecretString("org");
    return runtime->block_on(start_desktop_agent(supervisor, credentials, testing::scratch_dir("virtual-supervisor")));
  }
  void stop() {
    bool done = false;
    auto task = [](std::shared_ptr<DesktopSupervisor> s, bool& done) -> Task<void> {
      co_await stop_desktop_agent(s);
      done = true;
    };
    spawn_detached(*runtime, task(supervisor, done));
    // The stop runs detached, because its waits are timed on the virtual clock. The clock advances
    // in 100 ms steps until the stop finishes, for at most 100000 steps, that is 10000 s.
    for (int i = 0; i < 100000 && !done; ++i) clock.advance(100ms);
  }
  DesktopServiceStatus status() { return runtime->block_on(snapshot_desktop_agent_state(supervisor)); }
  void run_for(Clock::Duration duration) {
    // Advances in 100 ms steps, so a duration that is not a multiple of 100 ms rounds up to the
    // next step.
    for (auto passed = Clock::Duration::zero(); passed < duration; passed += 100ms) clock.advance(100ms);
  }

  VirtualClock clock;
  std::unique_ptr<Runtime> runtime;
  TimedLauncher launcher;
  std::shared_ptr<DesktopSupervisor> supervisor;
};

TEST(SupervisorRun, ACrashingSidecarEndsInTheCrashLoopWithTheBackOff) {
  VirtualSupervisor harness;
  ASSERT_TRUE(harness.start());
  harness.run_for(600s);
  // Five starts in ten minutes, each after the failure's 100 ms and the delay of 1, 2, 4, 8 s.
  ASSERT_EQ(harness.launcher.starts.size(), 5u);
  std::vector<std::chrono::milliseconds> gaps;
  for (std::size_t i = 1; i < harness.launcher.starts.size(); ++i)
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(harness.launcher.starts[i] -
                                                                         harness.launcher.starts[i - 1]));
  EXPECT_THAT(gaps, ElementsAre(1100ms, 2100ms, 4100ms, 8100ms));
  const auto status = harness.status();
  EXPECT_EQ(status.state, DesktopServiceState::CrashLoop);
  // Five starts mean four restarts.
  EXPECT_EQ(status.restart_count, 4u);
  EXPECT_EQ(status.last_error, "The desktop agent stopped before it became ready (exit code: 1).");

  // The child's start: the runtime with its two arguments, a cleared environment, stdin
  // and stderr piped, stdout discarded, no console window; the bootstrap and nothing else.
  const auto options = harness.launcher.fake.spawned().front();
  EXPECT_EQ(options.program, std::filesystem::path("/opt/runtime"));
  EXPECT_THAT(options.args, ElementsAre("--use-system-ca", "/opt/sidecar.cjs"));
  EXPECT_FALSE(options.inherit_environment);
  // The cleared environment holds NO_COLOR and the SYSTEMROOT value from the lookup.
  EXPECT_THAT(options.environment, ElementsAre(std::pair<std::string, std::string>{"NO_COLOR", "1"},
                                               std::pair<std::string, std::string>{"SYSTEMROOT", "C:\\Windows"}));
  EXPECT_EQ(options.stdin_mode, platform::StdioMode::Pipe);
  EXPECT_EQ(options.stdout_mode, platform::StdioMode::Null);
  EXPECT_EQ(options.stderr_mode, platform::StdioMode::Pipe);
  EXPECT_TRUE(options.hide_console);
  EXPECT_TRUE(options.kill_with_parent);
  const auto child = harness.launcher.fake.children().front();
  EXPECT_TRUE(child->stdin_closed());
  // Standard input holds only the bootstrap, ending at its closing brace with no trailing newline.
  EXPECT_EQ(child->stdin_text().back(), '}');
  // Eight members is the form without a data-plane proof.
  EXPECT_EQ(nlohmann::json::parse(child->stdin_text()).size(), 8u);
}

TEST(SupervisorRun, AStopDuringTheRestartDelayEndsTheRunAtOnce) {
  VirtualSupervisor harness;
  ASSERT_TRUE(harness.start());
  // 200 ms is past the first failure but inside the 1 s restart delay.
  harness.run_for(200ms);
  ASSERT_EQ(harness.status().restart_count, 1u);
  // The stop ends the delay instead of waiting it out, and no second child starts in the following
  // minute.
  harness.stop();
  harness.run_for(60s);
  EXPECT_EQ(harness.launcher.starts.size(), 1u);
  // After the stop, the status equals the freshly reset state, restart count included.
  EXPECT_EQ(harness.status(), reset_desktop_agent_state());
}

TEST(SupervisorRun, ALaunchThatCannotStartIsRestarted) {
  VirtualSupervisor harness;
  platform::FakeChildScript missing;
  // Only the first spawn fails; later spawns fall back to the default child, which exits.
  missing.spawn_error = "no such program";
  harness.launcher.fake.push(missing);
  ASSERT_TRUE(harness.start());
  harness.run_for(50ms);
  // A spawn failure counts as a restart and records its own error sentence.
  EXPECT_EQ(harness.status().last_error, "The packaged desktop-agent runtime could not be started.");
  EXPECT_EQ(harness.status().restart_count, 1u);
}

TEST(SupervisorRun, AProofSignerFailureEndsTheRunDegraded) {
  VirtualSupervisor harness;
  // The services are held as a shared pointer to const, so tests copy them, change one member and
  // install a new pointer before starting.
  SupervisorServices services = *harness.supervisor->services;
  services.start_proof_signer = []() -> Task<Result<std::shared_ptr<RunningProofSigner>>> {
    co_return fail("The endpoint service grant identity is unavailable.");
  };
  harness.supervisor->services = std::make_shared<const SupervisorServices>(services);
  ASSERT_TRUE(harness.start());
  harness.run_for(60s);
  // A signer failure is not retried: no child starts, and the state is Degraded with the signer's
  // message.
  EXPECT_EQ(harness.status().state, DesktopServiceState::Degraded);
  EXPECT_EQ(harness.status().last_error, "The endpoint service grant identity is unavailable.");
  EXPECT_TRUE(harness.launcher.starts.empty());
}

TEST(SupervisorRun, ARunThatHangsIsAbortedAfterTenSecondsAndStillEndsStopped) {
  VirtualSupervisor harness;
  SupervisorServices services = *harness.supervisor->services;
  AsyncClock* clock = &harness.clock;
  services.start_proof_signer = [clock]() -> Task<Result<std::shared_ptr<RunningProofSigner>>> {
    auto signer = std::make_shared<RunningProofSigner>();
    // The signer's shutdown sleeps an hour on the virtual clock, longer than both limits, so only
    // the abort ends it.
    signer->shutdown = [clock]() -> Task<void> { co_await clock->sleep_for(1h); };
    co_return signer;
  };
  harness.supervisor->services = std::make_shared<const SupervisorServices>(services);
  // The child runs until killed and never answers: the stop asks, waits 8 s, kills, then
  // hangs in the signer's shutdown until the abort.
  platform::FakeChildScript silent;
  silent.runs_until_killed = true;
  harness.launcher.fake.set_default(silent);
  ASSERT_TRUE(harness.start());
  harness.run_for(1s);
  ASSERT_EQ(harness.status().state, DesktopServiceState::Starting);
  const SteadyTime before = harness.clock.steady_now();
  harness.stop();
  const auto took = harness.clock.steady_now() - before;
  // The stop takes at least the stop limit and ends within the stop and abort limits together.
  EXPECT_GE(took, supervisor_stop_limit);
  EXPECT_LE(took, supervisor_stop_limit + supervisor_abort_limit);
  EXPECT_EQ(harness.status(), reset_desktop_agent_state());
  EXPECT_TRUE(harness.launcher.fake.children().front()->killed());
}

// A child that has exited at once (exit code 1), whose standard error stays open until the test
// lets its last words through: as when something the child started still holds the pipe.
class HeldStderrLauncher final : public platform::ProcessLauncher {
 public:
  // Shared by the test and the reader through a shared_ptr and guarded by the mutex; changed wakes
  // a blocked read.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> words;  // set by release()
    bool cancelled = false;
    bool drained = false;  // the reader was told the end of the pipe
  };

  void release(std::string words) {
    std::lock_guard lock(gate_->mutex);
    gate_->words = std::move(words);
    gate_->changed.notify_all();
  }
  bool drained() {
    std::lock_guard lock(gate_->mutex);
    return gate_->drained;
  }

  Result<platform::ChildProcess> spawn(const platform::SpawnOptions&) override {
    // There is no stdout reader, and stderr reads from the held stream.
    return platform::ChildProcess(std::make_unique<Exited>(), platform::PipeWriter(std::make_unique<Sink>()),
                                  platform::PipeReader(), platform::PipeReader(std::make_unique<Held>(gate_)));
  }

 private:
  struct Exited final : platform::ChildProcess::Backend {
    std::uint32_t pid() const override { return 7; }
    // Always reports exit code 1 without waiting.
    Result<std::optional<platform::ExitStatus>> try_wait() override { return platform::ExitStatus::exited(1); }
    Result<std::optional<platform::ExitStatus>> wait_for(std::optional<std::chrono::milliseconds>) override {
      return platform::ExitStatus::exited(1);
    }
    Status kill() override { return {}; }
  };
  struct Sink final : platform::WriteStream {
    Status write(std::string_view) override { return {}; }
    void close() override {}
  };
  struct Held final : platform::ReadStream {
    explicit Held(std::shared_ptr<Gate> gate) : gate(std::move(gate)) {}
    // Blocks until the test releases words or the read is cancelled. It then hands out the words
    // from offset, and a read of 0 once they are spent marks the pipe drained.
    Result<std::size_t> read(std::span<char> buffer) override {
      std::unique_lock lock(gate->mutex);
      gate->changed.wait(lock, [&] { return gate->words || gate->cancelled; });
      if (gate->cancelled) return fail("cancelled");
      const std::size_t n = std::min(buffer.size(), gate->words->size() - offset);
      std::copy_n(gate->words->data() + offset, n, buffer.data());
      offset += n;
      if (n == 0) gate->drained = true;
      return n;
    }
    // Cancelling wakes a blocked read, so it fails instead of waiting on.
    void cancel() override {
      std::lock_guard lock(gate->mutex);
      gate->cancelled = true;
      gate->changed.notify_all();
    }
    std::shared_ptr<Gate> gate;
    std::size_t offset = 0;
  };

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST(SupervisorRun, TheEndOfStandardErrorIsAwaitedOnTheSupervisorsClock) {
  VirtualSupervisor harness;
  HeldStderrLauncher launcher;
  SupervisorServices services = *harness.supervisor->services;
  services.launcher = &launcher;
  harness.supervisor->services = std::make_shared<const SupervisorServices>(services);
  ASSERT_TRUE(harness.start());
  // Lets the started run go as far as it can before the clock moves.
  harness.runtime->run_until_idle();
  // The child has exited; 100 ms later the run waits for the reader, which the pipe holds. The
  // wait is bounded on the supervisor's clock, which stands still here, so the run waits on
  // without holding the runtime's thread and without giving up on the last words.
  harness.clock.advance(100ms);
  EXPECT_EQ(harness.status().state, DesktopServiceState::Starting);
  EXPECT_EQ(harness.status().restart_count, 0u);
  launcher.release("fatal: the runtime could not load its script\n");
  // The reader drains on real time, outside the virtual clock, so the test polls for it.
  ASSERT_TRUE(testing::eventually([&] { return launcher.drained(); }));
  // Each poll advances the virtual clock 1 ms, so the run can notice the finished reader and count
  // its restart.
  ASSERT_TRUE(testing::eventually([&] {
    harness.clock.advance(1ms);
    return harness.status().restart_count == 1;
  }));
  // The published error is a general sentence, not the words read from standard error.
  EXPECT_EQ(harness.status().last_error, "Desktop protection could not start. Restart Tessaryn and try again.");
}

TEST(SupervisorRun, StartRefusesAStateDirectoryThatIsNotAbsolute) {
  VirtualSupervisor harness;
  // Even with null credentials the error is the relative-path one, and afterwards no child has
  // started and the state is unchanged.
  EXPECT_EQ(harness.runtime->block_on(start_desktop_agent(harness.supervisor, nullptr, "relative/state")).error(),
            "The desktop-agent state directory must be absolute.");
  EXPECT_EQ(harness.status(), reset_desktop_agent_state());
  EXPECT_TRUE(harness.launcher.starts.empty());
}

}  // namespace
}  // namespace tessaryn
