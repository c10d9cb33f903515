#pragma once
// The desktop-agent supervisor: it owns the packaged sidecar. For every start of the sidecar it
// makes a fresh instance id, control token and loopback port, starts the proof signer, starts
// the runtime with a cleared environment and only its three standard streams, writes the
// bootstrap to its standard input, waits until the sidecar proves over its control API that it
// is ready, installs the local policy service client, and then copies the sidecar's status into
// the published record every 2 s. A failing sidecar is restarted after 1, 2, 4 and 8 s until
// five failures fall within 300 s (CRASH_LOOP); one that says the device is no longer enrolled
// is not restarted (STOPPED).
//
// Other protection parts build on it through its two cells: `status` (snapshots) and
// `inspection_client` (native_inspection.hpp).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async_mutex.hpp"
#include "base/async_clock.hpp"
#include "base/notifier.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "platform/process.hpp"
#include "sidecar/sidecar_state_dir.hpp"
#include "sidecar/desktop_service_status.hpp"
#include "sidecar/policy_service_client.hpp"

namespace tessaryn {

struct PackagedDesktopAgent;
struct DesktopAgentCredentials;

inline constexpr std::string_view desktop_supervisor_log_target = "tessaryn_desktop_lib::services::desktop_supervisor";

// ---- the stop signal of one run ----

// The sending side. Dropping it closes the channel, which the run treats like a stop.
class SupervisorStopSignal {
 public:
  SupervisorStopSignal();
  SupervisorStopSignal(const SupervisorStopSignal&) = delete;
  SupervisorStopSignal& operator=(const SupervisorStopSignal&) = delete;
  ~SupervisorStopSignal();

  void request_stop();
  // The value was set, or the channel is closed.
  bool stop_requested() const;
  // Completes once a stop was requested (at once when it already was).
  Task<void> wait();

  struct State;
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// The receiving side, held by the run.
class ShutdownReceiver {
 public:
  explicit ShutdownReceiver(std::shared_ptr<SupervisorStopSignal::State> state) : state_(std::move(state)) {}
  // The value itself (true only when a stop was sent, not when the channel closed).
  bool value() const;
  // The value, or the channel closed.
  bool stop_requested() const;
  Task<void> wait();

 private:
  std::shared_ptr<SupervisorStopSignal::State> state_;
};

struct ShutdownWatch {
  std::shared_ptr<SupervisorStopSignal> sender;
  ShutdownReceiver receiver;
};
ShutdownWatch new_shutdown_watch();

// ---- the supervisor task ----

// The handle of a running supervisor task: it can be waited for and aborted.
class SupervisorTaskHandle {
 public:
  // Starts `task` on `executor`; the handle learns when it has ended.
  static std::shared_ptr<SupervisorTaskHandle> spawn(const Executor& executor, Task<void> task);

  bool finished() const;
  // Completes when the task has ended.
  Task<void> join();
  // Asks the task to end at its next suspension point (it is cancelled there).
  void abort();

  struct State;
  explicit SupervisorTaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// ---- what the supervisor uses of the rest of the agent ----

// A running loopback proof signer of one attempt. Whoever makes it guarantees that releasing
// the last reference stops it too (an aborted run cannot await `shutdown`).
struct RunningProofSigner {
  std::uint16_t port = 0;
  SecretString token;
  // Sets its stop signal, waits at most 2 s for it, then wipes the token; never fails.
  std::function<Task<void>()> shutdown;
};

// Starts the "DESKTOP_AGENT" signer: a running signer, none (nullptr: the device has no
// identifier yet), or the signer's sentence.
using ProofSignerStarter = std::function<Task<Result<std::shared_ptr<RunningProofSigner>>>()>;

struct SupervisorServices {
  AsyncClock* clock = &real_async_clock();
  platform::ProcessLauncher* launcher = &platform::system_process_launcher();
  AgentStateFileSystem* state_files = &system_agent_state_file_system();
  // Empty: no signer, so the bootstrap carries no dataPlaneProof.
  ProofSignerStarter start_proof_signer;
  // Receives the blocked applications of every accepted status, before the record is published
  // (the application blocker). Empty: none.
  BlockedApplicationsSink publish_blocked_applications;
  // The agent's own environment, for SYSTEMROOT and WINDIR.
  std::function<std::optional<std::string>(std::string_view name)> environment_variable;
  // The policy-service client's clock and time limits.
  std::shared_ptr<const NativeHttpSettings> native_http;
};

struct DesktopSupervisor {
  explicit DesktopSupervisor(const PackagedDesktopAgent& packaged, AsyncClock& clock = real_async_clock());
  DesktopSupervisor(const PackagedDesktopAgent& packaged, SupervisorServices services);

  std::filesystem::path runtime_path;
  std::filesystem::path script_path;
  std::string agent_version;
  bool use_system_ca = false;
  std::shared_ptr<DesktopStatusCell> status = std::make_shared<DesktopStatusCell>();
  std::shared_ptr<NativeInspectionClientCell> inspection_client = std::make_shared<NativeInspectionClientCell>();
  // The run's slots, each behind its own asynchronous mutex; a stop takes the stop signal
  // before the task, a start fills them in the same order.
  AsyncMutex task_lock;
  std::shared_ptr<SupervisorTaskHandle> task;
  AsyncMutex stop_sender_lock;
  std::shared_ptr<SupervisorStopSignal> stop_sender;
  // Counts the stops, under stop_sender_lock: a start stores its run only when no stop came
  // after its own, so a stop that lands while a start prepares wins over it.
  std::uint64_t stop_generation = 0;
  // A run that did not end even after its abort, under task_lock; the next start waits for it.
  std::shared_ptr<SupervisorTaskHandle> lingering;
  // Starts one after the other, so that a run ending late never clears what a newer run
  // installed in the shared cells.
  AsyncMutex start_lock;
  // Where the supervisor waits (the 10 s stop bound among others).
  AsyncClock* clock;
  std::shared_ptr<const SupervisorServices> services;
};

inline constexpr std::chrono::seconds supervisor_stop_limit{10};
// How long an aborted task is waited for before the stop gives up on it.
inline constexpr std::chrono::seconds supervisor_abort_limit{2};
inline constexpr std::chrono::seconds agent_ready_limit{20};
inline constexpr std::chrono::milliseconds agent_ready_poll{250};
inline constexpr std::chrono::seconds agent_status_tick{2};
inline constexpr std::chrono::seconds agent_healthy_uptime{120};
inline constexpr std::size_t agent_stderr_tail_bytes = 2048;
inline constexpr std::size_t agent_stderr_read_bytes = 1024;

// A complete copy of the current status, taken under the read side of the status lock.
Task<DesktopServiceStatus> snapshot_desktop_agent_state(std::shared_ptr<DesktopSupervisor> supervisor);

inline constexpr std::string_view start_overtaken_by_stop = "Desktop protection was stopped before it could start.";

// Stops a previous run (waiting, without a bound, for one that outlived an earlier stop),
// prepares the private state directory (its sentences are returned unchanged) and spawns the
// new run. A stop that comes while the start is under way wins: nothing is launched and the
// start fails with `start_overtaken_by_stop`. On failure nothing runs and the record is STOPPED.
Task<Status> start_desktop_agent(std::shared_ptr<DesktopSupervisor> supervisor,
                                 std::shared_ptr<DesktopAgentCredentials> credentials,
                                 std::filesystem::path state_dir);

// Signals the current run to stop, waits at most 10 s for its task and then aborts it (waiting
// at most 2 s more for it to end), resets the status to the STOPPED record, empties the
// policy-service client and raises the status-change signal. A run still alive after that is
// logged as a warning and kept for the next start to wait for. Also makes a start in progress
// abandon its launch. Does nothing else when no run was ever started. Never fails.
Task<void> stop_desktop_agent(std::shared_ptr<DesktopSupervisor> supervisor);

// ---- the parts of a run, for tests ----

struct RestartPolicy {
  std::uint32_t max_failures = 5;
  std::chrono::seconds window{300};
  std::chrono::seconds max_backoff{30};
};

// Appends `now`, drops instants more than `window` old (one exactly `window` old stays) and
// returns the delay before the next attempt, or none for the crash loop.
std::optional<std::chrono::seconds> next_restart_delay(const RestartPolicy& policy, std::deque<SteadyTime>& history,
                                                       SteadyTime now);

// True when the run must stop (the signal came first, or its channel closed).
Task<bool> wait_restart_delay_or_shutdown(AsyncClock& clock, Clock::Duration delay, ShutdownReceiver& stop);

// Logs the warning, sets state, last_error and restart_count (nothing else), raises the signal.
Task<void> record_supervisor_failure(DesktopStatusCell& cell, DesktopServiceState state, std::string reason,
                                     std::uint32_t restart_count);

// "Starting", "Running", "Degraded", "Stopped", "CrashLoop".
std::string_view desktop_service_state_log_name(DesktopServiceState state);

// The last at most 2048 bytes the sidecar wrote to its standard error, as trimmed lossy UTF-8.
class StderrTail {
 public:
  std::string text() const;
  void set(std::string text);
  // Called by the reader when the pipe ended.
  void mark_finished();
  bool finished() const;
  // Completes once the reader has reached the end of the pipe; awaited, never blocking a thread.
  Task<void> wait_finished();

 private:
  mutable std::mutex mutex_;
  std::string text_;
  bool finished_ = false;
  Notifier finished_changed_;
};

// The body of the reader of one attempt: reads of at most 1024 bytes until the end of the pipe
// or an error, keeping the last 2048 bytes in `tail`.
void read_agent_stderr_tail(platform::PipeReader& pipe, StderrTail& tail);

struct BootstrapProof {
  std::uint16_t port = 0;
  std::string_view token;
};

// The compact bootstrap object, nothing after it.
Result<SecretString> encode_bootstrap_envelope(std::string_view instance_id, std::string_view control_token,
                                               const DesktopAgentCredentials& credentials, std::string_view state_dir,
                                               std::uint16_t port, std::optional<BootstrapProof> proof);

// SHA-256 over the raw bytes of two fresh random UUIDs, in base64url without padding.
SecretString make_control_token();

}  // namespace tessaryn
