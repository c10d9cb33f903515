#pragma once
// The desktop agent's end of the file-observation service's pipe: connecting, proving that the
// server is the service's own process, and reading with a bounded wait. The client never writes.
// Windows: the named pipe \\.\pipe\tessaryn-file-observer, opened at identification level so
// that a server can never act as the user, and its server process compared with the process of
// the service "TessarynFileObserver" as the service manager reports it.
// Linux: a Unix domain socket in the service's runtime folder; the server is known by its peer
// credentials: root, in a folder only root may change, tessaryn-file-observer where that can be read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/result.hpp"

namespace tessaryn::platform {

inline constexpr char observer_service_name[] = "TessarynFileObserver";

enum class ObserverReadStatus {
  data,       // `count` bytes arrived
  closed,     // the server ended the connection
  failed,     // the read failed
  timed_out,  // nothing arrived within the wait
};

struct ObserverRead {
  ObserverReadStatus status = ObserverReadStatus::failed;
  std::size_t count = 0;
};

// One verified connection. Closed on destruction.
class ObserverConnection {
 public:
  virtual ~ObserverConnection() = default;
  // Blocks until some bytes arrive (at most `buffer.size()`), the connection ends or `wait`
  // passes.
  virtual ObserverRead read(std::span<char> buffer, std::chrono::milliseconds wait) = 0;
};

class ObserverConnector {
 public:
  virtual ~ObserverConnector() = default;
  // Opens the pipe and verifies its server; the error sentence is for logs only.
  virtual Result<std::unique_ptr<ObserverConnection>> connect() = 0;
};

// The one rule both systems apply: a server is the service when its process id is known, not 0,
// and equal to the service's.
bool observer_server_verified(std::optional<std::uint32_t> server_process_id,
                              std::optional<std::uint32_t> service_process_id);

struct ObserverConnectorOptions {
  // Linux: the socket; empty for the service's default under its runtime folder. Unused on Windows.
  std::filesystem::path socket_path;
  // The service's process id as its manager knows it, given the pipe server's process id; empty
  // for the system's answer (Windows: the service manager's; Linux: the server itself when its
  // peer credentials say root, the socket's folder is root's alone, and its image, where this
  // user may read it, is tessaryn-file-observer; else none). Tests give their own.
  std::function<std::optional<std::uint32_t>(std::uint32_t server_process_id)> service_process_id;
};

std::unique_ptr<ObserverConnector> make_system_observer_connector(ObserverConnectorOptions options = {});

// The socket the Linux service listens on by default (under TESSARYN_OBSERVER_RUNTIME_DIR when
// that names an absolute folder, for both ends); empty on Windows.
std::filesystem::path default_observer_socket_path();

}  // namespace tessaryn::platform
