#pragma once
// The one channel to the desktop agent: the queue of lines waiting for the pipe, and the pipe
// server that hands them to one authenticated client, line by line, only when the line's
// process still runs the named program in the client's logon session.
// Windows: the named pipe \\.\pipe\tessaryn-file-observer. Linux: a Unix domain socket under
// the runtime folder, its peer known by its credentials.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::observer {

inline constexpr std::size_t kObservationQueueLimit = 256;

class ObservationQueue {
 public:
  // Appends the line, first dropping the oldest one when the queue is full.
  void push(std::string line);
  // Every waiting line, oldest first; the queue is then empty.
  std::vector<std::string> take_all();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

void queue_observer_line(ObservationQueue& queue, std::string line);

// What the trace side appends through.
using ObservationSink = std::function<void(std::string)>;
ObservationSink make_observation_sink(std::shared_ptr<ObservationQueue> queue);

struct ProcessIdentity {
  std::string image_path;
  std::uint64_t logon_session = 0;  // Windows: the token's authentication LUID; Linux: uid and audit session
};

// The operating system's side of the server: the pipe, the one client it serves, the identity of
// processes and the pauses of the loop. Until a client is accepted the pipe listens for more than
// one client at once, so that one who is refused never keeps the agent waiting; while one is
// served nobody else gets in.
class PipeSystem {
 public:
  virtual ~PipeSystem() = default;
  // Creates the pipe and starts listening; false when it cannot be made now (another process
  // holds the name, or the system refused).
  virtual bool create() = 0;
  // Blocks until a client connects and makes it the current one; false when waiting failed
  // (nothing to disconnect).
  virtual bool connect() = 0;
  // The current client is accepted: stop listening for others while it is served.
  virtual void serve_only_current() = 0;
  virtual std::optional<std::uint32_t> client_process_id() = 0;
  // The agent's image beside this service's own executable; none when the own path is unknown.
  virtual std::optional<std::string> expected_client_image() = 0;
  virtual std::optional<ProcessIdentity> query_process_identity(std::uint32_t process_id) = 0;
  // Writes every byte, or fails; a client that takes nothing for the stall limit fails it.
  virtual bool write(std::string_view bytes) = 0;
  // Drops the current client at once; a pipe still listening takes the next one.
  virtual void disconnect() = 0;
  virtual void close() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The server's state between the calls below.
struct ObserverPipe {
  bool created = false;
  bool connected = false;
  std::optional<std::uint64_t> client_session;
};

enum class AcceptOutcome {
  accepted,  // the agent beside this service: it is served
  refused,   // another client: dropped at once, the pipe listens on
  failed,    // waiting for a client failed
};

bool create_observer_pipe(PipeSystem& system, ObserverPipe& pipe);
AcceptOutcome accept_observer_client(PipeSystem& system, ObserverPipe& pipe);
// False only when the connection is gone; true when the line was written or skipped. An empty
// line is a keep-alive.
bool send_observer_line(PipeSystem& system, ObserverPipe& pipe, std::string_view line);
void close_observer_pipe(PipeSystem& system, ObserverPipe& pipe);

// Same length and equal when ASCII letters are compared without case.
bool is_expected_client_image(std::string_view image, std::string_view expected);

inline constexpr std::chrono::milliseconds kPipePollInterval{200};
inline constexpr int kKeepAlivePolls = 25;
inline constexpr std::chrono::seconds kPipeCreateRetry{5};
inline constexpr std::chrono::seconds kPipeConnectRetry{1};
// Pipe instances listening at once while no client is served (Windows).
inline constexpr int kListeningInstances = 4;
inline constexpr std::chrono::seconds kPipeStallLimit{5};

// The pipe thread's loop; returns only when `keep_running` answers false (checked between
// steps; the service passes one that never does).
void serve_observer_pipe(
    std::shared_ptr<ObservationQueue> queue, PipeSystem& system,
    const std::function<bool()>& keep_running = [] { return true; });

// The system's pipe (pipe_win.cpp / pipe_linux.cpp).
struct PipeSystemOptions {
  // Linux: the socket's path; empty for the default under the runtime folder. Unused on Windows.
  std::filesystem::path socket_path;
  // The executable whose folder holds the agent; empty for this process's own.
  std::filesystem::path own_executable;
  std::chrono::milliseconds stall_limit = kPipeStallLimit;
};
std::unique_ptr<PipeSystem> make_system_pipe(PipeSystemOptions options = {});

}  // namespace tessaryn::observer
