/*
 * Implements the file facility with POSIX calls: stat results pass through to_metadata, which
 * recasts file types as the Windows-style attributes and reparse tags of FileMetadata, and errno
 * values become FileError through file_error. create_private_directory makes the directory, checks
 * with read_symlink_metadata that a real directory stands there, and only then restricts it
 * through PrivateAccess::apply, which needs no preparation on Linux.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/file_info.hpp"
#include "platform/path_utf8.hpp"

namespace tessaryn::platform {
namespace {

// ENOENT and ENOTDIR count as not_found, EACCES and EPERM as access_denied, anything else as
// other.
FileError file_error(int code, std::string_view what, const std::filesystem::path& path) {
  FileError e;
  e.system_code = code;
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      e.kind = FileErrorKind::not_found;
      break;
    case EACCES:
    case EPERM:
      e.kind = FileErrorKind::access_denied;
      break;
    default:
      e.kind = FileErrorKind::other;
  }
  e.message = std::string(what) + " " + path_to_utf8_lossy(path) + ": " + std::system_category().message(code);
  return e;
}

FileTime to_file_time(const struct timespec& ts) {
  return FileTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// A directory gets the directory bit and a regular file gets none. Links, sockets, FIFOs and
// devices become reparse points with their own tags.
FileMetadata to_metadata(const struct stat& st) {
  FileMetadata m;
  const mode_t type = st.st_mode & S_IFMT;
  switch (type) {
    case S_IFDIR:
      m.attributes = file_attribute_directory;
      break;
    case S_IFLNK:
      // A link is reported as the Windows symbolic-link reparse point, whatever it points to.
      m.attributes = file_attribute_reparse_point;
      m.reparse_tag = reparse_tag_symlink;
      break;
    case S_IFREG:
      break;
    case S_IFSOCK:
      m.attributes = file_attribute_reparse_point;
      m.reparse_tag = reparse_tag_af_unix;
      break;
    case S_IFIFO:
      m.attributes = file_attribute_reparse_point;
      m.reparse_tag = reparse_tag_lx_fifo;
      break;
    case S_IFCHR:
      m.attributes = file_attribute_reparse_point;
      m.reparse_tag = reparse_tag_lx_chr;
      break;
    case S_IFBLK:
      m.attributes = file_attribute_reparse_point;
      m.reparse_tag = reparse_tag_lx_blk;
      break;
    default:
      break;
  }
  // An owner without write permission means read-only, but never for directories or links; for
  // example a 0444 file gets only this bit.
  if (type != S_IFDIR && type != S_IFLNK && (st.st_mode & S_IWUSR) == 0) {
    m.attributes |= file_attribute_readonly;
  }
  if (m.attributes == 0) m.attributes = file_attribute_normal;
  m.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  m.last_access_time = to_file_time(st.st_atim);
  m.last_write_time = to_file_time(st.st_mtim);
  m.change_time = to_file_time(st.st_ctim);
  m.posix_mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  return m;
}

// A directory always becomes 0700; anything else keeps only its owner bits, for example 0644
// becomes 0600.
mode_t private_mode(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return S_IRWXU;
  return st.st_mode & S_IRWXU;
}

}  // namespace

FileResult<FileMetadata> read_symlink_metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(file_error(errno, "Cannot read the metadata of", path));
  }
  return to_metadata(st);
}

FileResult<FileMetadata> read_followed_metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(file_error(errno, "Cannot read the metadata of", path));
  }
  return to_metadata(st);
}

FileResult<void> create_private_directory(const std::filesystem::path& path) {
  // An empty path or one ending in a separator has no last component to restrict.
  if (path.empty() || !path.has_filename()) {
    return std::unexpected(file_error(EINVAL, "Cannot create the private directory", path));
  }
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(file_error(ec.value(), "Cannot create the parents of", path));
  }
  // EEXIST is accepted so that an existing entry is reused. The umask may reduce this mode, and
  // apply later sets it exactly.
  if (::mkdir(path.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
    return std::unexpected(file_error(errno, "Cannot create the private directory", path));
  }
  // Checked without following links, so a link to a directory, or a file at the path, is refused
  // and left alone.
  auto metadata = read_symlink_metadata(path);
  if (!metadata) return std::unexpected(metadata.error());
  if (!is_directory(*metadata) || is_reparse_point(*metadata)) {
    return std::unexpected(file_error(ENOTDIR, "Not a private directory:", path));
  }
  auto access = PrivateAccess::for_current_user();
  if (!access || !access->apply(path)) {
    return std::unexpected(file_error(EPERM, "Cannot restrict access to", path));
  }
  return {};
}

FileResult<std::filesystem::path> resolve_final_path(const std::filesystem::path& path) {
  std::error_code ec;
  // canonical needs the path to exist and resolves every link.
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(file_error(ec.value(), "Cannot resolve", path));
  return resolved;
}

// Nothing to prepare: sddl stays empty and the descriptor stays null, so this never fails.
std::expected<PrivateAccess, PrivateAccessError> PrivateAccess::for_current_user() {
  return PrivateAccess();
}

PrivateAccess::PrivateAccess(PrivateAccess&& other) noexcept
    : sddl_(std::move(other.sddl_)), descriptor_(other.descriptor_) {
  other.descriptor_ = nullptr;
}

PrivateAccess& PrivateAccess::operator=(PrivateAccess&& other) noexcept {
  sddl_ = std::move(other.sddl_);
  descriptor_ = other.descriptor_;
  other.descriptor_ = nullptr;
  return *this;
}

PrivateAccess::~PrivateAccess() = default;

std::expected<void, PrivateAccessError> PrivateAccess::apply(
    const std::filesystem::path& entry) const {
  // Through a descriptor, so that a link swapped in after the check is never followed;
  // O_NONBLOCK keeps a pipe from blocking the open.
  int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // The mode is chosen and set through the same descriptor, so the entry checked is the entry
  // changed.
  if (fd >= 0) {
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && ::fchmod(fd, private_mode(st)) == 0;
    ::close(fd);
    if (!ok) return std::unexpected(PrivateAccessError::not_applied);
    return {};
  }
  // A final link fails with ELOOP and is refused here. Only EACCES, for example a mode 0200 file,
  // gets the fallback.
  if (errno != EACCES) return std::unexpected(PrivateAccessError::not_applied);
  // An entry its owner cannot read: check and change it by name.
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
    return std::unexpected(PrivateAccessError::not_applied);
  }
  if (::chmod(entry.c_str(), private_mode(st)) != 0) {
    return std::unexpected(PrivateAccessError::not_applied);
  }
  return {};
}

// O_NOFOLLOW refuses a final link and O_NONBLOCK lets a FIFO open without waiting. The type is
// then checked on the open descriptor.
FileResult<std::string> read_plain_file(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(file_error(errno, "Cannot open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int code = errno;
    ::close(fd);
    // The kind is forced to other, so a directory or FIFO is told apart from a missing or
    // forbidden file.
    FileError e = file_error(code == 0 ? EINVAL : code, "Not a plain file:", path);
    e.kind = FileErrorKind::other;
    return std::unexpected(std::move(e));
  }
  std::string bytes;
  // Reserves the whole file plus one byte, capped by limit; for example a 10-byte file with limit
  // 1025 reserves 11.
  bytes.reserve(std::min<std::size_t>(limit, static_cast<std::size_t>(st.st_size) + 1));
  char block[65536];
  // With limit 100001, a 200000-byte file returns 100001 bytes, which tells the caller it exceeds
  // 100000.
  while (bytes.size() < limit) {
    const ssize_t n = ::read(fd, block, std::min(sizeof block, limit - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(file_error(code, "Cannot read", path));
    }
    if (n == 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::FILE* open_file_for_append(const std::filesystem::path& path) { return std::fopen(path.c_str(), "ab"); }

}  // namespace tessaryn::platform
