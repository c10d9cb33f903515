#include <windows.h>

#include "platform/replace_file.hpp"
#include "platform/wide_string_win.hpp"

namespace tessaryn::platform {
namespace {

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

HANDLE to_handle(ReplaceFileOps::Handle file) { return reinterpret_cast<HANDLE>(file); }

class SystemReplaceFileOps final : public ReplaceFileOps {
 public:
  FileResult<Handle> create_new(const std::filesystem::path& path) override {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    return reinterpret_cast<Handle>(h);
  }

  FileResult<void> set_attributes(Handle file, const PreservedAttributes& attributes) override {
    FILE_BASIC_INFO info{};  // zero time stamps: left as they are
    static_assert(sizeof(FILE_BASIC_INFO) == 40);
    info.FileAttributes = attributes.bits & carried_attribute_bits;
    if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(to_handle(file), FileBasicInfo, &info, sizeof info)) return last_error();
    return {};
  }

  FileResult<void> write_all(Handle file, std::string_view bytes) override {
    while (!bytes.empty()) {
      const DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
      DWORD written = 0;
      if (!WriteFile(to_handle(file), bytes.data(), chunk, &written, nullptr)) return last_error();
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
    if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return {};
    const DWORD link_error = GetLastError();
    if (link_error == ERROR_ALREADY_EXISTS || link_error == ERROR_FILE_NOT_FOUND) {
      return std::unexpected(windows_error(link_error));
    }
    // File systems without hard links (FAT, some shares): a copy of the bytes.
    if (!CopyFileW(from.c_str(), to.c_str(), TRUE)) return last_error();
    return {};
  }

  FileResult<void> move_replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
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
    if (h != INVALID_HANDLE_VALUE &&
        GetFileInformationByHandleEx(h, FileBasicInfo, &before, sizeof before) &&
        (before.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
      FILE_BASIC_INFO writable{};
      writable.FileAttributes = before.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
      if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      cleared = SetFileInformationByHandle(h, FileBasicInfo, &writable, sizeof writable) != 0;
    }
    const bool deleted = DeleteFileW(path.c_str()) != 0;
    const DWORD error = deleted ? ERROR_SUCCESS : GetLastError();
    if (cleared) {
      FILE_BASIC_INFO restore{};
      restore.FileAttributes = before.FileAttributes;
      SetFileInformationByHandle(h, FileBasicInfo, &restore, sizeof restore);
    }
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!deleted) return std::unexpected(windows_error(error));
    return {};
  }
};

}  // namespace

ReplaceFileOps& system_replace_file_ops() {
  static SystemReplaceFileOps ops;
  return ops;
}

}  // namespace tessaryn::platform
