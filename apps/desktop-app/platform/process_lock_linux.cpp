/*
 * Implements the Linux process lock as an exclusive flock on a lock file that is opened anew for
 * every hold and closed on release, so two holders in one process exclude each other as well.
 * lock() can first create the private folder, then opens the file without following a link and
 * retries a non-blocking flock with growing pauses until the deadline. unlock() drops the lock and
 * closes the descriptor. make_user_process_lock builds the path from the local data folder and the
 * name, and leaves it empty for names that could leave that folder, so those fail only when
 * locked.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/constants.hpp"
#include "platform/file_info.hpp"
#include "platform/known_folders.hpp"
#include "platform/process_lock.hpp"

namespace tessaryn::platform {
namespace {

std::string system_message(int code) { return std::system_category().message(code); }

class FileProcessLock final : public ProcessLock {
 public:
  // With no file (a rejected name or no data folder) every lock call fails. private_folder makes
  // lock create the parent folder first.
  explicit FileProcessLock(std::optional<std::filesystem::path> file, bool private_folder = false)
      : file_(std::move(file)), private_folder_(private_folder) {}
  FileProcessLock(const FileProcessLock&) = delete;
  FileProcessLock& operator=(const FileProcessLock&) = delete;
  ~FileProcessLock() override { unlock(); }

  // A second lock on the same object while held is refused rather than blocking on itself. A
  // timeout of 0 gives exactly one try.
  Status lock(std::chrono::milliseconds timeout) override {
    if (!file_) return fail("There is no data folder for the process lock.");
    if (fd_ >= 0) return fail("The process lock is already held.");
    if (private_folder_) {
      if (auto made = create_private_directory(file_->parent_path()); !made) {
        return fail("The process lock's folder could not be prepared: " + made.error().message);
      }
    }
    // O_NOFOLLOW refuses a link as the last path part. The mode applies only when the file is
    // created, giving 0600.
    int fd = ::open(file_->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return fail("The process lock could not be opened: " + system_message(errno));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Pauses double from 1 ms up to 20 ms. Example: timeout 10 ms sleeps 1, 2, 4 and 8 ms, then
    // the next failed try is past the deadline.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        return {};
      }
      const int code = errno;
      if (code == EINTR) continue;
      // Any error other than EWOULDBLOCK ends at once, even before the deadline; EINTR alone
      // retries without a pause.
      if (code != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
        ::close(fd);
        if (code == EWOULDBLOCK) return fail("The process lock was not released in time.");
        return fail("The process lock could not be taken: " + system_message(code));
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }

  // Does nothing when not held, so the destructor can call it unconditionally.
  void unlock() override {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  std::optional<std::filesystem::path> file_;
  bool private_folder_;
  // The descriptor that holds the flock, or -1 when not held.
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<ProcessLock> make_file_process_lock(std::filesystem::path lock_file) {
  return std::make_unique<FileProcessLock>(std::move(lock_file));
}

// Example: "vault" maps to "<local data>/<application id>/vault.lock"; "", "a/b", "." and ".." get
// no file at all.
std::unique_ptr<ProcessLock> make_user_process_lock(std::string_view name) {
  std::optional<std::filesystem::path> file;
  const bool plain_name = !name.empty() && name.find('/') == std::string_view::npos &&
                          name != "." && name != "..";
  if (plain_name) {
    if (auto data = known_folder(KnownFolder::local_app_data)) {
      file = *data / std::string(constants::application_identifier) /
             (std::string(name) + ".lock");
    }
  }
  return std::make_unique<FileProcessLock>(std::move(file), true);
}

}  // namespace tessaryn::platform
