// The stand-in for the dialog history: GTK's dialogs record every pick in recently-used.xbel.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/file_read.hpp"
#include "platform/recently_used.hpp"
#include "platform/dialog_history.hpp"
#include "platform/file_info.hpp"
#include "platform/known_folders.hpp"

namespace tessaryn::platform {
namespace {

class RecentlyUsedWatch final : public DialogHistoryWatch {
 public:
  RecentlyUsedWatch(int fd, int wake, std::filesystem::path file) : fd_(fd), wake_(wake), file_(std::move(file)) {}
  RecentlyUsedWatch(const RecentlyUsedWatch&) = delete;
  RecentlyUsedWatch& operator=(const RecentlyUsedWatch&) = delete;
  ~RecentlyUsedWatch() override {
    ::close(fd_);
    ::close(wake_);
  }

  // inotify stays armed once added; arming forgets what was signalled before.
  bool arm() override {
    for (;;) {
      pollfd fd{fd_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return false;
      if (ready == 0) return true;
      if (read_events() < 0) return false;
    }
  }

  Wait wait() override {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Wait::failed;
      if ((fds[1].revents & POLLIN) != 0) return Wait::interrupted;
      if ((fds[0].revents & POLLIN) == 0) return Wait::failed;
      const int relevant = read_events();
      if (relevant < 0) return Wait::failed;
      if (relevant > 0) return Wait::changed;
    }
  }

  void interrupt() override {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  FileDialogHistory snapshot() override {
    auto metadata = read_followed_metadata(file_);
    if (!metadata || !is_plain_file(*metadata) || metadata->size > recently_used_max_bytes) return {};
    auto text = read_file_bounded(file_, recently_used_max_bytes + 1, metadata->size);
    if (!text || text->size() > recently_used_max_bytes) return {};
    return recently_used_history(parse_recently_used(*text));
  }

 private:
  // Blocks for one batch of events; the number naming the list file, or -1 on failure.
  int read_events() {
    alignas(inotify_event) char buffer[sizeof(inotify_event) + NAME_MAX + 1];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      int relevant = 0;
      for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event event;
        std::memcpy(&event, buffer + offset, sizeof event);
        const char* name = buffer + offset + sizeof(inotify_event);
        if ((event.mask & IN_Q_OVERFLOW) != 0) ++relevant;
        if (event.len > 0 && std::strncmp(name, recently_used_file_name.data(), event.len) == 0 &&
            std::strlen(name) == recently_used_file_name.size()) {
          ++relevant;
        }
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      }
      return relevant;
    }
  }

  int fd_;
  int wake_;  // an eventfd that interrupt() makes readable for good
  std::filesystem::path file_;
};

}  // namespace

std::expected<std::unique_ptr<DialogHistoryWatch>, DialogHistoryError> open_dialog_history_watch(
    const DialogHistoryOptions& options) {
  std::filesystem::path folder = options.data_folder;
  if (folder.empty()) {
    auto data = known_folder(KnownFolder::local_app_data);
    if (!data) return std::unexpected(DialogHistoryError::unavailable);
    folder = *data;
  }
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return std::unexpected(DialogHistoryError::no_wait_handle);
  // The list is replaced by a rename, so the folder is watched, not the file.
  if (::inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM) <
      0) {
    ::close(fd);
    return std::unexpected(DialogHistoryError::unavailable);
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    return std::unexpected(DialogHistoryError::no_wait_handle);
  }
  return std::make_unique<RecentlyUsedWatch>(fd, wake, folder / std::string(recently_used_file_name));
}

}  // namespace tessaryn::platform
