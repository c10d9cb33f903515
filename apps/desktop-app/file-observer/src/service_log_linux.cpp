#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "service_log.hpp"

namespace tessaryn::observer {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The log folder belongs to the service's own user and only it may write there: an entry that
// someone else made first is taken over, a link in its place is refused.
bool secure_folder(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() && ::fchown(dir, ::geteuid(), ::getegid()) != 0) return false;
  if ((st.st_mode & 07777) != 0755 && ::fchmod(dir, 0755) != 0) return false;
  return true;
}

}  // namespace

bool append_log_line_safely(const std::filesystem::path& folder, std::string_view line,
                            const std::function<void()>& after_folder_checked) {
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0 || !secure_folder(dir.get())) return false;
  if (after_folder_checked) after_folder_checked();

  Fd file(::openat(dir.get(), kObserverLogFileName,
                   O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (file.get() < 0) return false;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  if (static_cast<std::uint64_t>(st.st_size) > kObserverLogSizeLimit) {
    if (::ftruncate(file.get(), 0) != 0) return false;
  }
  const ssize_t written = ::write(file.get(), line.data(), line.size());
  return written == static_cast<ssize_t>(line.size());
}

}  // namespace tessaryn::observer
