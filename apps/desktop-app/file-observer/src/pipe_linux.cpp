// The Linux stand-in for the named pipe: a Unix domain stream socket in a root-owned runtime
// folder. One listening socket while nobody is served, taking clients one after another until
// the agent comes, and none while a client is, so a second client is refused; the client is known
// by its peer credentials.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/file_observer_messages.hpp"
#include "base/text.hpp"
#include "pipe.hpp"
#include "platform/observer_pipe.hpp"

namespace tessaryn::observer {
namespace {

std::optional<std::string> read_link(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer)) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

class LinuxPipeSystem final : public PipeSystem {
 public:
  explicit LinuxPipeSystem(PipeSystemOptions options) : options_(std::move(options)) {
    if (options_.socket_path.empty()) options_.socket_path = platform::default_observer_socket_path();
  }
  LinuxPipeSystem(const LinuxPipeSystem&) = delete;
  LinuxPipeSystem& operator=(const LinuxPipeSystem&) = delete;
  ~LinuxPipeSystem() override {
    disconnect();
    close();
  }

  bool create() override {
    const auto folder = options_.socket_path.parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    sockaddr_un address;
    if (!fill_address(options_.socket_path, address)) return false;
    if (!remove_stale_socket(address)) return false;
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return false;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(address.sun_path, 0666) != 0 || ::listen(listen_, 8) != 0) {
      close();
      return false;
    }
    return true;
  }

  bool connect() override {
    if (listen_ < 0) return false;
    for (;;) {
      client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client_ >= 0) break;
      if (errno != EINTR) return false;
    }
    // The socket listens on: a client refused now is closed at once and the next one taken.
    return true;
  }

  // One client at a time: while this one is served nobody else gets in.
  void serve_only_current() override { close(); }

  std::optional<std::uint32_t> client_process_id() override {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(client_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0) {
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(credentials.pid);
  }

  std::optional<std::string> expected_client_image() override {
    std::filesystem::path own = options_.own_executable;
    if (own.empty()) {
      auto self = read_link("/proc/self/exe");
      if (!self) return std::nullopt;
      own = *self;
    }
    return (own.parent_path() / "tessaryn-desktop").string();
  }

  std::optional<ProcessIdentity> query_process_identity(std::uint32_t process_id) override {
    const std::string folder = "/proc/" + std::to_string(process_id);
    auto image = read_link(folder + "/exe");
    if (!image || !is_valid_utf8(*image)) return std::nullopt;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
    std::uint32_t audit_session = 0xFFFFFFFF;
    std::ifstream session(folder + "/sessionid");
    if (!(session >> audit_session)) return std::nullopt;
    return ProcessIdentity{std::move(*image), (static_cast<std::uint64_t>(st.st_uid) << 32) | audit_session};
  }

  bool write(std::string_view bytes) override {
    const auto deadline = std::chrono::steady_clock::now() + options_.stall_limit;
    while (!bytes.empty()) {
      const ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;  // a client that stopped reading
      pollfd fd{client_, POLLOUT, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    }
    return true;
  }

  void disconnect() override {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

  void close() override {
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
  }

  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  // A socket left by an earlier run is removed; one that a live server answers on (another
  // instance) or anything that is not a socket is left alone, and creation fails.
  bool remove_stale_socket(const sockaddr_un& address) {
    struct stat st {};
    if (::lstat(address.sun_path, &st) != 0) return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode)) return false;
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                      errno != ECONNREFUSED;
    ::close(probe);
    if (live) return false;
    return ::unlink(address.sun_path) == 0 || errno == ENOENT;
  }

  PipeSystemOptions options_;
  int listen_ = -1;
  int client_ = -1;
};

}  // namespace

std::unique_ptr<PipeSystem> make_system_pipe(PipeSystemOptions options) {
  return std::make_unique<LinuxPipeSystem>(std::move(options));
}

}  // namespace tessaryn::observer
