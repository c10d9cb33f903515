// The log of a privileged service refuses a log name that is a second name of another file.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <fstream>

#include "service_log.hpp"
#include "testing/support/test_files.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn::observer {
namespace {

TEST(ServiceLogSafety, RefusesAHardLinkAndLeavesItsTargetAlone) {
  const auto root = tessaryn::testing::scratch_dir("observer-log-link");
  const auto folder = root / "Tessaryn";
  ASSERT_TRUE(append_log_line_safely(folder, "first\n"));  // creates the protected folder
  std::filesystem::remove(folder / kObserverLogFileName);
  const auto victim = root / "victim.txt";
  { std::ofstream(victim, std::ios::binary) << std::string(2 * 1048576, 'v'); }
  ASSERT_TRUE(CreateHardLinkW((folder / kObserverLogFileName).wstring().c_str(), victim.wstring().c_str(), nullptr));
  EXPECT_FALSE(append_log_line_safely(folder, "line\n"));
  EXPECT_EQ(std::filesystem::file_size(victim), 2u * 1048576);
}

// Whether the file's access list is protected and names nobody but the system, the administrators
// and (to read) the users.
bool has_protected_access_list(const std::filesystem::path& file) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(file.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool ok = GetSecurityDescriptorControl(descriptor, &control, &revision) && (control & SE_DACL_PROTECTED) != 0 &&
            dacl != nullptr;
  for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) ok = false;
    if (ok) {
      PSID sid = &ace->SidStart;
      ok = IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           IsWellKnownSid(sid, WinBuiltinUsersSid);
    }
  }
  LocalFree(descriptor);
  return ok;
}

std::string sddl_of(const std::filesystem::path& file) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(file.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "unreadable";
  }
  wchar_t* text = nullptr;
  std::string out;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                           DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    for (wchar_t* c = text; *c != 0; ++c) out += static_cast<char>(*c);
    LocalFree(text);
  }
  LocalFree(descriptor);
  return out;
}

TEST(ServiceLogSafety, APlantedLogLosesItsOwnAccessList) {
  const auto folder = tessaryn::testing::scratch_dir("observer-log-planted") / "Tessaryn";
  std::filesystem::create_directories(folder);
  const auto log = folder / kObserverLogFileName;
  // Made first by a user who lets everyone write it.
  PSECURITY_DESCRIPTOR open = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)", SDDL_REVISION_1, &open, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), open, FALSE};
  HANDLE planted = CreateFileW(log.wstring().c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, 0, nullptr);
  LocalFree(open);
  ASSERT_NE(planted, INVALID_HANDLE_VALUE);
  CloseHandle(planted);
  if (sddl_of(log).find("(A;;FA;;;WD)") == std::string::npos) {
    GTEST_SKIP() << "this system keeps no access list of a file's own (Wine on this file system): " << sddl_of(log);
  }
  ASSERT_TRUE(append_log_line_safely(folder, "line\n"));
  EXPECT_TRUE(has_protected_access_list(log)) << sddl_of(log);
  EXPECT_EQ(tessaryn::testing::read_file(log), "line\n");
}

TEST(ServiceLogSafety, TheLogGoesIntoTheFolderThatWasChecked) {
  const auto root = tessaryn::testing::scratch_dir("observer-log-swap");
  const auto folder = root / "Tessaryn";
  std::filesystem::create_directories(folder);
  // Between the check and the opening, the folder is moved away and another takes its name.
  bool moved = false;
  ASSERT_TRUE(append_log_line_safely(folder, "line\n", [&] {
    moved = MoveFileW(folder.wstring().c_str(), (root / "checked").wstring().c_str()) != FALSE;
    if (moved) std::filesystem::create_directories(folder);
  }));
  EXPECT_FALSE(std::filesystem::exists(folder / kObserverLogFileName) && moved)
      << "the log followed the name into the folder put in its place";
  const auto written = moved ? root / "checked" / kObserverLogFileName : folder / kObserverLogFileName;
  EXPECT_EQ(tessaryn::testing::read_file(written), "line\n");
}

}  // namespace
}  // namespace tessaryn::observer
