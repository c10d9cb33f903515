/*
 * Implements the ReplaceFileOps operations on Windows. A HANDLE travels as the opaque Handle, and
 * failures come from GetLastError or a returned code, mapped to a FileError. create_new gives the
 * new file the owner and access list of the file it will replace, through CopiedSecurity. Opens by
 * path use FILE_FLAG_OPEN_REPARSE_POINT, so a link is acted on itself rather than its target.
 * remove_own_file clears and then restores the read-only bit around the delete.
 * system_replace_file_ops hands out one shared instance.
 */
#include <windows.h>
#include <aclapi.h>

#include <string>

#include "platform/replace_file.hpp"
#include "platform/wide_string_win.hpp"

namespace tessaryn::platform {
namespace {

// Both ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND give not_found, ERROR_ACCESS_DENIED gives
// access_denied, and every other code gives other.
FileError windows_error(DWORD code) {
  FileError e;
  e.system_code = static_cast<int>(code);
  e.kind = (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) ? FileErrorKind::not_found
           : code == ERROR_ACCESS_DENIED                                  ? FileErrorKind::access_denied
                                                                          : FileErrorKind::other;
  e.message = system_text(code);
  return e;
}

std::unexpected<FileError> last_error() { return std::unexpected(windows_error(GetLastError())); }

// Handle only carries the HANDLE's bits, and this cast takes them back out.
HANDLE to_handle(ReplaceFileOps::Handle file) { return reinterpret_cast<HANDLE>(file); }

// Opening with all three share modes never blocks other processes from reading, writing, deleting
// or renaming the file while it is open.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// CreateFileW signals failure with INVALID_HANDLE_VALUE, not null, so only that value is skipped
// on close.
struct ScopedHandle {
  HANDLE h;
  ~ScopedHandle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// The owner and access list of a file, as a descriptor a new file can be created with. The
// list keeps its protection from inheritance: a file whose access was tightened stays tight.
class CopiedSecurity {
 public:
  // Copying is forbidden because the destructor frees source_. Two copies would free it twice.
  CopiedSecurity(const CopiedSecurity&) = delete;
  CopiedSecurity& operator=(const CopiedSecurity&) = delete;
  ~CopiedSecurity() {
    if (source_ != nullptr) LocalFree(source_);
  }

  // GetSecurityInfo allocates source_, and owner and dacl point into it. That is why the object
  // keeps source_ alive as long as descriptor_ refers to them. FILE_FLAG_BACKUP_SEMANTICS allows a
  // directory to be opened, and a missing file fails here as not_found.
  static FileResult<std::unique_ptr<CopiedSecurity>> of(const std::filesystem::path& path) {
    ScopedHandle file{CreateFileW(path.c_str(), READ_CONTROL, share_all, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) return last_error();
    auto copied = std::unique_ptr<CopiedSecurity>(new CopiedSecurity());
    PSID owner = nullptr;
    PACL dacl = nullptr;
    const DWORD read = GetSecurityInfo(file.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &copied->source_);
    // GetSecurityInfo returns its error code directly instead of setting the last error.
    if (read != ERROR_SUCCESS) return std::unexpected(windows_error(read));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // The source's control flags are read only to learn whether its access list is protected from
    // inheritance.
    if (!GetSecurityDescriptorControl(copied->source_, &control, &revision)) return last_error();
    if (!InitializeSecurityDescriptor(&copied->descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&copied->descriptor_, TRUE, dacl, FALSE) ||
        !SetSecurityDescriptorControl(&copied->descriptor_, SE_DACL_PROTECTED, control & SE_DACL_PROTECTED)) {
      return last_error();
    }
    copied->owner_ = owner;
    return copied;
  }

  // With the owner, or without it (the creator then owns the file).
  SECURITY_ATTRIBUTES attributes(bool with_owner) {
    // This changes descriptor_ in place, and the returned attributes point at it. They stay valid
    // only while this object lives, and only until the next call to attributes.
    SetSecurityDescriptorOwner(&descriptor_, with_owner ? owner_ : nullptr, FALSE);
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
  }

 private:
  // Private, so that objects come only from of(), fully built.
  CopiedSecurity() = default;
  PSECURITY_DESCRIPTOR source_ = nullptr;  // owns the owner and the list
  SECURITY_DESCRIPTOR descriptor_{};
  PSID owner_ = nullptr;
};

class SystemReplaceFileOps final : public ReplaceFileOps {
 public:
  FileResult<Handle> create_new(const std::filesystem::path& path, const std::filesystem::path& like,
                                const PreservedAttributes&) override {
    auto security = CopiedSecurity::of(like);
    // Nothing to carry from a file that is gone; the check before the rename refuses it anyway.
    if (!security && security.error().kind != FileErrorKind::not_found) return std::unexpected(security.error());
    // Another owner can only be given with the restore privilege; then the list alone is carried.
    for (bool with_owner : {true, false}) {
      SECURITY_ATTRIBUTES sa{};
      // When the file to replace is gone, sa stays unused and null is passed, so the new file gets
      // default security.
      if (security) sa = (*security)->attributes(with_owner);
      // CREATE_NEW fails when the path already exists.
      HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, share_all, security ? &sa : nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<Handle>(h);
      const DWORD error = GetLastError();
      // Only ERROR_INVALID_OWNER on the first pass leads to a retry without the owner. Any other
      // error ends the call.
      if (!with_owner || error != ERROR_INVALID_OWNER) return std::unexpected(windows_error(error));
    }
    return std::unexpected(windows_error(ERROR_INVALID_OWNER));
  }

  FileResult<void> set_attributes(Handle file, const PreservedAttributes& attributes) override {
    FILE_BASIC_INFO info{};  // zero time stamps: left as they are
    // Checks the layout: four 8-byte time stamps plus a 4-byte attribute word, padded to 40, since
    // the whole struct is passed with its size.
    static_assert(sizeof(FILE_BASIC_INFO) == 40);
    info.FileAttributes = attributes.bits & carried_attribute_bits;
    // Zero in FileAttributes means "leave unchanged" to SetFileInformationByHandle, so
    // FILE_ATTRIBUTE_NORMAL is needed to actually clear all bits.
    if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(to_handle(file), FileBasicInfo, &info, sizeof info)) return last_error();
    return {};
  }

  FileResult<void> write_all(Handle file, std::string_view bytes) override {
    while (!bytes.empty()) {
      // WriteFile takes a DWORD count, so the bytes go in chunks of at most 0x10000000 (256 MiB).
      // For example, 600 MiB is written as 256, 256 and 88 MiB.
      const DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
      DWORD written = 0;
      if (!WriteFile(to_handle(file), bytes.data(), chunk, &written, nullptr)) return last_error();
      // A write that reports success but takes nothing would otherwise loop forever.
      if (written == 0) return std::unexpected(windows_error(ERROR_WRITE_FAULT));
      bytes.remove_prefix(written);
    }
    return {};
  }

  FileResult<void> flush(Handle file) override {
    if (!FlushFileBuffers(to_handle(file))) return last_error();
    return {};
  }

  void close(Handle file) override { CloseHandle(to_handle(file)); }

  FileResult<FileMetadata> read_symlink_metadata(const std::filesystem::path& path) override {
    return platform::read_symlink_metadata(path);
  }

  FileResult<void> keep_copy(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // CreateHardLinkW takes the new name first and the existing file second.
    if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return {};
    const DWORD link_error = GetLastError();
    // A target that already exists or a source that is missing would fail the copy too, so these
    // are returned unchanged.
    if (link_error == ERROR_ALREADY_EXISTS || link_error == ERROR_FILE_NOT_FOUND) {
      return std::unexpected(windows_error(link_error));
    }
    // File systems without hard links (FAT, some shares): a copy of the bytes.
    if (!CopyFileW(from.c_str(), to.c_str(), TRUE)) return last_error();
    return {};
  }

  FileResult<void> move_replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // Without MOVEFILE_COPY_ALLOWED, a move to another volume fails instead of copying.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
    return {};
  }

  FileResult<void> remove_own_file(const std::filesystem::path& path) override {
    // DeleteFileW refuses a read-only file, and ours carry the previous file's bits. The bit
    // belongs to the file, not the name: when another name still holds the file (a backup
    // that is a hard link of the original), the bit is put back through the open handle.
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    FILE_BASIC_INFO before{};
    bool cleared = false;
    // If the open or the read fails, nothing is cleared, and the delete below is still tried.
    if (h != INVALID_HANDLE_VALUE &&
        GetFileInformationByHandleEx(h, FileBasicInfo, &before, sizeof before) &&
        (before.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
      FILE_BASIC_INFO writable{};
      writable.FileAttributes = before.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
      if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      cleared = SetFileInformationByHandle(h, FileBasicInfo, &writable, sizeof writable) != 0;
    }
    const bool deleted = DeleteFileW(path.c_str()) != 0;
    // The error is taken now, before SetFileInformationByHandle and CloseHandle can replace it.
    const DWORD error = deleted ? ERROR_SUCCESS : GetLastError();
    if (cleared) {
      FILE_BASIC_INFO restore{};
      restore.FileAttributes = before.FileAttributes;
      // The result is ignored, because the outcome of the delete decides what is returned.
      SetFileInformationByHandle(h, FileBasicInfo, &restore, sizeof restore);
    }
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!deleted) return std::unexpected(windows_error(error));
    return {};
  }

  FileResult<FileFingerprint> fingerprint(const std::filesystem::path& path, std::uint64_t max_bytes) override {
    ScopedHandle file{CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) return last_error();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.h, &info)) return last_error();
    // A directory is refused with ERROR_DIRECTORY.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::unexpected(windows_error(ERROR_DIRECTORY));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      FILE_ATTRIBUTE_TAG_INFO tag{};
      if (!GetFileInformationByHandleEx(file.h, FileAttributeTagInfo, &tag, sizeof tag)) return last_error();
      // Name-surrogate reparse points, such as symbolic links and junctions, are refused. Other
      // reparse points are read as ordinary files.
      if (tag.ReparseTag & reparse_tag_name_surrogate_bit) return std::unexpected(windows_error(ERROR_CANT_ACCESS_FILE));
    }
    FileFingerprint print;
    print.volume = info.dwVolumeSerialNumber;
    // The two 32-bit halves of the file index form one 64-bit id. The second half of id is 0.
    print.id = {(std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, 0};
    // The file time counts 100 ns ticks since 1601. Subtracting unix_epoch and multiplying by 100
    // gives nanoseconds since 1970, so unix_epoch + 10000000 ticks becomes one second.
    const std::int64_t ticks = (std::int64_t{static_cast<std::int32_t>(info.ftLastWriteTime.dwHighDateTime)} << 32) |
                               info.ftLastWriteTime.dwLowDateTime;
    constexpr std::int64_t unix_epoch = 116444736000000000LL;  // 1970-01-01 in 100 ns ticks since 1601
    print.last_write_time = FileTime(std::chrono::nanoseconds((ticks - unix_epoch) * 100));
    std::string bytes;
    char buffer[65536];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(file.h, buffer, sizeof buffer, &n, nullptr)) return last_error();
      if (n == 0) break;
      bytes.append(buffer, n);
      // Fails as soon as the bytes read so far pass max_bytes.
      if (bytes.size() > max_bytes) return std::unexpected(windows_error(ERROR_FILE_TOO_LARGE));
    }
    print.size = bytes.size();
    print.digest = sha256(bytes);
    return print;
  }

  FileResult<bool> set_readonly(const std::filesystem::path& path, bool readonly) override {
    ScopedHandle file{CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share_all, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) return last_error();
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(file.h, FileBasicInfo, &info, sizeof info)) return last_error();
    const bool was = (info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    // The earlier state is returned so that the caller can put it back.
    if (was == readonly) return was;
    FILE_BASIC_INFO changed{};  // zero time stamps: left as they are
    changed.FileAttributes = readonly ? (info.FileAttributes | FILE_ATTRIBUTE_READONLY)
                                      : (info.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    // Zero would mean "leave unchanged", so clearing the only set bit needs FILE_ATTRIBUTE_NORMAL.
    if (changed.FileAttributes == 0) changed.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(file.h, FileBasicInfo, &changed, sizeof changed)) return last_error();
    return was;
  }
};

}  // namespace

ReplaceFileOps& system_replace_file_ops() {
  static SystemReplaceFileOps ops;
  return ops;
}

}  // namespace tessaryn::platform
