// The security of a replaced client file on Windows: a file whose access was tightened (it holds
// tokens) keeps its owner and access list, and its temporary file has them from the moment it is
// created, not the folder's inherited list.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mcp/mcp_safe_replace.hpp"
#include "mcp_test_support.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn {
namespace {

namespace fs = std::filesystem;

// The owner and the access list of the file, as SDDL text.
std::wstring owner_and_dacl(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return L"(unreadable)";
  }
  LPWSTR text = nullptr;
  std::wstring out = L"(unconvertible)";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  return out;
}

// Access for the file's owner and the system alone, protected from the folder's list.
bool tighten(const fs::path& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR current = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                            nullptr, &current) != ERROR_SUCCESS) {
    return false;
  }
  LPWSTR owner_text = nullptr;
  const bool named = ConvertSidToStringSidW(owner, &owner_text);
  const std::wstring sddl = named ? L"D:P(A;;FA;;;SY)(A;;FA;;;" + std::wstring(owner_text) + L")" : L"";
  if (named) LocalFree(owner_text);
  LocalFree(current);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (sddl.empty() || !ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return false;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  bool ok = GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) &&
            SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  dacl, nullptr) == ERROR_SUCCESS;
  LocalFree(descriptor);
  return ok;
}

// Windows keeps the list as set. Wine 8 keeps no access list of a file: it answers one made from
// the file's Unix mode whatever was set, and the test has nothing to compare there.
TEST(InstallMcpClientConfig, ATightenedFileKeepsItsOwnerAndAccessListFromTheTemporaryFileOn) {
  const fs::path dir = testing::scratch_dir("install-security");
  const fs::path file = dir / "mcp.json";
  testing::write_file(dir / "ordinary.json", "{}");
  testing::write_file(file, "{\"env\":{\"TOKEN\":\"old\"}}");
  ASSERT_TRUE(tighten(file));
  const std::wstring tightened = owner_and_dacl(file);
  if (tightened == owner_and_dacl(dir / "ordinary.json")) {
    GTEST_SKIP() << "this system does not keep a file's access list as set (Wine)";
  }

  testing::FaultyReplaceOps ops;
  std::optional<std::wstring> temporary;
  ops.after = [&](testing::ReplaceStep step, const fs::path& path) {
    if (step == testing::ReplaceStep::create) temporary = owner_and_dacl(path);
  };
  ASSERT_TRUE(install_mcp_client_config(file, "{\"env\":{\"TOKEN\":\"new\"}}", {}, ops));
  EXPECT_EQ(testing::read_file(file), "{\"env\":{\"TOKEN\":\"new\"}}");
  ASSERT_TRUE(temporary);
  EXPECT_EQ(*temporary, tightened);
  EXPECT_EQ(owner_and_dacl(file), tightened);
}

}  // namespace
}  // namespace tessaryn
