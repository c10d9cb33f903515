#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <functional>
#include <system_error>
#include <utility>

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
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

class Descriptor {
 public:
  explicit Descriptor(const wchar_t* sddl) {
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd_, nullptr);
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

// The descriptor's protected access list on the entry, and its owner unless the system or the
// administrators own it already.
bool protect(HANDLE entry, const Descriptor& descriptor) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID wanted_owner = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) || !present) return false;
  if (!GetSecurityDescriptorOwner(descriptor.get(), &wanted_owner, &defaulted)) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR current = nullptr;
  if (GetSecurityInfo(entry, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &current) != ERROR_SUCCESS) {
    return false;
  }
  const bool trusted = owner != nullptr && is_trusted_owner(owner);
  LocalFree(current);
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  if (!trusted) what |= OWNER_SECURITY_INFORMATION;
  return SetSecurityInfo(entry, SE_FILE_OBJECT, what, trusted ? nullptr : wanted_owner, nullptr, dacl, nullptr) ==
         ERROR_SUCCESS;
}

// The log's own access list: the same protected one as the folder's, without inheritance flags.
constexpr wchar_t kLogSddl[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)";

// The folder, opened as itself (a junction or link in its place is refused) and held so that it
// cannot be renamed or removed while the log is opened inside it. A folder that already existed
// (made by the installer, an earlier run or someone else) gets the protected access list.
HANDLE open_checked_folder(const std::wstring& folder, const Descriptor& descriptor, bool created) {
  Handle dir(CreateFileW(folder.c_str(),
                         READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES | FILE_TRAVERSE |
                             FILE_LIST_DIRECTORY | FILE_ADD_FILE | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!dir.valid()) return INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(dir.get(), &info)) return INVALID_HANDLE_VALUE;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return INVALID_HANDLE_VALUE;
  }
  if (!created && !protect(dir.get(), descriptor)) return INVALID_HANDLE_VALUE;
  return dir.release();
}

// NtCreateFile from ntdll, for an open relative to the folder's handle.
using NtCreateFileFn = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG,
                                    ULONG, ULONG, ULONG, PVOID, ULONG);

NtCreateFileFn nt_create_file() {
  static const NtCreateFileFn function = reinterpret_cast<NtCreateFileFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtCreateFile")));
  return function;
}

constexpr ULONG kFileOpenIf = 3;
constexpr ULONG kFileNonDirectoryFile = 0x40;
constexpr ULONG kFileSynchronousIoNonAlert = 0x20;
constexpr ULONG kFileOpenReparsePoint = 0x200000;
constexpr ULONG_PTR kFileOpened = 1;

// The log inside the held folder, created with its protected access list; an existing one gets
// that list too (a planted file keeps none of its own).
HANDLE open_log_in(HANDLE folder, const Descriptor& log_descriptor) {
  const auto create = nt_create_file();
  if (create == nullptr) return INVALID_HANDLE_VALUE;
  std::wstring name;
  for (const char* c = kObserverLogFileName; *c != 0; ++c) name += static_cast<wchar_t>(*c);
  UNICODE_STRING unicode{};
  unicode.Buffer = name.data();
  unicode.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  unicode.MaximumLength = unicode.Length;
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = folder;
  attributes.ObjectName = &unicode;
  attributes.Attributes = 0x40;  // OBJ_CASE_INSENSITIVE
  attributes.SecurityDescriptor = log_descriptor.get();
  IO_STATUS_BLOCK status{};
  HANDLE log = INVALID_HANDLE_VALUE;
  const LONG result = create(&log,
                             GENERIC_WRITE | READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                             &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kFileOpenIf,
                             kFileNonDirectoryFile | kFileSynchronousIoNonAlert | kFileOpenReparsePoint, nullptr, 0);
  if (result < 0) return INVALID_HANDLE_VALUE;
  Handle opened(log);
  if (status.Information == kFileOpened && !protect(opened.get(), log_descriptor)) return INVALID_HANDLE_VALUE;
  return opened.release();
}

}  // namespace

bool append_log_line_safely(const std::filesystem::path& folder, std::string_view line,
                            const std::function<void()>& after_folder_checked) {
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  Descriptor descriptor(kFolderSddl);
  Descriptor log_descriptor(kLogSddl);
  if (descriptor.get() == nullptr || log_descriptor.get() == nullptr) return false;
  const std::wstring dir = folder.wstring();
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  bool created = CreateDirectoryW(dir.c_str(), &attributes) != FALSE;
  if (!created && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  Handle checked(open_checked_folder(dir, descriptor, created));
  if (!checked.valid()) return false;
  if (after_folder_checked) after_folder_checked();

  Handle log(open_log_in(checked.get(), log_descriptor));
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
