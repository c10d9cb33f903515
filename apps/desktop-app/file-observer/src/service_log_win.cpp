#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <system_error>

#include "service_log.hpp"

namespace tessaryn::observer {
namespace {

// The system and administrators change the folder, users read it; nothing inherited from
// ProgramData, whose default lets any user add entries below it.
constexpr wchar_t kFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)";

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

class Descriptor {
 public:
  Descriptor() {
    ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, &sd_, nullptr);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

bool is_trusted_owner(PSID owner) {
  return IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
}

// A folder that already existed (made by the installer, an earlier run or someone else) gets
// the same protection; a junction or link in its place is refused.
bool protect_existing_folder(const std::wstring& folder, const Descriptor& descriptor) {
  Handle dir(CreateFileW(folder.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!dir.valid()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(dir.get(), &info)) return false;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return false;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID wanted_owner = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) || !present) return false;
  if (!GetSecurityDescriptorOwner(descriptor.get(), &wanted_owner, &defaulted)) return false;

  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR current = nullptr;
  if (GetSecurityInfo(dir.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &current) != ERROR_SUCCESS) {
    return false;
  }
  const bool trusted = owner != nullptr && is_trusted_owner(owner);
  LocalFree(current);
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  if (!trusted) what |= OWNER_SECURITY_INFORMATION;
  return SetSecurityInfo(dir.get(), SE_FILE_OBJECT, what, trusted ? nullptr : wanted_owner, nullptr, dacl,
                         nullptr) == ERROR_SUCCESS;
}

}  // namespace

bool append_log_line_safely(const std::filesystem::path& folder, std::string_view line) {
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  Descriptor descriptor;
  if (descriptor.get() == nullptr) return false;
  const std::wstring dir = folder.wstring();
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  if (!CreateDirectoryW(dir.c_str(), &attributes)) {
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
    if (!protect_existing_folder(dir, descriptor)) return false;
  }

  const std::wstring file = (folder / kObserverLogFileName).wstring();
  Handle log(CreateFileW(file.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!log.valid()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(log.get(), &info)) return false;
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks > 1) {
    return false;
  }
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > kObserverLogSizeLimit) {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(log.get(), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(log.get())) return false;
  }
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(log.get(), zero, nullptr, FILE_END)) return false;
  DWORD written = 0;
  return WriteFile(log.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
         written == line.size();
}

}  // namespace tessaryn::observer
