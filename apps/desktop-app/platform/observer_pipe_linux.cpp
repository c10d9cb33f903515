// The Unix domain socket stand-in for the observation pipe.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "base/file_observer_messages.hpp"
#include "platform/known_folders.hpp"
#include "platform/observer_pipe.hpp"

namespace tessaryn::platform {
namespace {

// The service, as far as this user may tell: the server listens as root in a folder that only
// root may change (so nobody else could have put the socket there), and where its image can be
// read (an ordinary user may not read a root process's) it is tessaryn-file-observer.
std::optional<std::uint32_t> linux_service_process_id(const ucred& server, const std::filesystem::path& socket_path) {
  // A non-positive pid or any uid other than root rejects the server before any file is examined.
  if (server.pid <= 0 || server.uid != 0) return std::nullopt;
  struct stat folder {};
  // lstat, so a symbolic link in place of the folder is not followed and fails S_ISDIR; the folder
  // must be root's and writable by neither group nor others.
  if (::lstat(socket_path.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != 0 ||
      (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::nullopt;
  }
  char buffer[PATH_MAX];
  const std::string exe = "/proc/" + std::to_string(server.pid) + "/exe";
  const ssize_t n = ::readlink(exe.c_str(), buffer, sizeof buffer);
  // EACCES or EPERM leave n negative and skip the image check, so an unreadable root image passes
  // on the uid and folder tests alone.
  if (n < 0 && errno != EACCES && errno != EPERM) return std::nullopt;  // gone, or no such process
  // A result that fills the buffer may have been cut short, so it is refused.
  if (n >= static_cast<ssize_t>(sizeof buffer)) return std::nullopt;
  if (n > 0) {
    const std::string image(buffer, static_cast<std::size_t>(n));
    // Only the last path component is compared; with no slash, npos + 1 wraps to 0 and the whole
    // text is compared.
    if (image.substr(image.find_last_of('/') + 1) != "tessaryn-file-observer") return std::nullopt;
  }
  return static_cast<std::uint32_t>(server.pid);
}

// Owns the connected socket; copying is deleted so the descriptor is closed exactly once.
class SocketConnection final : public ObserverConnection {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {}
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;
  ~SocketConnection() override { ::close(fd_); }

  ObserverRead read(std::span<char> buffer, std::chrono::milliseconds wait) override {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // Recomputed each round, so a retry after EINTR or EAGAIN spends only what is left of the
      // wait; a passed deadline polls with 0.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{fd_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return {ObserverReadStatus::failed, 0};
      }
      if (ready == 0) return {ObserverReadStatus::timed_out, 0};
      // POLLHUP and POLLERR also make poll return; recv then gives 0 or an error, mapped to closed
      // or failed.
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n > 0) return {ObserverReadStatus::data, static_cast<std::size_t>(n)};
      if (n == 0) return {ObserverReadStatus::closed, 0};
      if (errno == EINTR || errno == EAGAIN) continue;
      return {ObserverReadStatus::failed, 0};
    }
  }

 private:
  int fd_;
};

class SocketConnector final : public ObserverConnector {
 public:
  explicit SocketConnector(ObserverConnectorOptions options) : options_(std::move(options)) {
    // The empty path is replaced once, when the connector is made, so a later change of
    // TESSARYN_OBSERVER_RUNTIME_DIR is not seen by it.
    if (options_.socket_path.empty()) options_.socket_path = default_observer_socket_path();
  }

  Result<std::unique_ptr<ObserverConnection>> connect() override {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = options_.socket_path.string();
    // sun_path must also hold the terminator copied below, so a path of exactly its size is
    // refused.
    if (text.size() >= sizeof address.sun_path) return fail("The observer socket path is too long.");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("The observer socket could not be created.");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return fail("The observer socket could not be opened.");
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    std::optional<std::uint32_t> server;
    // A failed query or a pid of 0 leaves the server unknown, which fails verification.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.pid > 0) {
      server = static_cast<std::uint32_t>(credentials.pid);
    }
    std::optional<std::uint32_t> service;
    if (server) {
      // An injected lookup gets only the pid; the default one also checks the uid and the socket's
      // folder.
      service = options_.service_process_id ? options_.service_process_id(*server)
                                            : linux_service_process_id(credentials, options_.socket_path);
    }
    if (!observer_server_verified(server, service)) {
      ::close(fd);
      return fail("The observer socket's server is not the file observer service.");
    }
    return std::make_unique<SocketConnection>(fd);
  }

 private:
  ObserverConnectorOptions options_;
};

}  // namespace

std::filesystem::path default_observer_socket_path() {
  // The service reads the same setting, so both ends meet wherever it points.
  std::filesystem::path folder = std::string(observer_runtime_folder);
  auto configured = system_environment_variable("TESSARYN_OBSERVER_RUNTIME_DIR");
  // Only a value beginning with a slash is taken; anything else keeps observer_runtime_folder.
  if (configured && !configured->empty() && configured->front() == '/') folder = *configured;
  return folder / std::string(observer_socket_name);
}

std::unique_ptr<ObserverConnector> make_system_observer_connector(ObserverConnectorOptions options) {
  return std::make_unique<SocketConnector>(std::move(options));
}

}  // namespace tessaryn::platform
