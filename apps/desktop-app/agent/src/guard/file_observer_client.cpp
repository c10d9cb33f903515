/*
 * Reads the file-observation service's pipe on its own thread: run_file_observer_client connects,
 * keeps the file-observer component's health in step, and hands each connection to
 * read_observer_connection, which frames the bytes into lines and passes each to
 * handle_observer_line. A process-start record can close a blocked application, while a file-open
 * record passes the guard's enabled flag, a free observation permit, the file's metadata and the
 * process class before it becomes an ObservedFileUse for start_observation. Every outside effect
 * goes through the client's function fields, which make_file_observer_client and the thread entry
 * fill with the system versions.
 */
#include "guard/file_observer_client.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "core/status_signal.hpp"
#include "shell/shell.hpp"
#include "platform/path_utf8.hpp"

namespace tessaryn {

// ---- framing ----

bool ObserverLineFramer::append(std::string_view bytes) {
  // Compacting only when the taken part is at least half the buffer keeps the copying cost per
  // appended byte bounded: with 100 bytes buffered and start_ at 60, 40 bytes move; with start_ at
  // 40, nothing moves yet.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    // Taken lines are dropped in one move once they are at least half of the buffer.
    buffer_.erase(0, start_);
    // scanned_ is never below start_, because next_line sets it either to start_ or to the
    // buffer's end, so it shifts down by the same amount without wrapping.
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
  // Only untaken bytes count, and the bytes are already appended when this answers false; an
  // unfinished line of 262145 bytes fails the 262144 limit.
  return buffered() <= observer_buffer_limit;
}

std::optional<std::string_view> ObserverLineFramer::next_line() {
  // The search resumes where the last one stopped, so a long line arriving in 4096-byte blocks is
  // scanned once rather than from its start on every call.
  const auto feed = buffer_.find('\n', std::max(start_, scanned_));
  if (feed == std::string::npos) {
    scanned_ = buffer_.size();
    // When every byte has been taken as a line, the buffer is emptied outright instead of waiting
    // for the next compaction.
    if (start_ == buffer_.size()) clear();
    return std::nullopt;
  }
  // The view points into buffer_, so the caller must finish with it before the next append, which
  // may erase or reallocate.
  std::string_view line(buffer_.data() + start_, feed - start_);
  start_ = feed + 1;
  scanned_ = start_;
  return line;
}

void ObserverLineFramer::clear() {
  buffer_.clear();
  start_ = 0;
  scanned_ = 0;
}

// ---- records ----

bool restricts_action(const BlockedApplication& application, std::string_view action) {
  // Entries are trimmed and compared without ASCII case, so " prompt_input " restricts
  // "PROMPT_INPUT".
  return std::any_of(application.restricted_actions.begin(), application.restricted_actions.end(),
                     [&](const std::string& entry) { return ascii_iequals(trim(entry), action); });
}

namespace {

std::optional<BlockedApplication> matching_application(FileObserverClient& client, std::string_view process_name) {
  // Missing hooks or an empty list mean no match, and match is not called.
  if (!client.blocker.snapshot || !client.blocker.match) return std::nullopt;
  const auto applications = client.blocker.snapshot();
  if (applications.empty()) return std::nullopt;
  return client.blocker.match(applications, process_name);
}

void handle_process_start(FileObserverClient& client, const ObservedProcessStart& record) {
  auto application = matching_application(client, record.process_name);
  // At launch only a prompt-input restriction closes the process; a file-upload restriction acts
  // only on file opens.
  if (application && restricts_action(*application, "PROMPT_INPUT") && client.blocker.close) {
    client.blocker.close(record.process_id, record.process_name, *application, ObservedCloseReason::Launch);
  }
}

void handle_file_open(FileObserverClient& client, const ObservedOpen& record, ObservationPermit permit) {
  if (auto application = matching_application(client, record.process_name); application && client.blocker.close) {
    // The prompt restriction takes precedence: an application restricting both actions is closed
    // with the Launch reason.
    const bool prompt = restricts_action(*application, "PROMPT_INPUT");
    if (prompt || restricts_action(*application, "FILE_UPLOAD")) {
      client.blocker.close(record.process_id, record.process_name, *application,
                           prompt ? ObservedCloseReason::Launch : ObservedCloseReason::FileUpload);
    }
  }
  auto metadata = client.files->read_followed_metadata(platform::path_from_utf8(record.path));
  // Unreadable paths, directories, links and empty files stop here, after any blocking close has
  // already happened.
  if (!metadata || is_directory(*metadata) || is_symbolic_link(*metadata) || metadata->size == 0) return;

  ObservationSource source = ObservationSource::Other;
  switch (classify_observed_process(record.process_name)) {
    case ObservedProcessClass::AiApplication:
      source = ObservationSource::AiApplication;
      break;
    // Ignored processes are neither counted nor inspected.
    case ObservedProcessClass::Ignored:
      return;
    case ObservedProcessClass::Other:
      break;
  }
  PasteGuardState& guard = *client.guard;
  const auto decision = file_observation_decision(guard, source);
  // Counting is independent of inspection; the status signal follows each increment.
  if (decision.should_count) {
    guard.observed.fetch_add(1, std::memory_order_relaxed);
    notify_status_changed();
  }
  if (!decision.should_inspect || !client.start_observation) return;
  ObservedFileUse use;
  // weak_from_this gives nothing when no shared_ptr owns the guard, so no task can outlive it.
  use.guard = guard.weak_from_this().lock();
  if (!use.guard) return;
  use.app = client.app;
  use.supervisor = client.supervisor;
  use.path = record.path;
  use.process_name = record.process_name;
  use.display_name = observation_display_name(record.path);
  use.size_bytes = metadata->size;
  use.modified_millis = unix_millis_or_zero(metadata->last_write_time);
  use.ai_application = source == ObservationSource::AiApplication;
  use.decision = decision;
  // The permit moves into the use, so it stays held for the whole observation task.
  use.permit = std::move(permit);
  client.start_observation(std::move(use));
}

// A process start must carry the text "processStart", literally or with a \u escape in it; any
// other line is spared the full read, so a burst of file opens costs little when no permit is free.
bool may_be_process_start(std::string_view line) {
  return line.find(observed_process_start_kind) != std::string_view::npos ||
         line.find("\\u") != std::string_view::npos;
}

}  // namespace

void handle_observer_line(FileObserverClient& client, std::string_view line) {
  if (line.empty() || !is_valid_utf8(line)) return;
  if (may_be_process_start(line)) {
    // A line that fails this parse or check is then treated as a possible file open.
    if (auto start = parse_observed_process_start(line);
        start && start->schema_version == 1 && start->kind == observed_process_start_kind) {
      handle_process_start(client, *start);
      return;
    }
  }
  // A disabled guard still closes blocked applications at launch but ignores file opens.
  if (!client.guard->enabled.load(std::memory_order_relaxed)) return;
  // The permit is taken before the open is parsed, so while two observations run, file-open lines
  // are dropped unparsed.
  auto permit = try_take_observation_permit(*client.guard);
  if (!permit) return;
  auto open = parse_observed_open(line);
  if (!open || open->schema_version != 1) return;
  handle_file_open(client, *open, std::move(*permit));
}

// ---- connection ----

void read_observer_connection(FileObserverClient& client, platform::ObserverConnection& connection) {
  // A new framer per connection keeps a partial line of an ended connection from joining the next
  // one.
  ObserverLineFramer framer;
  char block[observer_read_block];
  std::chrono::milliseconds silent{0};
  while (client.keep_running()) {
    // With a 500 ms slice and 30 s limit, after 29.8 s of silence the last read waits only 200 ms,
    // so the connection ends at exactly the limit.
    const auto slice = std::min(client.read_slice, client.silence_limit - silent);
    const auto read = connection.read(block, slice);
    if (read.status == platform::ObserverReadStatus::timed_out) {
      // Reads wait in slices so that a stop request is seen; silence adds up across them.
      silent += slice;
      if (silent >= client.silence_limit) return;
      continue;
    }
    // An end, an error or a zero-byte read ends this connection; run_file_observer_client decides
    // whether to reconnect.
    if (read.status != platform::ObserverReadStatus::data || read.count == 0) return;
    silent = std::chrono::milliseconds{0};
    // An overlong unfinished line ends the connection, and the framer's content goes with it.
    if (!framer.append(std::string_view(block, read.count))) return;
    while (auto line = framer.next_line()) handle_observer_line(client, *line);
  }
}

void run_file_observer_client(FileObserverClient& client) {
  PasteGuardState& guard = *client.guard;
  while (client.keep_running()) {
    auto connection = client.connector->connect();
    // A failed connect reports IpcUnavailable and waits 15 seconds before retrying.
    if (!connection) {
      drop_health_notice(report_component_problem(guard, ProtectionComponent::FileObserver,
                                                  ComponentProblemCode::IpcUnavailable,
                                                  std::string(observer_unreachable), guard_elapsed_millis(guard)));
      client.sleep(observer_retry_after_failure);
      continue;
    }
    // Each successful connect reports the component restored; the end of a connection is not
    // itself reported as a problem.
    drop_health_notice(report_component_restored(guard, ProtectionComponent::FileObserver, guard_elapsed_millis(guard)));
    read_observer_connection(client, **connection);
    // The connection is released before the pause so the pipe is not held during the 5-second
    // wait.
    connection->reset();
    // A stop seen here skips the pause.
    if (!client.keep_running()) return;
    client.sleep(observer_retry_after_end);
  }
}

FileObserverClient make_file_observer_client(std::shared_ptr<Shell> app, PasteGuardState& guard,
                                             std::shared_ptr<DesktopSupervisor> supervisor) {
  FileObserverClient client;
  client.app = app;
  client.guard = &guard;
  client.supervisor = std::move(supervisor);
  client.connector = platform::make_system_observer_connector();
  client.blocker.snapshot = snapshot_blocked_applications;
  client.blocker.match = [](const std::vector<BlockedApplication>& applications,
                            std::string_view process_name) -> std::optional<BlockedApplication> {
    // The match points into the snapshot, so it is copied out before the snapshot is destroyed.
    const BlockedApplication* found = match_blocked_application(applications, process_name);
    return found ? std::optional<BlockedApplication>(*found) : std::nullopt;
  };
  client.blocker.close = [](std::uint32_t process_id, const std::string& process_name,
                            const BlockedApplication& application, ObservedCloseReason reason) {
    close_blocked_application(process_id, process_name, application,
                              reason == ObservedCloseReason::Launch ? BlockAction::Launch : BlockAction::FileUpload);
  };
  client.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  std::weak_ptr<Shell> weak_app = app;
  client.start_observation = [weak_app](ObservedFileUse use) {
    // When the shell cannot be locked, the use is dropped without starting a task.
    auto app = weak_app.lock();
    if (!app) return;
    // The task runs on the shell's executor, apart from this reader thread.
    spawn_detached(app->executor(), observe_file_open(std::move(use)),
                   "tessaryn_desktop_lib::services::accessibility_guard");
  };
  return client;
}

void file_observer_client_thread_main(GuardThreadContext& ctx) {
  auto client = make_file_observer_client(ctx.app, ctx.guard, ctx.supervisor);
  // Pauses end early when the guard's threads are stopped.
  auto pause = std::make_shared<std::pair<std::mutex, std::condition_variable_any>>();
  std::stop_token stop = ctx.stop;
  client.sleep = [pause, stop](std::chrono::milliseconds duration) {
    std::unique_lock lock(pause->first);
    // The predicate is always false, so the wait ends only on timeout or on a stop request, which
    // wakes condition_variable_any through the stop token.
    pause->second.wait_for(lock, stop, duration, [] { return false; });
  };
  // This replaces the default that always answers true, so the loops end once the guard's threads
  // are stopped.
  client.keep_running = [stop] { return !stop.stop_requested(); };
  run_file_observer_client(client);
}

}  // namespace tessaryn
