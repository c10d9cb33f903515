/*
 * Supervises the packaged desktop-agent sidecar for as long as the agent wants protection.
 * start_desktop_agent first stops any earlier run, then prepares the state directory, copies the
 * credentials into a RunContext and spawns supervise_desktop_agent behind a SupervisorTaskHandle,
 * with a SupervisorStopSignal as its stop. Each pass of the supervise loop does the following: it
 * draws a fresh instance id, control token and loopback port; it may start a proof signer; then
 * run_attempt launches the child, writes the bootstrap envelope to its stdin, polls until the
 * sidecar reports ready, and ticks its status until it exits or a stop comes. Failures go through
 * next_restart_delay, which picks a backoff or declares a crash loop. The status cell and the
 * inspection-client cell are shared with callers under async locks, and a stop generation kept
 * under stop_sender_lock lets a later stop overrule a start that is still under way.
 */
#include "sidecar/sidecar_supervisor.hpp"

#include <cstdlib>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/interval.hpp"
#include "base/json_writer.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/status_signal.hpp"
#include "platform/known_folders.hpp"
#include "sidecar/sidecar_control.hpp"
#include "sidecar/packaged_sidecar.hpp"
#include "trust/mdm_provisioning.hpp"
#include "platform/path_utf8.hpp"

namespace tessaryn {

// ---- stop signal ----

struct SupervisorStopSignal::State {
  // Set only by request_stop; ShutdownReceiver::value reads this flag alone, so the end of a run
  // can tell a requested stop from a sender that was merely destroyed.
  std::atomic<bool> value{false};
  // Set by the destructor; it ends waits like a stop, but the end of a run does not treat it as a
  // request to reset the status.
  std::atomic<bool> closed{false};
  Notifier notifier;

  bool stop_requested() const { return value.load() || closed.load(); }
  // Loops because a wake-up can come before either flag reads true. Both writers store their flag
  // before they notify, so a waiter that wakes always sees it.
  Task<void> wait() {
    while (!stop_requested()) co_await notifier.wait();
    // Whoever else waits learns it too.
    notifier.notify_one();
  }
};

// The state is shared, so receivers handed out by new_shutdown_watch keep it alive after the
// signal object is gone.
SupervisorStopSignal::SupervisorStopSignal() : state_(std::make_shared<State>()) {}

// Without this, a receiver waiting on a sender that is destroyed without request_stop would wait
// forever.
SupervisorStopSignal::~SupervisorStopSignal() {
  state_->closed.store(true);
  state_->notifier.notify_one();
}

void SupervisorStopSignal::request_stop() {
  state_->value.store(true);
  state_->notifier.notify_one();
}

bool SupervisorStopSignal::stop_requested() const { return state_->stop_requested(); }

// Holding a copy of the shared state keeps it alive across the suspension even if this signal is
// destroyed meanwhile.
Task<void> SupervisorStopSignal::wait() {
  auto state = state_;
  co_await state->wait();
}

bool ShutdownReceiver::value() const { return state_->value.load(); }
bool ShutdownReceiver::stop_requested() const { return state_->stop_requested(); }
Task<void> ShutdownReceiver::wait() {
  auto state = state_;
  co_await state->wait();
}

// The sender and the receiver share one State, so request_stop on the sender is what the
// receiver's wait and value observe.
ShutdownWatch new_shutdown_watch() {
  auto sender = std::make_shared<SupervisorStopSignal>();
  ShutdownReceiver receiver(sender->state());
  return ShutdownWatch{std::move(sender), std::move(receiver)};
}

// ---- task handle ----

struct SupervisorTaskHandle::State {
  explicit State(const Executor& executor) : strand(asio::make_strand(executor)) {}
  // The task and its cancellation signal live on one strand, so an abort never races the task.
  asio::strand<Executor> strand;
  asio::cancellation_signal cancel;
  std::atomic<bool> finished{false};
  Notifier done;
};

// The completion handler runs however the task ends (normally, by exception or by cancellation):
// it logs any exception, then marks the handle finished and wakes joiners. Binding the slot is
// what lets abort's emit reach the task.
std::shared_ptr<SupervisorTaskHandle> SupervisorTaskHandle::spawn(const Executor& executor, Task<void> task) {
  auto state = std::make_shared<State>(executor);
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr error) {
                   if (error) runtime_detail::log_task_failure(desktop_supervisor_log_target, error);
                   state->finished.store(true);
                   state->done.notify_one();
                 }));
  return std::make_shared<SupervisorTaskHandle>(state);
}

bool SupervisorTaskHandle::finished() const { return state_->finished.load(); }

// Copies the state so the join survives the handle being released while it waits; the closing
// notify passes the wake-up on to any other joiner.
Task<void> SupervisorTaskHandle::join() {
  auto state = state_;
  while (!state->finished.load()) co_await state->done.wait();
  state->done.notify_one();
}

// Posted to the strand so that the emit runs in turn with the task's own steps; once the task has
// finished, the emit is skipped.
void SupervisorTaskHandle::abort() {
  asio::post(state_->strand, [state = state_] {
    if (!state->finished.load()) state->cancel.emit(asio::cancellation_type::all);
  });
}

// ---- supervisor record ----

namespace {

// Fills in each missing service with the system default. The clock has no default, so callers must
// always supply one; run.clock() dereferences it. A default native_http is given that same clock.
std::shared_ptr<const SupervisorServices> complete_services(SupervisorServices services) {
  if (!services.launcher) services.launcher = &platform::system_process_launcher();
  if (!services.state_files) services.state_files = &system_agent_state_file_system();
  if (!services.environment_variable) services.environment_variable = platform::system_environment_variable;
  if (!services.native_http) {
    auto http = std::make_shared<NativeHttpSettings>();
    http->clock = services.clock;
    services.native_http = std::move(http);
  }
  return std::make_shared<const SupervisorServices>(std::move(services));
}

SupervisorServices services_with_clock(AsyncClock& clock) {
  SupervisorServices services;
  services.clock = &clock;
  return services;
}

}  // namespace

DesktopSupervisor::DesktopSupervisor(const PackagedDesktopAgent& packaged, AsyncClock& clock)
    : DesktopSupervisor(packaged, services_with_clock(clock)) {}

DesktopSupervisor::DesktopSupervisor(const PackagedDesktopAgent& packaged, SupervisorServices services)
    : runtime_path(packaged.runtime_path),
      script_path(packaged.script_path),
      agent_version(packaged.agent_version),
      use_system_ca(packaged.use_system_ca),
      services(complete_services(std::move(services))) {
  // Taken from the completed services, so both constructors end up with the same clock.
  clock = this->services->clock;
}

// Copies the shared cell first, so the snapshot stays valid even if the supervisor is released
// during the await.
Task<DesktopServiceStatus> snapshot_desktop_agent_state(std::shared_ptr<DesktopSupervisor> supervisor) {
  auto cell = supervisor->status;
  co_return co_await snapshot_desktop_agent_state(*cell);
}

// ---- pieces of a run ----

std::string_view desktop_service_state_log_name(DesktopServiceState state) {
  switch (state) {
    case DesktopServiceState::Starting:
      return "Starting";
    case DesktopServiceState::Running:
      return "Running";
    case DesktopServiceState::Degraded:
      return "Degraded";
    case DesktopServiceState::Stopped:
      return "Stopped";
    case DesktopServiceState::CrashLoop:
      return "CrashLoop";
  }
  // Reached only for a value outside the named enumerators.
  return "Stopped";
}

// Records this failure, drops failures older than the window, then counts the rest, including this
// one, so the count is at least 1 and failures - 1 cannot wrap. A count at or above max_failures
// gives nullopt (crash loop). Otherwise the delay is 2^(count-1) seconds with the exponent capped
// at 5, then capped by max_backoff. Example: with 3 failures in the window, max_failures 5 and
// max_backoff 10 s, the delay is 4 s; at a 6th failure with a larger limit, it would be min(32 s,
// 10 s) = 10 s.
std::optional<std::chrono::seconds> next_restart_delay(const RestartPolicy& policy, std::deque<SteadyTime>& history,
                                                       SteadyTime now) {
  history.push_back(now);
  while (!history.empty() && now - history.front() > policy.window) history.pop_front();
  const std::size_t failures = history.size();
  if (failures >= policy.max_failures) return std::nullopt;
  const std::size_t exponent = std::min<std::size_t>(failures - 1, 5);
  return std::min(std::chrono::seconds(std::int64_t{1} << exponent), policy.max_backoff);
}

namespace {

// Runs `task` until it ends or the stop signal comes; true when the stop came first.
Task<bool> stop_or(ShutdownReceiver& stop, Task<void> task) {
  // A stop already seen wins without spawning anything, and the task is never started.
  if (stop.stop_requested()) co_return true;
  auto race = [](ShutdownReceiver& stop, Task<void> task) -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, stop.wait(), asio::deferred),
                                                         asio::co_spawn(ex, std::move(task), asio::deferred));
    // wait_for_one cancels the operation that did not finish; order[0] names the one that finished
    // first, so 0 means the stop wait. Both results' errors are ignored, since the cancelled side
    // is expected to report one.
    auto [order, stop_error, task_error] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)stop_error;
    (void)task_error;
    co_return order[0] == 0;
  };
  co_return co_await on_one_strand(race(stop, std::move(task)));
}

}  // namespace

// True when the stop came before the delay ran out.
Task<bool> wait_restart_delay_or_shutdown(AsyncClock& clock, Clock::Duration delay, ShutdownReceiver& stop) {
  co_return co_await stop_or(stop, clock.sleep_for(delay));
}

// Writes only the state, the error and the restart count, leaving the rest of the record as it
// was. The notify comes after the scope has released the write lock.
Task<void> record_supervisor_failure(DesktopStatusCell& cell, DesktopServiceState state, std::string reason,
                                     std::uint32_t restart_count) {
  log_warn(desktop_supervisor_log_target, "Desktop protection state changed after a failure",
           {{"state", desktop_service_state_log_name(state)}, {"restart_count", restart_count}, {"reason", reason}});
  {
    auto guard = co_await cell.lock.write();
    cell.status.state = state;
    cell.status.last_error = std::move(reason);
    cell.status.restart_count = restart_count;
  }
  notify_status_changed();
}

// Guarded by the mutex because the reader thread writes the tail while the supervisor's coroutines
// read it.
std::string StderrTail::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void StderrTail::set(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

// Notifies after releasing the mutex, so a woken waiter can take the lock at once in finished().
void StderrTail::mark_finished() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  finished_changed_.notify_one();
}

bool StderrTail::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

Task<void> StderrTail::wait_finished() {
  while (!finished()) co_await finished_changed_.wait();
  // Whoever else waits learns it too.
  finished_changed_.notify_one();
}

// Runs on its own thread and keeps only the last agent_stderr_tail_bytes bytes, dropping older
// ones from the front. After each chunk it publishes the trimmed text, so a tail can be read
// before the pipe ends. A read error or a zero-byte read (end of pipe) ends the loop; either way
// the tail is marked finished.
void read_agent_stderr_tail(platform::PipeReader& pipe, StderrTail& tail) {
  std::string buffer;
  char chunk[agent_stderr_read_bytes];
  for (;;) {
    auto got = pipe.read(std::span<char>(chunk, sizeof chunk));
    if (!got || *got == 0) break;
    buffer.append(chunk, *got);
    if (buffer.size() > agent_stderr_tail_bytes) buffer.erase(0, buffer.size() - agent_stderr_tail_bytes);
    tail.set(std::string(trim(utf8_lossy(buffer))));
  }
  tail.mark_finished();
}

Result<SecretString> encode_bootstrap_envelope(std::string_view instance_id, std::string_view control_token,
                                               const DesktopAgentCredentials& credentials, std::string_view state_dir,
                                               std::uint16_t port, std::optional<BootstrapProof> proof) {
  const std::string_view texts[] = {instance_id, control_token, credentials.service_credential.expose(),
                                    credentials.organization_id.expose(), credentials.ingest_origin, state_dir,
                                    proof ? proof->token : std::string_view()};
  std::size_t capacity = 256;
  for (auto text : texts) {
    // Any one invalid text fails the whole envelope, before any secret is copied into the buffer.
    if (!is_valid_utf8(text)) return fail("The desktop-agent bootstrap could not be encoded.");
    capacity += text.size() * 6;
  }
  // Reserved up front: a buffer that grew would leave copies of the secrets behind.
  std::string out;
  out.reserve(capacity);
  out += "{\"schemaVersion\":1,\"instanceId\":";
  append_json_string(out, instance_id);
  out += ",\"controlToken\":";
  append_json_string(out, control_token);
  out += ",\"sensorKey\":";
  append_json_string(out, credentials.service_credential.expose());
  out += ",\"organizationId\":";
  append_json_string(out, credentials.organization_id.expose());
  out += ",\"ingestUrl\":";
  append_json_string(out, credentials.ingest_origin);
  out += ",\"stateDir\":";
  append_json_string(out, state_dir);
  out += ",\"port\":";
  out += std::to_string(port);
  // The proof object is present only when a signer is running; otherwise the key is left out
  // entirely.
  if (proof) {
    out += ",\"dataPlaneProof\":{\"port\":";
    out += std::to_string(proof->port);
    out += ",\"token\":";
    append_json_string(out, proof->token);
    out += "}";
  }
  out += "}";
  return SecretString::adopt(std::move(out));
}

// Fills 32 bytes from two version-4 UUIDs, hashes them with SHA-256 and base64url-encodes the
// digest. The raw bytes stay in SecretBytes, and the digest is zeroed by hand once encoded.
SecretString make_control_token() {
  const Uuid first = uuid_v4();
  const Uuid second = uuid_v4();
  SecretBytes raw(32);
  std::copy(first.bytes.begin(), first.bytes.end(), raw.data());
  std::copy(second.bytes.begin(), second.bytes.end(), raw.data() + 16);
  Sha256Digest digest = sha256(raw.expose());
  std::string encoded = base64url_encode(std::span<const std::uint8_t>(digest));
  std::fill(digest.begin(), digest.end(), std::uint8_t{0});
  return SecretString::adopt(std::move(encoded));
}

namespace {

// ---- one run ----

struct LaunchSettings {
  std::filesystem::path runtime_path;
  std::filesystem::path script_path;
  std::string agent_version;
  bool use_system_ca = false;
};

// Owned by the run's coroutine for its whole life. history and restart_count carry over from one
// attempt to the next, while everything else is fixed when the run starts.
struct RunContext {
  explicit RunContext(ShutdownReceiver receiver) : stop(std::move(receiver)) {}
  LaunchSettings launch;
  DesktopAgentCredentials credentials;  // the run's own copies, wiped when the run ends
  std::filesystem::path state_dir;
  ShutdownReceiver stop;
  std::shared_ptr<DesktopStatusCell> status;
  std::shared_ptr<NativeInspectionClientCell> clients;
  std::shared_ptr<const SupervisorServices> services;
  RestartPolicy policy;
  // Times of recent failures for next_restart_delay; cleared after an attempt stays up for
  // agent_healthy_uptime.
  std::deque<SteadyTime> history;
  std::uint32_t restart_count = 0;

  AsyncClock& clock() const { return *services->clock; }
};

// Reads a sidecar's standard error on a thread of its own until the pipe ends; cancelled and
// joined when the attempt is released.
class StderrReader {
 public:
  // An absent pipe marks the tail finished at once, so wait_finished never waits on a reader that
  // was never started. The thread holds its own shared copies of the pipe and the tail.
  StderrReader(platform::PipeReader pipe, std::shared_ptr<StderrTail> tail)
      : pipe_(std::make_shared<platform::PipeReader>(std::move(pipe))), tail_(std::move(tail)) {
    if (!*pipe_) {
      tail_->mark_finished();
      return;
    }
    thread_ = std::thread([pipe = pipe_, tail = tail_] { read_agent_stderr_tail(*pipe, *tail); });
  }
  StderrReader(const StderrReader&) = delete;
  StderrReader& operator=(const StderrReader&) = delete;
  // Cancelling the pipe unblocks a read in progress, so the join can finish even if the child
  // still holds the pipe open.
  ~StderrReader() {
    if (thread_.joinable()) {
      pipe_->cancel();
      thread_.join();
    }
  }

 private:
  std::shared_ptr<platform::PipeReader> pipe_;
  std::shared_ptr<StderrTail> tail_;
  std::thread thread_;
};

// What one start of the sidecar holds; released (child killed and reaped, reader joined)
// before the next start.
struct Attempt {
  std::optional<platform::ChildProcess> child;
  std::shared_ptr<StderrTail> tail = std::make_shared<StderrTail>();
  std::unique_ptr<StderrReader> reader;
  std::optional<AgentControlClient> control;

  // The child is released before the reader is joined.
  ~Attempt() {
    child.reset();
    reader.reset();
  }

  // Kill and wait results are ignored; without a child, this does nothing.
  void kill_child() {
    if (!child) return;
    (void)child->kill();
    (void)child->wait();
  }
};

enum class AttemptEnd {
  stopped,    // the stop signal: the run ends, the state is reset
  ended,      // a failure already recorded that ends the run
  restart,    // a failure for the restart rule
};

struct AttemptResult {
  AttemptEnd end = AttemptEnd::stopped;
  std::string reason;
};

Result<std::uint16_t> reserve_loopback_port(const Executor& ex) {
  boost::system::error_code ec;
  asio::ip::tcp::acceptor acceptor(ex);
  const asio::ip::tcp::endpoint any(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(any.protocol(), ec);
  if (!ec) acceptor.bind(any, ec);
  std::uint16_t port = 0;
  if (!ec) {
    auto bound = acceptor.local_endpoint(ec);
    if (!ec) port = bound.port();
  }
  acceptor.close(ec);
  if (port == 0) return fail("A loopback port could not be reserved for desktop protection.");
  return port;
}

// The environment is not inherited: the child gets NO_COLOR plus SYSTEMROOT and WINDIR only where
// they are set. Stdin carries the bootstrap envelope, stderr feeds the tail, and stdout is
// discarded. --use-system-ca goes before the script path, as a runtime option.
platform::SpawnOptions sidecar_spawn_options(const RunContext& run) {
  platform::SpawnOptions options;
  options.program = run.launch.runtime_path;
  if (run.launch.use_system_ca) options.args.push_back("--use-system-ca");
  options.args.push_back(platform::path_to_utf8_lossy(run.launch.script_path));
  options.environment.emplace_back("NO_COLOR", "1");
  for (std::string_view name : {"SYSTEMROOT", "WINDIR"}) {
    if (auto value = run.services->environment_variable(name)) options.environment.emplace_back(name, *value);
  }
  options.inherit_environment = false;
  options.stdin_mode = platform::StdioMode::Pipe;
  options.stdout_mode = platform::StdioMode::Null;
  options.stderr_mode = platform::StdioMode::Pipe;
  options.hide_console = true;
  // A sidecar left behind by a crashed or killed agent would go on with the agent's credentials.
  options.kill_with_parent = true;
  return options;
}

// Moves the signer out, so the caller's pointer ends up null and a second call does nothing; a
// signer with no shutdown is simply dropped.
Task<void> stop_signer(std::shared_ptr<RunningProofSigner>& signer) {
  if (!signer) co_return;
  auto held = std::move(signer);
  if (held->shutdown) co_await held->shutdown();
}

// Starts from a reset record, so nothing from the last attempt but the restart count is shown
// while starting.
Task<void> publish_starting(RunContext& run) {
  {
    auto guard = co_await run.status->lock.write();
    DesktopServiceStatus record = reset_desktop_agent_state();
    record.state = DesktopServiceState::Starting;
    record.restart_count = run.restart_count;
    run.status->status = std::move(record);
  }
  notify_status_changed();
}

Task<void> set_client(RunContext& run, std::optional<NativeInspectionClient> client) {
  auto guard = co_await run.clients->lock.write();
  run.clients->client = std::move(client);
}

// D: polls the status every 250 ms until the sidecar reports "ready" (a status for E), fails,
// or the stop signal comes (nullopt with `stopped` set).
Task<Result<AgentControlStatus>> wait_until_ready(RunContext& run, Attempt& attempt, bool& stopped) {
  AsyncClock& clock = run.clock();
  const SteadyTime deadline = clock.steady_now() + agent_ready_limit;
  for (;;) {
    if (run.stop.stop_requested()) {
      stopped = true;
      co_return fail("");
    }
    // An error here means the state could not be read at all; a present inner value means the
    // child has exited.
    auto exited = attempt.child->try_wait();
    if (!exited) co_return fail("The desktop-agent process state could not be read.");
    if (*exited) {
      // Gives the pipe a moment to drain, then waits at most another 100 ms for the reader to
      // finish.
      co_await clock.sleep_for(std::chrono::milliseconds(100));
      // The pipe has ended with the child; let the reader take what is left, awaiting it on the
      // supervisor's clock rather than holding a runtime thread.
      (void)co_await with_timeout(clock, std::chrono::milliseconds(100), attempt.tail->wait_finished());
      const std::string tail = attempt.tail->text();
      const std::string status_text = (*exited)->text();
      // With no stderr, the exit status is shown. Otherwise the tail is only logged, and the
      // caller gets either the unenrolled sentence or a fixed one.
      if (tail.empty()) co_return fail("The desktop agent stopped before it became ready (" + status_text + ").");
      log_error(desktop_supervisor_log_target, "The packaged desktop-agent stopped before it became ready",
                {{"exit_status", status_text}, {"stderr_tail", tail}});
      if (is_device_unenrolled_message(tail)) co_return fail(std::string(device_unenrolled_sentence));
      co_return fail("Desktop protection could not start. Restart Tessaryn and try again.");
    }
    auto status = co_await fetch_agent_control_status(*attempt.control);
    // Any other lifecycle, or a failed fetch, keeps polling until the deadline set at entry.
    if (status && status->lifecycle == "ready") co_return std::move(*status);
    if (clock.steady_now() >= deadline) co_return fail("The desktop agent did not produce an authenticated ready status.");
    if (co_await stop_or(run.stop, clock.sleep_for(agent_ready_poll))) {
      stopped = true;
      co_return fail("");
    }
  }
}

// C to F of one attempt.
Task<AttemptResult> run_attempt(RunContext& run, Attempt& attempt, const std::string& instance_id, SecretString token,
                                std::uint16_t port, std::shared_ptr<RunningProofSigner> signer) {
  AsyncClock& clock = run.clock();
  // Captures by reference and is only awaited inside this frame; each launch failure kills any
  // child, stops the signer and asks for a restart.
  auto launch_failure = [&](std::string reason) -> Task<AttemptResult> {
    attempt.kill_child();
    co_await stop_signer(signer);
    co_return AttemptResult{AttemptEnd::restart, std::move(reason)};
  };

  // C. Launch.
  std::optional<BootstrapProof> proof;
  if (signer) proof = BootstrapProof{signer->port, signer->token.expose()};
  auto envelope = encode_bootstrap_envelope(instance_id, token.expose(), run.credentials,
                                            platform::path_to_utf8_lossy(run.state_dir), port, proof);
  if (!envelope) co_return co_await launch_failure("The desktop-agent bootstrap could not be encoded.");
  auto child = run.services->launcher->spawn(sidecar_spawn_options(run));
  if (!child) co_return co_await launch_failure("The packaged desktop-agent runtime could not be started.");
  attempt.child.emplace(std::move(*child));
  // The reader starts before the envelope is written, so stderr is collected from the very
  // beginning.
  attempt.reader = std::make_unique<StderrReader>(attempt.child->take_stderr(), attempt.tail);
  platform::PipeWriter input = attempt.child->take_stdin();
  if (!input) co_return co_await launch_failure("The desktop-agent bootstrap pipe is unavailable.");
  // A few kilobytes into a fresh pipe of 64 KiB: the write cannot block.
  const bool written = input.write(envelope->expose()).has_value();
  // Closing stdin marks the end of the envelope; the encoded secrets are then wiped whether or not
  // the write succeeded.
  input.close();
  envelope->clear();
  if (!written) co_return co_await launch_failure("The desktop-agent bootstrap pipe could not be completed.");
  // The token moves into the control client, which is its only remaining holder.
  auto control = build_agent_control_client(port, std::move(token), instance_id, run.launch.agent_version);
  if (!control) co_return co_await launch_failure("The desktop-agent control client could not be initialized.");
  attempt.control.emplace(std::move(*control));

  // D. Ready wait.
  bool stopped = false;
  auto ready = co_await wait_until_ready(run, attempt, stopped);
  // A stop is answered with a graceful shutdown rather than a kill.
  if (stopped) {
    co_await stop_agent_gracefully(*attempt.child, *attempt.control, clock);
    co_await stop_signer(signer);
    co_return AttemptResult{AttemptEnd::stopped, {}};
  }
  if (!ready) {
    attempt.kill_child();
    co_await stop_signer(signer);
    // An unenrolled device ends the run in Stopped with no restart, since the sidecar would fail
    // the same way again.
    if (ready.error() == device_unenrolled_sentence) {
      co_await record_supervisor_failure(*run.status, DesktopServiceState::Stopped, ready.error(), run.restart_count);
      co_return AttemptResult{AttemptEnd::ended, {}};
    }
    co_return AttemptResult{AttemptEnd::restart, ready.error()};
  }

  // E. Ready.
  auto client = build_native_inspection_client(port, run.state_dir, run.services->native_http);
  // A missing inspection client degrades protection and ends the run without a restart.
  if (!client) {
    co_await stop_agent_gracefully(*attempt.child, *attempt.control, clock);
    co_await stop_signer(signer);
    co_await record_supervisor_failure(*run.status, DesktopServiceState::Degraded, std::string(native_client_init_failure),
                                       run.restart_count);
    co_return AttemptResult{AttemptEnd::ended, {}};
  }
  co_await set_client(run, std::move(*client));
  // The ready status is published at once, rather than waiting for the first tick.
  co_await apply_agent_control_status(*run.status, *ready, run.restart_count, run.services->publish_blocked_applications);
  const SteadyTime up_since = clock.steady_now();
  Interval ticks(clock, agent_status_tick, MissedTickBehavior::Burst);

  // F. Running.
  std::string reason;
  for (;;) {
    // Each tick is raced with the stop, so a stop never waits out a full tick.
    if (co_await stop_or(run.stop, [](Interval& interval) -> Task<void> { co_await interval.tick(); }(ticks))) {
      co_await stop_agent_gracefully(*attempt.child, *attempt.control, clock);
      co_await stop_signer(signer);
      co_return AttemptResult{AttemptEnd::stopped, {}};
    }
    auto exited = attempt.child->try_wait();
    if (!exited) {
      reason = "The desktop-agent process state could not be read.";
      break;
    }
    if (*exited) {
      reason = "The desktop agent exited unexpectedly (" + (*exited)->text() + ").";
      break;
    }
    auto status = co_await fetch_agent_control_status(*attempt.control);
    // A failed fetch only degrades the shown state; only an exit, or a process state that cannot
    // be read, leaves the loop for a restart.
    if (status) {
      co_await apply_agent_control_status(*run.status, *status, run.restart_count, run.services->publish_blocked_applications);
    } else {
      co_await record_supervisor_failure(*run.status, DesktopServiceState::Degraded, status.error(), run.restart_count);
    }
  }
  co_await stop_signer(signer);
  co_await set_client(run, std::nullopt);
  // An attempt that stayed up long enough clears the failure history, so the next failure starts
  // the backoff at 1 s again.
  if (std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - up_since) >= agent_healthy_uptime)
    run.history.clear();
  co_return AttemptResult{AttemptEnd::restart, std::move(reason)};
}

Task<void> supervise_desktop_agent(RunContext& run) {
  const Executor ex = co_await asio::this_coro::executor;
  for (;;) {
    // A. Attempt start.
    if (run.stop.stop_requested()) break;
    // Fresh for each attempt, so a control token never outlives the child it was given to.
    const std::string instance_id = uuid_v4_string();
    SecretString token = make_control_token();
    auto port = reserve_loopback_port(ex);
    // A port that cannot be reserved ends the run, with no restart.
    if (!port) {
      co_await record_supervisor_failure(*run.status, DesktopServiceState::Degraded, port.error(), run.restart_count);
      break;
    }
    co_await publish_starting(run);

    // B. Proof signer.
    std::shared_ptr<RunningProofSigner> signer;
    if (run.services->start_proof_signer) {
      auto started = co_await run.services->start_proof_signer();
      if (!started) {
        co_await record_supervisor_failure(*run.status, DesktopServiceState::Degraded, started.error(),
                                           run.restart_count);
        break;
      }
      signer = std::move(*started);
    }

    // C to F; the attempt is released only after the restart delay.
    Attempt attempt;
    AttemptResult result = co_await run_attempt(run, attempt, instance_id, std::move(token), *port, std::move(signer));
    // stopped and ended both leave the loop; only restart goes on to the rule.
    if (result.end != AttemptEnd::restart) break;

    // G. Restart rule.
    auto delay = next_restart_delay(run.policy, run.history, run.clock().steady_now());
    if (!delay) {
      co_await record_supervisor_failure(*run.status, DesktopServiceState::CrashLoop, std::move(result.reason),
                                         run.restart_count);
      break;
    }
    ++run.restart_count;
    co_await record_supervisor_failure(*run.status, DesktopServiceState::Degraded, std::move(result.reason),
                                       run.restart_count);
    if (co_await wait_restart_delay_or_shutdown(run.clock(), *delay, run.stop)) break;
  }

  // H. End of the run.
  co_await set_client(run, std::nullopt);
  // Resets only on a requested stop; a run that ended on its own keeps its CrashLoop, Degraded or
  // Stopped record visible.
  if (run.stop.value()) {
    auto guard = co_await run.status->lock.write();
    run.status->status = reset_desktop_agent_state();
  }
  notify_status_changed();
}

// The RunContext lives in this coroutine's frame and is destroyed when supervision ends.
Task<void> run_desktop_supervisor(std::unique_ptr<RunContext> run) {
  co_await supervise_desktop_agent(*run);
  // The run's copies of the credentials are wiped with it.
}

// The secrets are cloned, so the run owns copies independent of the caller's.
DesktopAgentCredentials copy_credentials(const DesktopAgentCredentials& credentials) {
  DesktopAgentCredentials copy;
  copy.service_credential = credentials.service_credential.clone();
  copy.organization_id = credentials.organization_id.clone();
  copy.ingest_origin = credentials.ingest_origin;
  return copy;
}

}  // namespace

namespace {

// stop_desktop_agent, answering the stop's generation.
Task<std::uint64_t> stop_run(std::shared_ptr<DesktopSupervisor> supervisor) {
  // The generation rises on every call, even when nothing runs, so a start in progress can detect
  // that a stop came after it began.
  std::uint64_t generation = 0;
  std::shared_ptr<SupervisorStopSignal> sender;
  {
    auto guard = co_await supervisor->stop_sender_lock.lock();
    generation = ++supervisor->stop_generation;
    sender = std::exchange(supervisor->stop_sender, nullptr);
  }
  // The stop is requested outside the lock; releasing the sender then leaves the run's receiver as
  // the only holder of the shared state.
  if (sender) sender->request_stop();
  sender.reset();

  std::shared_ptr<SupervisorTaskHandle> task;
  {
    auto guard = co_await supervisor->task_lock.lock();
    task = std::exchange(supervisor->task, nullptr);
    if (task) {
      // First waits supervisor_stop_limit for a clean end, then aborts and waits
      // supervisor_abort_limit. A task still running after that is kept as lingering.
      const bool ended = co_await with_timeout(*supervisor->clock, supervisor_stop_limit, task->join());
      if (!ended) {
        task->abort();
        // A task that never reaches a point where it can be cancelled must not hold up the
        // exit, which waits for this stop on the main thread.
        if (!co_await with_timeout(*supervisor->clock, supervisor_abort_limit, task->join())) {
          log_warn(desktop_supervisor_log_target,
                   "The desktop-agent supervisor run did not end after it was aborted; the next start waits for it");
          supervisor->lingering = task;
        }
      }
    }
  }
  if (!task) {
    // Nothing ran: the record is already the default one.
    co_return generation;
  }

  {
    // Both cells are reset only when a task existed, and each under its own write lock, before a
    // single change notification.
    auto cell = supervisor->status;
    auto guard = co_await cell->lock.write();
    cell->status = reset_desktop_agent_state();
  }
  {
    auto cell = supervisor->inspection_client;
    auto guard = co_await cell->lock.write();
    cell->client.reset();
  }
  notify_status_changed();
  co_return generation;
}

}  // namespace

Task<Status> start_desktop_agent(std::shared_ptr<DesktopSupervisor> supervisor,
                                 std::shared_ptr<DesktopAgentCredentials> credentials, std::filesystem::path state_dir) {
  // Starts are serialized, and each one first stops whatever ran before.
  auto serial = co_await supervisor->start_lock.lock();
  const std::uint64_t generation = co_await stop_run(supervisor);
  // A run that outlived its abort would clear the cells of the new one when it ends. Waited for
  // outside the lock, so that a stop (the exit's among them) is never held up by it.
  std::shared_ptr<SupervisorTaskHandle> lingering;
  {
    auto guard = co_await supervisor->task_lock.lock();
    lingering = std::exchange(supervisor->lingering, nullptr);
  }
  // Waited for outside task_lock, and before the state directory is prepared.
  if (lingering) co_await lingering->join();
  auto canonical = prepare_agent_state_directory(state_dir, *supervisor->services->state_files);
  // A failed preparation returns after the earlier run was stopped, so no run is left behind.
  if (!canonical) co_return fail(canonical.error());

  ShutdownWatch watch = new_shutdown_watch();
  auto run = std::make_unique<RunContext>(std::move(watch.receiver));
  run->launch = {supervisor->runtime_path, supervisor->script_path, supervisor->agent_version, supervisor->use_system_ca};
  if (credentials) run->credentials = copy_credentials(*credentials);
  run->state_dir = std::move(*canonical);
  run->status = supervisor->status;
  run->clients = supervisor->inspection_client;
  run->services = supervisor->services;
  // Drops the caller's shared credentials within this frame; the run keeps only its own copies.
  credentials.reset();
  const Executor ex = co_await asio::this_coro::executor;
  // The run is stored under the stop signal's lock, and only when no stop came after this
  // start's own: a stop that found nothing to stop still wins over this start.
  auto guard = co_await supervisor->stop_sender_lock.lock();
  // A stop_run since this start's own stop raised the generation, so the start gives way without
  // spawning anything.
  if (supervisor->stop_generation != generation) co_return fail(std::string(start_overtaken_by_stop));
  // The sender is stored before the task is spawned and while stop_sender_lock is held, so a stop
  // either finds both or runs before this check.
  supervisor->stop_sender = watch.sender;
  auto handle = SupervisorTaskHandle::spawn(ex, run_desktop_supervisor(std::move(run)));
  {
    auto task_guard = co_await supervisor->task_lock.lock();
    supervisor->task = std::move(handle);
  }
  co_return Status{};
}

// The stop generation is only needed by start_desktop_agent, so it is discarded here.
Task<void> stop_desktop_agent(std::shared_ptr<DesktopSupervisor> supervisor) {
  (void)co_await stop_run(std::move(supervisor));
}

}  // namespace tessaryn
