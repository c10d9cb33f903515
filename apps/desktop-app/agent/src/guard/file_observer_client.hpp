#pragma once
// The agent's end of the file-observation service's pipe, on its own thread
// (`tessaryn-file-observer-client`): it connects only to the service's own process, reads the
// newline-ended records the service writes, closes applications the organisation blocks, and
// hands the file opens that matter to file observation. It keeps the health of the guard's
// file-observer component in step with its connection attempts. It never writes to the pipe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_observer_messages.hpp"
#include "platform/file_info.hpp"
#include "platform/observer_pipe.hpp"
#include "guard/app_blocker.hpp"
#include "guard/file_observation.hpp"

namespace tessaryn {

class Shell;
struct DesktopSupervisor;

inline constexpr std::size_t observer_read_block = 4096;
inline constexpr std::size_t observer_buffer_limit = 262144;
inline constexpr std::chrono::seconds observer_retry_after_failure{15};
inline constexpr std::chrono::seconds observer_retry_after_end{5};
// Six of the service's keep-alives: a server silent this long is taken for gone.
inline constexpr std::chrono::seconds observer_silence_limit{30};
inline constexpr std::string_view observer_unreachable = "The file observer service is not reachable.";

// Bytes in, lines out. Holds at most `observer_buffer_limit` bytes of an unfinished line.
class ObserverLineFramer {
 public:
  // Adds the bytes of one read; false when the buffer now holds more than the limit (the
  // connection must end; the caller discards the framer's content).
  bool append(std::string_view bytes);
  // The next complete line without its line feed, valid until the next call; none when no line
  // feed is buffered.
  std::optional<std::string_view> next_line();
  void clear();
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // bytes before it were taken as lines
  std::size_t scanned_ = 0;  // no line feed before this offset
};

// Why the client closes a blocked application.
enum class ObservedCloseReason : std::uint8_t { Launch, FileUpload };

// The application blocker as the client uses it: the list, the match, the close.
struct ObserverBlockerHooks {
  std::function<std::vector<BlockedApplication>()> snapshot;
  std::function<std::optional<BlockedApplication>(const std::vector<BlockedApplication>&, std::string_view)> match;
  std::function<void(std::uint32_t process_id, const std::string& process_name, const BlockedApplication&,
                     ObservedCloseReason)>
      close;
};

// An entry that, trimmed, equals `action` ignoring ASCII letter case.
bool restricts_action(const BlockedApplication& application, std::string_view action);

// Everything the client's loop and line handling use.
struct FileObserverClient {
  std::shared_ptr<Shell> app;
  // Not owned: the guard owns the client's thread. Observation tasks keep it alive through
  // shared_from_this.
  PasteGuardState* guard = nullptr;
  std::shared_ptr<DesktopSupervisor> supervisor;
  std::shared_ptr<platform::ObserverConnector> connector;
  platform::FileInfo* files = &platform::system_file_info();
  ObserverBlockerHooks blocker;
  // Starts the observation task of one use (default: observe_file_open on the app's runtime).
  std::function<void(ObservedFileUse)> start_observation;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Asked between steps; the thread's loop passes one that never ends it.
  std::function<bool()> keep_running = [] { return true; };
  std::chrono::milliseconds silence_limit = observer_silence_limit;
  // How long one read waits before keep_running is asked again.
  std::chrono::milliseconds read_slice{500};
};

// The system's pieces (connector, sleep, observation task on the app's runtime).
FileObserverClient make_file_observer_client(std::shared_ptr<Shell> app, PasteGuardState& guard,
                                             std::shared_ptr<DesktopSupervisor> supervisor);

// One line of the pipe (without its line feed).
void handle_observer_line(FileObserverClient& client, std::string_view line);

// Reads one verified connection until it ends.
void read_observer_connection(FileObserverClient& client, platform::ObserverConnection& connection);

// Connect, read and handle until keep_running answers false.
void run_file_observer_client(FileObserverClient& client);

// The body of thread `tessaryn-file-observer-client`: runs the client until the guard's threads
// are stopped.
void file_observer_client_thread_main(GuardThreadContext& ctx);

}  // namespace tessaryn
