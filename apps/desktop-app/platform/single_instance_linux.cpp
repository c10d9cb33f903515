/*
 * Keeps one instance per user on Linux with an flock'd lock file and a Unix stream socket beside
 * it in a private folder. The launch whose non-blocking flock succeeds binds the socket and hands
 * a shared Listener to ListeningInstance. That thread polls the socket and a stop pipe, and for
 * each connection from the same effective uid reads a 4-byte length and a JSON body, writes back
 * one accepted byte and passes the launch to the handler. A later launch keeps retrying the lock
 * and, while it is held, connects and sends its framed message until the byte arrives or its wait
 * runs out. The Listener's destructor closes the socket, unlinks its path and only then drops the
 * lock.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/single_instance.hpp"

namespace tessaryn::platform {
namespace {

using Clock = std::chrono::steady_clock;

// One deadline per accepted connection covers header, body and answer, so a stalled sender holds
// the listening thread for at most two seconds.
constexpr auto connection_time_limit = std::chrono::seconds(2);
constexpr auto retry_pause = std::chrono::milliseconds(20);
// Written back only after the body decoded; `forward` counts a launch as delivered on this byte
// alone.
constexpr char accepted_byte = 'A';

std::string system_message(int code) { return std::system_category().message(code); }

// Move-only owner of a descriptor, -1 meaning none; a move leaves the source at -1, so exactly one
// owner closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A folder only this user can enter: owned by us, no access for group or others, not a link.
bool private_folder(const std::filesystem::path& folder) {
  struct stat info {};
  // lstat rather than stat, so a symbolic link to a folder is refused instead of followed.
  if (::lstat(folder.c_str(), &info) != 0) return false;
  // `& 077` keeps the group and other permission bits; any of them set makes the folder not
  // private.
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// Uses $XDG_RUNTIME_DIR when it is absolute and private, else /tmp/{name}-{euid}; for name
// "com.tessaryn.desktop" and euid 1000 that is /tmp/com.tessaryn.desktop-1000.
Result<std::filesystem::path> socket_folder(std::string_view name) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr) {
    std::filesystem::path folder(runtime);
    if (folder.is_absolute() && private_folder(folder)) return folder;
  }
  std::filesystem::path folder =
      std::filesystem::path("/tmp") / (std::string(name) + "-" + std::to_string(::geteuid()));
  // EEXIST is accepted because an earlier run made the folder, but then the checks below must
  // prove it is a real folder owned by this user and not a link.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("The folder for the instance socket could not be created: " +
                system_message(errno));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != ::geteuid()) {
    return fail("The folder for the instance socket is not this user's own.");
  }
  // chmod runs only when group or other bits are set, and its failure ends the claim.
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return fail("The folder for the instance socket could not be made private.");
  }
  return folder;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The copy below includes the terminating NUL, so the path must be strictly shorter than
  // sun_path.
  if (text.size() >= sizeof(address.sun_path)) {
    return fail("The path of the instance socket is too long.");
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Clamped at 0 because a negative poll timeout would wait forever once the deadline has passed.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events`; false on time-out, on a stop request (when
// `stop_fd` is given and readable) or on a failure.
bool wait_ready(int fd, short events, Clock::time_point deadline, int stop_fd = -1) {
  // The loop repeats only on EINTR, recomputing the remaining time so the deadline still holds;
  // with stop_fd -1 only the first entry is polled.
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{fd, events, 0}, pollfd{stop_fd, POLLIN, 0}};
    const int count = ::poll(fds.data(), stop_fd >= 0 ? 2 : 1, remaining_ms(deadline));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    // A stop request wins even when data is ready at the same time.
    if (stop_fd >= 0 && fds[1].revents != 0) return false;
    // POLLHUP or POLLERR also count as ready, so the following recv or send gets to report the
    // failure.
    return fds[0].revents != 0;
  }
}

bool read_exact(int fd, char* data, std::size_t size, Clock::time_point deadline, int stop_fd) {
  while (size > 0) {
    if (!wait_ready(fd, POLLIN, deadline, stop_fd)) return false;
    // MSG_DONTWAIT turns a readiness that vanished into EAGAIN and a new poll, instead of a recv
    // that blocks past the deadline.
    const ssize_t got = ::recv(fd, data, size, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the peer closed before all the bytes arrived.
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
    const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// The listening state, shared by the hold and its thread: when the hold is released from inside
// the handler, the thread outlives the hold and ends the state itself.
class Listener {
 public:
  // `lock` keeps the flock, `stop_read`/`stop_write` are the two ends of the stop pipe, and
  // `socket` is the path to unlink on destruction.
  Listener(Fd lock, Fd listener, Fd stop_read, Fd stop_write, std::filesystem::path socket,
           ForwardedLaunchHandler handler)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        stop_read_(std::move(stop_read)),
        stop_write_(std::move(stop_write)),
        socket_(std::move(socket)),
        handler_(std::move(handler)) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  ~Listener() {
    listener_.reset();
    // Removed while the lock is still held, so no newer instance's socket is hit.
    ::unlink(socket_.c_str());
    lock_.reset();
  }

  // The byte is never read back, so the pipe stays readable and every later poll in `listen` and
  // `read_exact` sees the stop too.
  void stop() {
    const char byte = 1;
    while (::write(stop_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }

  void listen() {
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{listener_.get(), POLLIN, 0}, pollfd{stop_read_.get(), POLLIN, 0}};
      // No timeout: only a connection, the stop pipe or a poll failure wakes the thread.
      const int count = ::poll(fds.data(), fds.size(), -1);
      if (count < 0 && errno == EINTR) continue;
      // A poll failure other than EINTR ends listening just like a stop.
      if (count < 0 || fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      // A failed accept is skipped and the loop waits again.
      Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) continue;
      if (auto launch = receive(peer.get())) {
        // The connection is closed before the handler runs, so it is not held open for the
        // handler's duration.
        peer.reset();
        try {
          handler_(std::move(*launch));
        } catch (...) {
          // A failing handler must not end listening for later launches.
        }
      }
    }
  }

  // One launch from a peer of this user, acknowledged; none for anything else.
  std::optional<ForwardedLaunch> receive(int peer) {
    // SO_PEERCRED gives the uid of the connecting process; a sender of another uid is dropped with
    // no answer, so its `forward` retries until its own deadline.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::geteuid()) {
      return std::nullopt;
    }
    const auto deadline = Clock::now() + connection_time_limit;
    std::array<char, 4> header{};
    if (!read_exact(peer, header.data(), header.size(), deadline, stop_read_.get())) return std::nullopt;
    // Lengths above the limit yield none, so the body buffer below never exceeds 64 KiB; a header
    // of bytes 0x10 0 0 0 announces 16.
    const auto size = forwarded_message_size(header);
    if (!size) return std::nullopt;
    std::string body(*size, '\0');
    if (!read_exact(peer, body.data(), body.size(), deadline, stop_read_.get())) return std::nullopt;
    auto launch = decode_forwarded_launch(body);
    if (!launch) return std::nullopt;
    // Acknowledging only after decoding means a malformed message gets no accepted byte and its
    // sender keeps retrying.
    if (!write_all(peer, std::string_view(&accepted_byte, 1), deadline)) return std::nullopt;
    return std::move(*launch);
  }

  Fd lock_;
  Fd listener_;
  Fd stop_read_;
  Fd stop_write_;
  std::filesystem::path socket_;
  ForwardedLaunchHandler handler_;
};

// Both functions hold the shared Listener, so it is destroyed, unlinking the socket and dropping
// the lock, when the last copy goes, possibly on the listening thread itself.
std::unique_ptr<SingleInstance> listening_instance(const std::shared_ptr<Listener>& listener) {
  return std::make_unique<ListeningInstance>([listener] { listener->listen(); }, [listener] { listener->stop(); });
}

Result<std::unique_ptr<SingleInstance>> become_primary(Fd lock, const std::filesystem::path& socket,
                                                       ForwardedLaunchHandler handler) {
  // Checked before any file is touched, so a path that is too long fails with nothing removed.
  auto address = socket_address(socket);
  if (!address) return fail(address.error());
  // Whatever is at the path was left by an instance that no longer holds the lock.
  ::unlink(socket.c_str());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail("The instance socket could not be made: " + system_message(errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return fail("The instance socket could not be bound: " + system_message(errno));
  }
  ::chmod(socket.c_str(), 0600);
  // Up to 16 connections can wait while the thread serves one.
  if (::listen(listener.get(), 16) != 0) {
    ::unlink(socket.c_str());
    return fail("The instance socket could not listen: " + system_message(errno));
  }
  // The stop pipe; its read end is polled beside the socket.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ::unlink(socket.c_str());
    return fail("The instance's stop signal could not be made: " + system_message(errno));
  }
  // On any failure return above, `lock` is destroyed here, closing it and releasing the flock.
  return listening_instance(std::make_shared<Listener>(
      std::move(lock), std::move(listener), Fd(pipe_fds[0]), Fd(pipe_fds[1]), socket, std::move(handler)));
}

// Every kind of failed handover is `retry`; the caller's deadline alone decides when to give up.
enum class Forward { delivered, retry };

Forward forward(const sockaddr_un& address, std::string_view message, Clock::time_point deadline) {
  Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection) return Forward::retry;
  // Fails when no socket is bound yet or nobody listens on it, as while the lock holder is
  // starting or ending.
  if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Forward::retry;
  }
  if (!write_all(connection.get(), message, deadline)) return Forward::retry;
  char answer = 0;
  // No stop descriptor: only the deadline or the peer's close ends the wait for the answer.
  if (!read_exact(connection.get(), &answer, 1, deadline, -1) || answer != accepted_byte) {
    return Forward::retry;
  }
  return Forward::delivered;
}

}  // namespace

// Loops until it either takes the lock and becomes the primary, or stops trying to forward because
// delivery succeeded or the deadline passed.
Result<SingleInstanceClaim> claim_single_instance(std::string_view name,
                                                  const std::vector<std::string>& arguments,
                                                  const std::string& cwd,
                                                  ForwardedLaunchHandler on_forwarded,
                                                  std::chrono::milliseconds answer_wait) {
  if (!is_usable_single_instance_name(name)) return fail("The single-instance name is not usable.");
  auto folder = socket_folder(name);
  if (!folder) return fail(folder.error());
  const auto lock_path = *folder / (std::string(name) + ".lock");
  const auto socket_path = *folder / (std::string(name) + ".sock");
  auto address = socket_address(socket_path);
  if (!address) return fail(address.error());

  // O_NOFOLLOW refuses a link placed at the lock path; the file's contents are never used, only
  // its flock.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return fail("The single-instance lock could not be opened: " + system_message(errno));

  // Fitted and framed once, so every attempt sends the same bytes.
  const FittedLaunch fitted = fit_forwarded_launch(ForwardedLaunch{arguments, cwd});
  const std::string message = frame_forwarded_message(fitted.message);
  // One deadline for all attempts: with the default 5000 ms and 20 ms pauses, roughly 250 rounds
  // at most.
  const auto deadline = Clock::now() + answer_wait;
  // The holder of the lock may not be listening yet, or may be ending: try both until one works.
  for (;;) {
    // LOCK_NB returns EWOULDBLOCK at once when held; the lock goes away with its holder's
    // descriptor, even after a crash, which lets a leftover socket be replaced.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // The lock moves into the Listener; if this fails it is released on return and the claim
      // fails.
      auto primary = become_primary(std::move(lock), socket_path, std::move(on_forwarded));
      if (!primary) return fail(primary.error());
      SingleInstanceClaim claim;
      claim.primary = std::move(*primary);
      return claim;
    }
    // EINTR falls through to a handover attempt, and the next round tries the lock again.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return fail("The single-instance lock could not be taken: " + system_message(errno));
    }
    // Only one agent runs: from here on this launch ends, whatever reaches the running one.
    SingleInstanceClaim claim;
    claim.forwarded = true;
    // On delivery the problem is the fitting's sentence, empty when the whole launch fit.
    if (forward(*address, message, deadline) == Forward::delivered) {
      claim.handover_problem = fitted.problem;
      return claim;
    }
    // Tested after an attempt, so even a zero `answer_wait` tries the handover once.
    if (Clock::now() >= deadline) {
      claim.handover_problem = single_instance_no_answer;
      return claim;
    }
    // Pauses between rounds so a starting or ending primary is not polled at full speed.
    std::this_thread::sleep_for(retry_pause);
  }
}

}  // namespace tessaryn::platform
