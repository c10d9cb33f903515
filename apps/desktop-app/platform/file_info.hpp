#pragma once
// File metadata read without following links, private directories and final paths.
// Windows: CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT, protected DACLs from SDDL.
// Linux: lstat, with links reported as symbolic-link reparse points, and mode 0700.
#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>

#include "base/file_metadata.hpp"

namespace tessaryn::platform {

template <class T>
using FileResult = std::expected<T, FileError>;

// The metadata of the path itself: a final symbolic link, junction or other reparse point is
// described, not followed. A missing path is FileErrorKind::not_found.
FileResult<FileMetadata> read_symlink_metadata(const std::filesystem::path& path);

// The metadata of what the path names, every link and reparse point followed (the attributes of
// the final target, never of a link). A link that names nothing is FileErrorKind::not_found.
// Use it, not std::filesystem::status, exists or file_size: in the MinGW runtime those describe a
// link itself.
FileResult<FileMetadata> read_followed_metadata(const std::filesystem::path& path);

// The content of a plain file, read through one handle that was opened without following a final
// link (on Windows a reparse point is opened as itself) and without blocking on a pipe or device,
// and checked once open: a directory, a link, a pipe, a socket or a device is refused
// (FileErrorKind::other). At most `limit` bytes are read; pass one more than the largest size
// allowed to tell a file that is too large.
FileResult<std::string> read_plain_file(const std::filesystem::path& path, std::size_t limit);

// Creates the directory with its missing parents and leaves the last component readable and
// writable only by the current user (on Windows also by the local system account), with
// nothing inherited from its parent. An existing directory is restricted the same way; a link,
// a junction or a file at the path is refused and left alone.
FileResult<void> create_private_directory(const std::filesystem::path& path);

// The path with every link resolved, as the system names the opened entry (on Windows the
// extended-length form beginning with "\\?\").
FileResult<std::filesystem::path> resolve_final_path(const std::filesystem::path& path);

// Access for the current user alone, prepared once and applied entry by entry.
// Windows: the DACL "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;{user SID})", set protected.
// Linux: group and other permission bits cleared; a directory becomes 0700.
enum class PrivateAccessError {
  identity_unavailable,   // the process token cannot be opened
  identity_unreadable,    // the token's user cannot be read
  descriptor_unavailable, // the security descriptor cannot be built
  not_applied,            // the entry's protection could not be changed
};

class PrivateAccess {
 public:
  static std::expected<PrivateAccess, PrivateAccessError> for_current_user();

  PrivateAccess(PrivateAccess&& other) noexcept;
  PrivateAccess& operator=(PrivateAccess&& other) noexcept;
  PrivateAccess(const PrivateAccess&) = delete;
  PrivateAccess& operator=(const PrivateAccess&) = delete;
  ~PrivateAccess();

  // Never follows a link at the path.
  std::expected<void, PrivateAccessError> apply(const std::filesystem::path& entry) const;

  // The SDDL applied on Windows; empty on Linux.
  const std::string& sddl() const { return sddl_; }

 private:
  PrivateAccess() = default;
  friend FileResult<void> create_private_directory(const std::filesystem::path& path);
  std::string sddl_;
  void* descriptor_ = nullptr;  // Windows security descriptor, released with LocalFree
};

// The facility as an interface, for code whose tests need entries this machine cannot make
// (junctions, other reparse tags, refusals). platform/fakes/fake_file_info.hpp records calls.
class FileInfo {
 public:
  virtual ~FileInfo() = default;
  virtual FileResult<FileMetadata> read_symlink_metadata(const std::filesystem::path& path) = 0;
  virtual FileResult<FileMetadata> read_followed_metadata(const std::filesystem::path& path) {
    return platform::read_followed_metadata(path);
  }
  virtual FileResult<std::string> read_plain_file(const std::filesystem::path& path, std::size_t limit) {
    return platform::read_plain_file(path, limit);
  }
  virtual FileResult<void> create_private_directory(const std::filesystem::path& path) = 0;
  virtual FileResult<std::filesystem::path> resolve_final_path(
      const std::filesystem::path& path) = 0;
};

// The real file system through the functions above.
FileInfo& system_file_info();

// Opens the file for appending bytes as they are, creating it when missing; null when it cannot.
// On Windows the path reaches the system as wide text, so that any name opens (a C runtime's
// narrow fopen reads the ANSI code page).
std::FILE* open_file_for_append(const std::filesystem::path& path);

}  // namespace tessaryn::platform
