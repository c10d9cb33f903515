#pragma once
// The file steps of replacing another program's configuration file through a temporary file
// and a backup beside it, one virtual call per step so that tests can fail any one of them.
// Windows: CreateFileW (CREATE_NEW, with the previous file's owner and access list),
// SetFileInformationByHandle (FileBasicInfo), FlushFileBuffers, CreateHardLinkW or CopyFileW,
// MoveFileExW, DeleteFileW.
// Linux: open (O_CREAT | O_EXCL, with the previous file's mode), fchmod, fsync, link or a copy,
// rename, unlink.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/crypto.hpp"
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

// One version of a file, all read through one handle: which file it is (another program that
// saves through a file of its own and a rename gives the name another file), its size, its last
// write and a digest of its bytes.
struct FileFingerprint {
  std::uint64_t volume = 0;             // the device (Linux) or the volume's serial number
  std::array<std::uint64_t, 2> id{};    // the inode (Linux) or the file index
  std::uint64_t size = 0;
  FileTime last_write_time{};
  Sha256Digest digest{};

  bool operator==(const FileFingerprint&) const = default;
};

class ReplaceFileOps {
 public:
  // A file opened for writing; closing it is the owner's (close()).
  using Handle = std::intptr_t;

  virtual ~ReplaceFileOps() = default;
  // A new file, refused when the name exists; opened for writing and shared for reading,
  // writing and deleting. It is made with the permissions of the file it will replace from the
  // start, so that no other user can open it before they are set: Linux the given mode (0600
  // when none is carried), Windows the owner and access list of `like` (the owner only when the
  // system lets this user give it).
  virtual FileResult<Handle> create_new(const std::filesystem::path& path, const std::filesystem::path& like,
                                        const PreservedAttributes& attributes) = 0;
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
  // The file at the path itself (a link is not followed, and refused), read whole through one
  // handle; refused when it holds more than `max_bytes`.
  virtual FileResult<FileFingerprint> fingerprint(const std::filesystem::path& path, std::uint64_t max_bytes) = 0;
  // Sets or clears the read-only attribute of the file at the path (Linux: the owner's write
  // permission) and answers whether it was read-only before. Windows refuses to rename a file
  // onto a read-only one.
  virtual FileResult<bool> set_readonly(const std::filesystem::path& path, bool readonly) = 0;
};

// The real file system.
ReplaceFileOps& system_replace_file_ops();

}  // namespace tessaryn::platform
