// The Linux stand-in for the kernel trace: file opens from fanotify (FAN_OPEN on the mount of
// the user folders; needs CAP_SYS_ADMIN) and process starts from the proc connector (needs
// CAP_NET_ADMIN). Paths are handed on in the Windows form the filter reads: the user-folder root
// becomes C:\Users and every slash a backslash.
//
// A process may have ended before its events are read, and with it /proc/<pid>/exe: fanotify's
// exec-open events (on the mounts of the user folders and of /) carry the executed file itself,
// so the program a process id last executed is kept and names it when /proc no longer can.
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "base/text.hpp"
#include "platform/known_folders.hpp"
#include "service_log.hpp"

#include "trace_session.hpp"

namespace tessaryn::observer {
namespace {

std::string backslashed(std::string_view path) {
  std::string out(path);
  for (auto& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::optional<std::string> read_link(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer)) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::string> running_image(std::uint32_t process_id) {
  return read_link("/proc/" + std::to_string(process_id) + "/exe");
}

std::string exe_name_of(std::string_view image) {
  const auto cut = image.rfind('/');
  return ascii_lower(utf8_lossy(cut == std::string_view::npos ? image : image.substr(cut + 1)));
}

// Where the user folders live; TESSARYN_OBSERVER_USERS_ROOT names another root (an absolute path).
std::filesystem::path users_root() {
  auto configured = platform::system_environment_variable("TESSARYN_OBSERVER_USERS_ROOT");
  if (configured && !configured->empty() && configured->front() == '/') return *configured;
  return "/home";
}

class LinuxTraceApi final : public TraceApi {
 public:
  LinuxTraceApi() {
    std::error_code error;
    root_ = std::filesystem::weakly_canonical(users_root(), error);
    if (error) root_ = users_root();
    root_ = root_.lexically_normal();
    std::string root = root_.string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    root_text_ = root;
  }
  LinuxTraceApi(const LinuxTraceApi&) = delete;
  LinuxTraceApi& operator=(const LinuxTraceApi&) = delete;
  ~LinuxTraceApi() override { close_all(); }

  std::uint32_t start(SessionProperties&) override {
    fanotify_ = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    return fanotify_ < 0 ? static_cast<std::uint32_t>(errno) : 0;
  }

  std::uint32_t stop(SessionProperties&) override {
    close_all();
    return 0;
  }

  std::uint32_t enable(const Guid& provider, std::uint64_t) override {
    if (provider == kKernelFileProvider) {
      if (fanotify_ < 0) return EBADF;
      const int marked =
          ::fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN | FAN_OPEN_EXEC, AT_FDCWD, root_text_.c_str());
      if (marked != 0) return static_cast<std::uint32_t>(errno);
      // Programs mostly live on the system's mount; without this mark they are named from /proc.
      ::fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_EXEC, AT_FDCWD, "/");
      return 0;
    }
    return enable_process_events();
  }

  void install(FileOpenHandler on_open, ProcessStartHandler on_start) override {
    auto context = std::make_unique<EtwContext>();
    context->on_open = std::move(on_open);
    context->on_start = std::move(on_start);
    context->drives = {{backslashed(root_text_), "C:\\Users"}};
    context->namer = [this](std::uint32_t process_id) -> std::optional<std::string> {
      auto image = image_of(process_id);
      if (!image) return std::nullopt;
      return exe_name_of(*image);
    };
    install_etw_context(std::move(context));
  }

  bool open() override { return fanotify_ >= 0; }

  std::uint32_t process() override {
    for (;;) {
      pollfd fds[2] = {{fanotify_, POLLIN, 0}, {connector_, POLLIN, 0}};
      const nfds_t count = connector_ >= 0 ? 2 : 1;
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        return static_cast<std::uint32_t>(errno);
      }
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return EIO;
      if (count == 2 && (fds[1].revents & POLLIN)) {
        if (const auto status = read_process_events()) return status;
      } else if (fds[0].revents & POLLIN) {
        if (const auto status = read_file_events()) return status;
      }
    }
  }

  void close() override {}

  void log(std::string_view message) override { append_observer_log(message); }

 private:
  std::uint32_t enable_process_events() {
    connector_ = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (connector_ < 0) return static_cast<std::uint32_t>(errno);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    address.nl_pid = 0;
    if (::bind(connector_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail_connector();
    alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
    header->nlmsg_type = NLMSG_DONE;
    header->nlmsg_pid = static_cast<__u32>(::getpid());
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(proc_cn_mcast_op);
    const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
    std::memcpy(message->data, &op, sizeof op);
    if (::send(connector_, request, header->nlmsg_len, 0) < 0) return fail_connector();
    return 0;
  }

  std::uint32_t fail_connector() {
    const auto status = static_cast<std::uint32_t>(errno);
    ::close(connector_);
    connector_ = -1;
    return status;
  }

  // The program a process runs: /proc while it lives, else what it was last seen executing.
  std::optional<std::string> image_of(std::uint32_t process_id) const {
    if (auto image = running_image(process_id)) return image;
    return executed_.find(process_id);
  }

  // Every file event queued so far.
  std::uint32_t read_file_events() {
    alignas(fanotify_event_metadata) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fanotify_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN ? 0 : static_cast<std::uint32_t>(errno);
      }
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      ssize_t left = n;
      for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->vers != FANOTIFY_METADATA_VERSION || event->fd < 0) continue;
        const auto process_id = static_cast<std::uint32_t>(event->pid);
        auto path = read_link("/proc/self/fd/" + std::to_string(event->fd));
        if (path && path->starts_with('/') && (event->mask & FAN_OPEN_EXEC)) note_execution(process_id, event->fd, *path);
        ::close(event->fd);
        if (!path || !path->starts_with('/') || !(event->mask & FAN_OPEN)) continue;
        dispatch_file_name_event(process_id, backslashed(utf8_lossy(*path)));
      }
    }
  }

  // A program opened for execution names its process from now on; the loader that the kernel
  // opens after it does not.
  void note_execution(std::uint32_t process_id, int fd, const std::string& path) {
    std::array<std::byte, 4096> head{};
    const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    if (n > 0 && is_elf_program_interpreter(std::span(head.data(), static_cast<std::size_t>(n)))) return;
    executed_.put(process_id, path);
  }

  std::uint32_t read_process_events() {
    alignas(nlmsghdr) char buffer[4096];
    const ssize_t n = ::recv(connector_, buffer, sizeof buffer, 0);
    // The exec-open events of these processes were queued before their messages: read them first.
    if (const auto status = read_file_events()) return status;
    if (n <= 0) return 0;
    auto* header = reinterpret_cast<nlmsghdr*>(buffer);
    // A signed count, as the macros expect: NLMSG_NEXT takes it below zero after the last message.
    // NLMSG_OK compares it with the header's unsigned length, which clang reports in our code.
    int left = static_cast<int>(n);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
#pragma GCC diagnostic pop
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
      auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
      if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) continue;
      proc_event event;
      std::memcpy(&event, message->data, sizeof event);
      if (event.what != proc_event::PROC_EVENT_EXEC) continue;
      const auto process_id = static_cast<std::uint32_t>(event.event_data.exec.process_tgid);
      if (auto image = image_of(process_id)) dispatch_process_start_event(process_id, utf8_lossy(*image));
    }
    return 0;
  }

  void close_all() {
    if (fanotify_ >= 0) ::close(fanotify_);
    if (connector_ >= 0) ::close(connector_);
    fanotify_ = -1;
    connector_ = -1;
  }

  std::filesystem::path root_;
  std::string root_text_;
  int fanotify_ = -1;
  int connector_ = -1;
  ProcessNameCache executed_;  // process id to the path it last executed, bounded like the names
};

}  // namespace

Status run_trace_session(FileOpenHandler on_open, ProcessStartHandler on_start) {
  LinuxTraceApi api;
  return run_etw_session(api, std::move(on_open), std::move(on_start));
}

}  // namespace tessaryn::observer
