/*
 * Implements the file facility with Win32 calls that open an entry with CreateFileW and then query
 * or change it through that handle. FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction as
 * itself wherever links must not be followed; without it the final target is opened. PrivateAccess
 * turns the process user's SID into a protected SDDL DACL once. create_private_directory hands
 * that descriptor both to CreateDirectoryW and to apply, so a new directory starts protected and
 * an existing one is restricted the same way.
 */
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/file_info.hpp"
#include "platform/path_utf8.hpp"
#include "platform/wide_string_win.hpp"

namespace tessaryn::platform {
namespace {

// Missing files, paths, drives and network names count as not_found, ERROR_ACCESS_DENIED as
// access_denied, anything else as other.
FileError file_error(DWORD code, std::string_view what, const std::filesystem::path& path) {
  FileError e;
  e.system_code = static_cast<int>(code);
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      e.kind = FileErrorKind::not_found;
      break;
    case ERROR_ACCESS_DENIED:
      e.kind = FileErrorKind::access_denied;
      break;
    default:
      e.kind = FileErrorKind::other;
  }
  e.message = std::string(what) + " " + path_to_utf8_lossy(path) + ": " + system_text(code);
  return e;
}

// 100-nanosecond intervals since 1601-01-01.
FileTime to_file_time(LARGE_INTEGER value) {
  // Subtracting this offset and multiplying by 100 turns the count into nanoseconds since 1970; a
  // value equal to the offset becomes zero.
  constexpr std::int64_t unix_epoch = 116444736000000000LL;
  return FileTime(std::chrono::nanoseconds((value.QuadPart - unix_epoch) * 100));
}

// Owns a handle and closes it at scope end. Both INVALID_HANDLE_VALUE, which CreateFileW returns
// on failure, and null count as no handle.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Other openers may still read, write, delete or rename the entry while it is open here.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The entry's own attributes and reparse tag from an open handle.
bool read_tag(HANDLE h, FILE_ATTRIBUTE_TAG_INFO& tag) {
  return GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) != 0;
}

}  // namespace

namespace {

// The metadata of the entry `flags` opens: with FILE_FLAG_OPEN_REPARSE_POINT the path itself,
// without it the target of every link.
FileResult<FileMetadata> read_metadata(const std::filesystem::path& path, DWORD flags) {
  // FILE_READ_ATTRIBUTES is all the queries need, and FILE_FLAG_BACKUP_SEMANTICS is required for
  // CreateFileW to open a directory.
  Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                       flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    return std::unexpected(file_error(GetLastError(), "Cannot read the metadata of", path));
  }
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(h.get(), FileStandardInfo, &standard, sizeof standard)) {
    return std::unexpected(file_error(GetLastError(), "Cannot read the metadata of", path));
  }
  // The tag matters only for a reparse point; some file systems answer no tag query at all.
  if ((basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !read_tag(h.get(), tag)) {
    return std::unexpected(file_error(GetLastError(), "Cannot read the metadata of", path));
  }
  FileMetadata m;
  m.attributes = basic.FileAttributes;
  m.reparse_tag = (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? tag.ReparseTag : 0;
  m.size = standard.EndOfFile.QuadPart > 0 ? static_cast<std::uint64_t>(standard.EndOfFile.QuadPart)
                                           : 0;
  m.creation_time = to_file_time(basic.CreationTime);
  m.last_access_time = to_file_time(basic.LastAccessTime);
  m.last_write_time = to_file_time(basic.LastWriteTime);
  m.change_time = to_file_time(basic.ChangeTime);
  return m;
}

}  // namespace

FileResult<FileMetadata> read_symlink_metadata(const std::filesystem::path& path) {
  return read_metadata(path, FILE_FLAG_OPEN_REPARSE_POINT);
}

FileResult<FileMetadata> read_followed_metadata(const std::filesystem::path& path) {
  return read_metadata(path, 0);
}

std::expected<PrivateAccess, PrivateAccessError> PrivateAccess::for_current_user() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return std::unexpected(PrivateAccessError::identity_unavailable);
  }
  Handle token(raw);
  DWORD needed = 0;
  // This first call, with no buffer, only reports the size needed; its own failure is expected.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
  // Zero means the size query failed outright; the upper bound keeps the buffer bounded.
  if (needed < 1 || needed > 65536) return std::unexpected(PrivateAccessError::identity_unreadable);
  // Whole 8-byte words keep TOKEN_USER aligned; for example a need of 44 bytes gives 6 words,
  // which is 48 bytes.
  std::vector<std::uint64_t> buffer((needed + 7) / 8);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), needed, &needed)) {
    return std::unexpected(PrivateAccessError::identity_unreadable);
  }
  auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
  wchar_t* sid_text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &sid_text) || sid_text == nullptr) {
    return std::unexpected(PrivateAccessError::identity_unreadable);
  }
  std::string sid = to_utf8(sid_text);
  LocalFree(sid_text);

  PrivateAccess access;
  // SYSTEM (SY) and the user get full access (FA), inherited by files and subfolders (OICI). P
  // protects the DACL from the parent's entries, and no one else gets an entry.
  access.sddl_ = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + sid + ")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The system allocates the descriptor; it is released with LocalFree in the destructor or on
  // move-assignment.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(to_wide(access.sddl_).c_str(),
                                                            SDDL_REVISION_1, &descriptor, nullptr)) {
    return std::unexpected(PrivateAccessError::descriptor_unavailable);
  }
  access.descriptor_ = descriptor;
  return access;
}

PrivateAccess::PrivateAccess(PrivateAccess&& other) noexcept
    : sddl_(std::move(other.sddl_)), descriptor_(other.descriptor_) {
  other.descriptor_ = nullptr;
}

// A self-move changes nothing. Otherwise the held descriptor is freed first, and the source is
// emptied so only one object frees the new one.
PrivateAccess& PrivateAccess::operator=(PrivateAccess&& other) noexcept {
  if (this != &other) {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
    sddl_ = std::move(other.sddl_);
    descriptor_ = other.descriptor_;
    other.descriptor_ = nullptr;
  }
  return *this;
}

PrivateAccess::~PrivateAccess() {
  if (descriptor_ != nullptr) LocalFree(descriptor_);
}

std::expected<void, PrivateAccessError> PrivateAccess::apply(
    const std::filesystem::path& entry) const {
  // Through a handle on the entry itself, so that a link put in its place is never followed.
  Handle h(CreateFileW(entry.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES, share_all,
                       nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::unexpected(PrivateAccessError::not_applied);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!read_tag(h.get(), tag)) return std::unexpected(PrivateAccessError::not_applied);
  // A reparse tag with the name-surrogate bit, as on symbolic links and junctions, is refused;
  // other reparse points are protected like plain entries.
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (tag.ReparseTag & reparse_tag_name_surrogate_bit)) {
    return std::unexpected(PrivateAccessError::not_applied);
  }
  // PROTECTED_DACL_SECURITY_INFORMATION cuts off entries inherited from the parent, so only the
  // prepared entries remain.
  if (!SetKernelObjectSecurity(h.get(),
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               descriptor_)) {
    return std::unexpected(PrivateAccessError::not_applied);
  }
  return {};
}

FileResult<void> create_private_directory(const std::filesystem::path& path) {
  if (path.empty() || !path.has_filename()) {
    return std::unexpected(
        file_error(ERROR_INVALID_NAME, "Cannot create the private directory", path));
  }
  // Prepared before anything is created, so a failure here leaves the file system untouched; any
  // PrivateAccessError becomes ERROR_ACCESS_DENIED.
  auto access = PrivateAccess::for_current_user();
  if (!access) {
    return std::unexpected(
        file_error(ERROR_ACCESS_DENIED, "Cannot prepare private access for", path));
  }
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return std::unexpected(file_error(static_cast<DWORD>(ec.value()),
                                        "Cannot create the parents of", path));
    }
  }
  // Created with its protection, so it is never open to others, even for a moment.
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = access->descriptor_;
  attributes.bInheritHandle = FALSE;
  // An existing entry, whatever it is, passes on to the checks below instead of failing.
  if (!CreateDirectoryW(path.c_str(), &attributes)) {
    DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) {
      return std::unexpected(file_error(code, "Cannot create the private directory", path));
    }
  }
  auto metadata = read_symlink_metadata(path);
  if (!metadata) return std::unexpected(metadata.error());
  // Checked without following links: a junction, a symbolic link or a file at the path is refused
  // and left alone.
  if (!is_directory(*metadata) || is_reparse_point(*metadata)) {
    return std::unexpected(file_error(ERROR_DIRECTORY, "Not a private directory:", path));
  }
  // Needed for an existing directory, which CreateDirectoryW did not protect; a new directory
  // simply gets the same DACL again.
  if (!access->apply(path)) {
    return std::unexpected(file_error(ERROR_ACCESS_DENIED, "Cannot restrict access to", path));
  }
  return {};
}

FileResult<std::filesystem::path> resolve_final_path(const std::filesystem::path& path) {
  // Access 0 is enough for a name query, and without FILE_FLAG_OPEN_REPARSE_POINT every link is
  // followed to the final entry.
  Handle h(CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::unexpected(file_error(GetLastError(), "Cannot resolve", path));
  std::wstring buffer(512, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::unexpected(file_error(GetLastError(), "Cannot resolve", path));
    // On success n is the length without the null and stays below the buffer size; otherwise n is
    // the size needed. A 700-character path first returns 701, grows the buffer to 702 and then
    // returns 700.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(n + 1);
  }
}

FileResult<std::string> read_plain_file(const std::filesystem::path& path, std::size_t limit) {
  // The entry itself, never what a link or junction names.
  Handle h(CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::unexpected(file_error(GetLastError(), "Cannot open", path));
  FILE_BASIC_INFO basic{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic)) {
    return std::unexpected(file_error(GetLastError(), "Cannot read the metadata of", path));
  }
  const bool reparse = (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (reparse && !read_tag(h.get(), tag)) {
    return std::unexpected(file_error(GetLastError(), "Cannot read the metadata of", path));
  }
  FileMetadata m;
  m.attributes = basic.FileAttributes;
  m.reparse_tag = reparse ? tag.ReparseTag : 0;
  // GetFileType must answer FILE_TYPE_DISK, which keeps out pipes and character devices even when
  // the attributes look plain.
  if (!is_plain_file(m) || GetFileType(h.get()) != FILE_TYPE_DISK) {
    FileError e = file_error(ERROR_INVALID_FUNCTION, "Not a plain file:", path);
    e.kind = FileErrorKind::other;
    return std::unexpected(std::move(e));
  }
  std::string bytes;
  char block[65536];
  // Reads at most limit bytes, and an n of zero marks end of file, so a caller passing one more
  // than the allowed size sees an oversized file as a longer result.
  while (bytes.size() < limit) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof block, limit - bytes.size()));
    if (!ReadFile(h.get(), block, want, &n, nullptr)) {
      return std::unexpected(file_error(GetLastError(), "Cannot read", path));
    }
    if (n == 0) break;
    bytes.append(block, n);
  }
  return bytes;
}

// _wfopen takes the wide path, so names outside the ANSI code page open too; "ab" appends in
// binary and creates the file when missing.
std::FILE* open_file_for_append(const std::filesystem::path& path) { return _wfopen(path.c_str(), L"ab"); }

}  // namespace tessaryn::platform
