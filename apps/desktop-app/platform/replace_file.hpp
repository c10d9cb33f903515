#pragma once
// The file steps of replacing another program's configuration file through a temporary file
// and a backup beside it, one virtual call per step so that tests can fail any one of them.
// Windows: CreateFileW (CREATE_NEW), SetFileInformationByHandle (FileBasicInfo),
// FlushFileBuffers, CreateHardLinkW or CopyFileW, MoveFileExW, DeleteFileW.
// Linux: open (O_CREAT | O_EXCL), fchmod, fsync, link or a copy, rename, unlink.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/file_metadata.hpp"
#include "platform/file_info.hpp"

namespace tessaryn::platform {

// What a replacement carries from the previous file to the new one.
struct PreservedAttributes {
  std::uint32_t bits = 0;        // Windows file attribute bits, as read before the change
  std::uint32_t posix_mode = 0;  // Linux permission bits; 0 leaves the new file's mode alone
};

// The attribute bits a new file may take over: read-only, hidden, system, archive and
// not-indexed. Others (reparse point, compressed, encrypted, sparse, offline) describe the old
// file's storage and are refused by the system when set through a handle.
inline constexpr std::uint32_t file_attribute_not_content_indexed = 0x2000;
inline constexpr std::uint32_t carried_attribute_bits = file_attribute_readonly | file_attribute_hidden |
                                                        file_attribute_system | file_attribute_archive |
                                                        file_attribute_not_content_indexed;

class ReplaceFileOps {
 public:
  // A file opened for writing; closing it is the owner's (close()).
  using Handle = std::intptr_t;

  virtual ~ReplaceFileOps() = default;
  // A new file, refused when the name exists; opened for writing and shared for reading,
  // writing and deleting.
  virtual FileResult<Handle> create_new(const std::filesystem::path& path) = 0;
  // The carried attribute bits (or the normal attribute when none is carried) and the mode.
  virtual FileResult<void> set_attributes(Handle file, const PreservedAttributes& attributes) = 0;
  virtual FileResult<void> write_all(Handle file, std::string_view bytes) = 0;
  virtual FileResult<void> flush(Handle file) = 0;
  virtual void close(Handle file) = 0;
  virtual FileResult<FileMetadata> read_symlink_metadata(const std::filesystem::path& path) = 0;
  // A second name for the file at `from` (a hard link, else a copy of its bytes); `to` must
  // not exist. `from` itself stays where it is.
  virtual FileResult<void> keep_copy(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Renames `from` to `to`, replacing what is at `to`. FileError::message holds only the
  // system's description of a failure.
  virtual FileResult<void> move_replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Deletes a file this program made, clearing its read-only bit first.
  virtual FileResult<void> remove_own_file(const std::filesystem::path& path) = 0;
};

// The real file system.
ReplaceFileOps& system_replace_file_ops();

}  // namespace tessaryn::platform
