/*
 * Carries observation lines from the trace side to a single accepted agent over the system pipe.
 * The sink pushes into a bounded, locked queue. The serve loop creates the pipe, accepts only a
 * client whose image matches the expected agent and remembers its logon session. It then drains
 * the queue every poll and writes each line whose process still runs that program in that session.
 * ObserverPipe carries the created, connected and session state between the calls, and each client
 * ends with close_observer_pipe before the pipe is made again.
 */
#include "pipe.hpp"

#include <variant>

#include "base/file_observer_messages.hpp"
#include "base/text.hpp"

namespace tessaryn::observer {

void ObservationQueue::push(std::string line) {
  std::lock_guard lock(mutex_);
  while (lines_.size() >= kObservationQueueLimit) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> ObservationQueue::take_all() {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(mutex_);
    // The lines are swapped out under the lock and moved out after it, so pushers never wait while
    // the pipe thread writes to a stalled client.
    taken.swap(lines_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::size_t ObservationQueue::size() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

void queue_observer_line(ObservationQueue& queue, std::string line) { queue.push(std::move(line)); }

ObservationSink make_observation_sink(std::shared_ptr<ObservationQueue> queue) {
  return [queue = std::move(queue)](std::string line) { queue_observer_line(*queue, std::move(line)); };
}

bool is_expected_client_image(std::string_view image, std::string_view expected) {
  return image.size() == expected.size() && ascii_iequals(image, expected);
}

bool create_observer_pipe(PipeSystem& system, ObserverPipe& pipe) {
  // Starting from a fresh state keeps a connected flag or session from an earlier client from
  // carrying over.
  pipe = ObserverPipe{};
  pipe.created = system.create();
  return pipe.created;
}

namespace {

void drop_client(PipeSystem& system, ObserverPipe& pipe) {
  system.disconnect();
  pipe.connected = false;
  pipe.client_session.reset();
}

}  // namespace

AcceptOutcome accept_observer_client(PipeSystem& system, ObserverPipe& pipe) {
  if (!system.connect()) return AcceptOutcome::failed;
  pipe.connected = true;
  const auto client = system.client_process_id();
  // Each query runs only when the step before gave a value, so a missing process id, expected
  // image or identity refuses the client.
  const auto expected = client ? system.expected_client_image() : std::nullopt;
  const auto identity = expected ? system.query_process_identity(*client) : std::nullopt;
  if (!identity || !is_expected_client_image(identity->image_path, *expected)) {
    drop_client(system, pipe);
    return AcceptOutcome::refused;
  }
  pipe.client_session = identity->logon_session;
  system.serve_only_current();
  return AcceptOutcome::accepted;
}

bool send_observer_line(PipeSystem& system, ObserverPipe& pipe, std::string_view line) {
  if (!pipe.connected) return false;
  if (!line.empty()) {
    auto record = parse_observed_record(line);
    // Returning true for a skipped line keeps the client; only a failed write ends it.
    if (!record) return true;
    const auto [process_id, process_name] = std::visit(
        [](const auto& r) { return std::pair<std::uint32_t, std::string>(r.process_id, r.process_name); }, *record);
    const auto identity = system.query_process_identity(process_id);
    if (!identity) return true;
    // A line is skipped when its process now sits in another logon session, or when its image name
    // no longer matches the recorded name, as when the id was reused.
    if (!pipe.client_session || identity->logon_session != *pipe.client_session) return true;
    if (extract_exe_name(identity->image_path) != process_name) return true;
  }
  // An empty line goes out as a lone newline, which is the keep-alive.
  std::string text(line);
  text += '\n';
  if (system.write(text)) return true;
  drop_client(system, pipe);
  return false;
}

void close_observer_pipe(PipeSystem& system, ObserverPipe& pipe) {
  if (pipe.connected) drop_client(system, pipe);
  if (pipe.created) system.close();
  pipe.created = false;
}

void serve_observer_pipe(std::shared_ptr<ObservationQueue> queue, PipeSystem& system,
                         const std::function<bool()>& keep_running) {
  ObserverPipe pipe;
  while (keep_running()) {
    if (!create_observer_pipe(system, pipe)) {
      system.sleep(kPipeCreateRetry);
      continue;
    }
    // A refused client is dropped at once and the next one taken, so that a client who keeps
    // connecting never holds the pipe while the agent waits.
    AcceptOutcome outcome = AcceptOutcome::refused;
    while (outcome == AcceptOutcome::refused && keep_running()) outcome = accept_observer_client(system, pipe);
    if (outcome != AcceptOutcome::accepted) {
      if (outcome == AcceptOutcome::failed) system.sleep(kPipeConnectRetry);
      close_observer_pipe(system, pipe);
      continue;
    }
    // Counts polls that had nothing to send: after 25 polls of 200 ms, about 5 seconds, a
    // keep-alive write shows whether the client is still there.
    int idle = 0;
    bool first = true;
    while (keep_running()) {
      if (!first) system.sleep(kPipePollInterval);
      first = false;
      auto lines = queue->take_all();
      bool alive = true;
      if (!lines.empty()) {
        for (const auto& line : lines) {
          // A line that cannot be written ends the batch: the rest is lost with the client.
          if (!send_observer_line(system, pipe, line)) {
            alive = false;
            break;
          }
        }
        if (alive) idle = 0;
      } else if (++idle >= kKeepAlivePolls) {
        alive = send_observer_line(system, pipe, "");
        idle = 0;
      }
      if (!alive) break;
    }
    close_observer_pipe(system, pipe);
  }
  // Releases whatever was still open when keep_running turned false in the middle of a client.
  close_observer_pipe(system, pipe);
}

}  // namespace tessaryn::observer
