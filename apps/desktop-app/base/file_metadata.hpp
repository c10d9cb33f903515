#pragma once
// What a no-follow metadata query says about one path, in the Windows vocabulary (attribute
// bits and reparse tags) on both targets, and the tests every file-safety check applies to it.
// The query itself is platform/file_info.hpp.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tessaryn {

// File attribute bits.
inline constexpr std::uint32_t file_attribute_readonly = 0x1;
inline constexpr std::uint32_t file_attribute_hidden = 0x2;
inline constexpr std::uint32_t file_attribute_system = 0x4;
inline constexpr std::uint32_t file_attribute_directory = 0x10;
inline constexpr std::uint32_t file_attribute_archive = 0x20;
inline constexpr std::uint32_t file_attribute_normal = 0x80;
inline constexpr std::uint32_t file_attribute_reparse_point = 0x400;

// Reparse tags. Bit 29 marks a name surrogate: an entry that stands for another name
// (symbolic links, junctions and mount points).
inline constexpr std::uint32_t reparse_tag_name_surrogate_bit = 0x20000000;
inline constexpr std::uint32_t reparse_tag_mount_point = 0xA0000003;
inline constexpr std::uint32_t reparse_tag_symlink = 0xA000000C;
// The tags Windows gives to POSIX sockets, pipes and device nodes; the Linux target maps its
// special files to them.
inline constexpr std::uint32_t reparse_tag_af_unix = 0x80000023;
inline constexpr std::uint32_t reparse_tag_lx_fifo = 0x80000024;
inline constexpr std::uint32_t reparse_tag_lx_chr = 0x80000025;
inline constexpr std::uint32_t reparse_tag_lx_blk = 0x80000026;

using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The entry itself, never what a link points to.
struct FileMetadata {
  std::uint32_t attributes = 0;   // file_attribute_* bits
  std::uint32_t reparse_tag = 0;  // 0 unless file_attribute_reparse_point is set
  std::uint64_t size = 0;         // bytes; for a link, the link itself
  std::optional<FileTime> creation_time;  // not kept by every file system
  FileTime last_access_time{};
  FileTime last_write_time{};
  FileTime change_time{};
  std::uint32_t posix_mode = 0;   // permission bits on Linux; 0 on Windows
};

// Why a metadata query failed. Callers treat a missing path differently from a refusal.
enum class FileErrorKind { not_found, access_denied, other };

struct FileError {
  FileErrorKind kind = FileErrorKind::other;
  int system_code = 0;   // errno or the Windows error code
  std::string message;   // the operating system's description, for logs
};

bool is_directory(const FileMetadata& m);
bool is_reparse_point(const FileMetadata& m);
// A reparse point whose tag has the name-surrogate bit: symbolic links and junctions.
bool is_symbolic_link(const FileMetadata& m);
// A socket, pipe or device node: never opened as a file, since reading a pipe can block forever.
bool is_special_file(const FileMetadata& m);
// Neither a directory, nor a symbolic link, nor a special file. Other reparse points count as
// plain files.
bool is_plain_file(const FileMetadata& m);
// A plain file of at most max_size bytes.
bool is_regular_file_within(const FileMetadata& m, std::uint64_t max_size);

}  // namespace tessaryn
