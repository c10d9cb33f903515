/*
 * Implements the ReplaceFileOps operations with POSIX calls on Linux, and turns failures into a
 * FileError built from errno. A file descriptor travels as the opaque Handle: create_new opens
 * one, and set_attributes, write_all, flush and close act on that descriptor until it is closed.
 * keep_copy, move_replace, remove_own_file, fingerprint and set_readonly act by path instead.
 * system_replace_file_ops hands out one shared instance of the class.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/replace_file.hpp"

namespace tessaryn::platform {
namespace {

// Maps errno to a kind. ENOENT becomes not_found, EACCES and EPERM become access_denied, and every
// other code becomes other. For example, EPERM from fchmod yields access_denied with strerror's
// text.
FileError errno_error(int code) {
  FileError e;
  e.system_code = code;
  e.kind = code == ENOENT ? FileErrorKind::not_found
           : (code == EACCES || code == EPERM) ? FileErrorKind::access_denied
                                                : FileErrorKind::other;
  e.message = std::strerror(code);
  return e;
}

// Reads errno when called, so it must run right after the failing call, before close, unlink or
// anything else can overwrite it.
std::unexpected<FileError> last_error() { return std::unexpected(errno_error(errno)); }

class SystemReplaceFileOps final : public ReplaceFileOps {
 public:
  FileResult<Handle> create_new(const std::filesystem::path& path, const std::filesystem::path&,
                                const PreservedAttributes& attributes) override {
    // Only the nine permission bits are used here, so a mode of 0100644 gives 0644. A mode of zero
    // means nothing is known, and the file is created as 0600.
    const mode_t mode = attributes.posix_mode != 0 ? static_cast<mode_t>(attributes.posix_mode & 0777) : 0600;
    // O_EXCL makes the call fail with EEXIST when the path already exists. O_NOFOLLOW refuses a
    // symbolic link as the last part of the path.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return last_error();
    // The umask may have taken bits away: the mode is the original's, exactly, before any byte.
    if (::fchmod(fd, mode) != 0) {
      // Kept because close and unlink may overwrite errno.
      const int saved = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(errno_error(saved));
    }
    return static_cast<Handle>(fd);
  }

  FileResult<void> set_attributes(Handle file, const PreservedAttributes& attributes) override {
    // Zero means no mode is known, so the file keeps what create_new gave it.
    if (attributes.posix_mode == 0) return {};
    // Unlike create_new, the mask 07777 also carries the setuid, setgid and sticky bits.
    if (::fchmod(static_cast<int>(file), attributes.posix_mode & 07777) != 0) return last_error();
    return {};
  }

  FileResult<void> write_all(Handle file, std::string_view bytes) override {
    while (!bytes.empty()) {
      // write may take fewer bytes than offered, so the loop drops what was written and writes the
      // rest.
      const ssize_t n = ::write(static_cast<int>(file), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      // This does not underflow, because n is non-negative here and at most bytes.size().
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  FileResult<void> flush(Handle file) override {
    // Without fsync the data could still sit in the page cache when a later rename makes the file
    // visible.
    if (::fsync(static_cast<int>(file)) != 0) return last_error();
    return {};
  }

  void close(Handle file) override { ::close(static_cast<int>(file)); }

  FileResult<FileMetadata> read_symlink_metadata(const std::filesystem::path& path) override {
    return platform::read_symlink_metadata(path);
  }

  FileResult<void> keep_copy(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // A hard link shares the inode, so the copy costs no bytes. EEXIST is returned at once instead
    // of falling back to a copy, so an existing file at `to` is never overwritten.
    if (::link(from.c_str(), to.c_str()) == 0) return {};
    if (errno == EEXIST) return last_error();
    // File systems without hard links: a copy of the bytes, read-only to nobody but us.
    std::ifstream in(from, std::ios::binary);
    if (!in) return last_error();
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return last_error();
    char buffer[65536];
    bool ok = true;
    // The last read may stop short at end of file. gcount still holds the bytes it got, and they
    // are written before the loop ends.
    while (ok && in) {
      in.read(buffer, sizeof buffer);
      if (in.gcount() > 0) ok = write_all(fd, std::string_view(buffer, static_cast<std::size_t>(in.gcount()))).has_value();
    }
    // End of file sets failbit and eofbit but not badbit, so only a real read error fails here.
    ok = ok && !in.bad() && ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(to.c_str());
      // EIO stands in when errno reports no error.
      return std::unexpected(errno_error(saved != 0 ? saved : EIO));
    }
    return {};
  }

  FileResult<void> move_replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // rename replaces `to` in one step, but only within one file system. Across file systems it
    // fails with EXDEV.
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  FileResult<void> remove_own_file(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
  }

  FileResult<FileFingerprint> fingerprint(const std::filesystem::path& path, std::uint64_t max_bytes) override {
    // Non-blocking, so that a pipe put at the path cannot hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return last_error();
    // Closes the descriptor on every return path below.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    // A directory, pipe or device at the path gives EINVAL.
    if (!S_ISREG(st.st_mode)) return std::unexpected(errno_error(EINVAL));
    FileFingerprint print;
    print.volume = static_cast<std::uint64_t>(st.st_dev);
    // The inode alone identifies the file on this volume, so the second half is 0.
    print.id = {static_cast<std::uint64_t>(st.st_ino), 0};
    // Combines the seconds and nanoseconds of the modification time into one FileTime.
    print.last_write_time = FileTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    std::string bytes;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
      // Fails as soon as the total passes max_bytes. With max_bytes 100000, two reads of 65536
      // reach 131072 and return EFBIG.
      if (bytes.size() > max_bytes) return std::unexpected(errno_error(EFBIG));
    }
    print.size = bytes.size();
    print.digest = sha256(bytes);
    return print;
  }

  FileResult<bool> set_readonly(const std::filesystem::path& path, bool readonly) override {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails the S_ISREG check below instead of
    // changing its target.
    if (::lstat(path.c_str(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return std::unexpected(errno_error(EINVAL));
    // Read-only is judged by the owner's write bit alone.
    const bool was = (st.st_mode & S_IWUSR) == 0;
    if (was == readonly) return was;
    // Setting read-only clears every write bit, so 0664 becomes 0444. Clearing it adds only the
    // owner's bit, so 0444 becomes 0644. The earlier state is returned so that the caller can put
    // it back.
    const mode_t mode = readonly ? (st.st_mode & 07777 & ~mode_t{0222}) : ((st.st_mode & 07777) | S_IWUSR);
    if (::chmod(path.c_str(), mode) != 0) return last_error();
    return was;
  }
};

}  // namespace

// A function-local static is built on the first call, with thread-safe initialisation.
ReplaceFileOps& system_replace_file_ops() {
  static SystemReplaceFileOps ops;
  return ops;
}

}  // namespace tessaryn::platform
