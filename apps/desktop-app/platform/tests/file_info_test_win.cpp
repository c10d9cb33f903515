/*
 * Checks the Windows side of the platform file-info layer. It covers the SDDL that PrivateAccess
 * builds for the current user, the protected DACL that create_private_directory puts on a new
 * directory, the extended-length path from resolve_final_path, and link metadata. read_dacl reads
 * a directory's DACL back through the Win32 security API as SDDL text, so it can be compared with
 * PrivateAccess::sddl(). The link tests skip themselves when the system will not create symbolic
 * links. The protected-flag check is left out when under_wine detects the compatibility layer.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/file_info.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

// The DACL of the entry as SDDL text, and whether it is protected from inheritance.
struct Dacl {
  std::wstring sddl;
  bool is_protected = false;
};

Dacl read_dacl(const fs::path& path) {
  Dacl result;
  DWORD needed = 0;
  // With a null buffer and zero length, this call fails by design and only reports the needed
  // size. A needed value of 0 means the query failed outright, and an empty result with
  // is_protected false is returned.
  GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  if (needed == 0) return result;
  // A buffer of 64-bit words keeps the descriptor 8-byte aligned, and the byte count is rounded
  // up. For example, a needed of 92 gives 12 words, which is 96 bytes.
  std::vector<std::uint64_t> buffer((needed + 7) / 8);
  auto* descriptor = reinterpret_cast<PSECURITY_DESCRIPTOR>(buffer.data());
  if (!GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor, needed, &needed)) {
    return result;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  // SE_DACL_PROTECTED means the DACL does not take entries inherited from the parent.
  result.is_protected = (control & SE_DACL_PROTECTED) != 0;
  wchar_t* text = nullptr;
  // Only the DACL is converted, so the text starts with "D:". The string is allocated by the
  // system and must be released with LocalFree.
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    result.sddl = text;
    LocalFree(text);
  }
  return result;
}

// Widens byte by byte, which is only correct for ASCII text such as SDDL.
std::wstring widen_ascii(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Wine keeps a DACL's entries but not its protected flag, and makes no symbolic links.
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // The check looks for an extra export in ntdll rather than for a version string.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(PrivateAccessWindows, BuildsTheDaclForTheCurrentUser) {
  auto access = PrivateAccess::for_current_user();
  ASSERT_TRUE(access);
  const std::string& sddl = access->sddl();
  // rfind at position 0 is a starts-with test. The DACL must be protected ("P") and begin with a
  // full-access, object- and container-inheriting entry for SY, followed by one for a SID. The
  // user's SID varies, so only its "S-1-" start and the closing ')' are checked.
  EXPECT_EQ(sddl.rfind("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-", 0), 0u) << sddl;
  EXPECT_EQ(sddl.back(), ')');
}

TEST(CreatePrivateDirectoryWindows, GivesAProtectedDaclToTheUserAndSystem) {
  auto dir = tessaryn::testing::scratch_dir("private-win");
  auto target = dir / "desktop-agent";
  ASSERT_TRUE(create_private_directory(target));
  auto access = PrivateAccess::for_current_user();
  ASSERT_TRUE(access);
  auto dacl = read_dacl(target);
  if (!under_wine()) {
    EXPECT_TRUE(dacl.is_protected);
  }
  // Exactly the two entries: the local system and this user, nothing inherited.
  const std::string& wanted = access->sddl();
  // Drops everything before the first '(', leaving only the entries. The flags in that part are
  // covered by the is_protected check above.
  auto entries = [](std::wstring text) { return text.substr(text.find(L'(')); };
  EXPECT_EQ(entries(dacl.sddl), entries(widen_ascii(wanted)))
      << std::string(dacl.sddl.begin(), dacl.sddl.end());

  // A file already inside keeps working, and a second call succeeds.
  std::ofstream(target / "policy-bundle.json") << "{}";
  // Calling again on a directory that already exists and holds a file must succeed and leave the
  // file in place.
  ASSERT_TRUE(create_private_directory(target));
  EXPECT_TRUE(fs::exists(target / "policy-bundle.json"));
  fs::remove_all(dir);
}

TEST(ResolveFinalPathWindows, GivesTheExtendedLengthForm) {
  auto dir = tessaryn::testing::scratch_dir("final-win");
  fs::create_directory(dir / "State");
  // The directory is created as "State" and looked up as "state". Only the extended-length "\\?\"
  // prefix of the result is checked.
  auto resolved = resolve_final_path(dir / "state");
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->native().rfind(L"\\\\?\\", 0), 0u);
  fs::remove_all(dir);
}

TEST(ReadSymlinkMetadataWindows, DescribesASymbolicLinkWhenOneCanBeMade) {
  auto dir = tessaryn::testing::scratch_dir("links-win");
  std::ofstream(dir / "target.json") << std::string(100, 'x');
  auto link = dir / "link.json";
  // The flag lets an account without the link privilege create links where the system permits it.
  // The attribute check catches a call that reports success but leaves no entry.
  if (!CreateSymbolicLinkW(link.c_str(), (dir / "target.json").c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    fs::remove_all(dir);
    GTEST_SKIP() << "this system makes no symbolic links (error " << GetLastError() << ")";
  }
  auto m = read_symlink_metadata(link);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_TRUE(is_symbolic_link(*m));
  EXPECT_EQ(m->reparse_tag, reparse_tag_symlink);
  EXPECT_FALSE(is_plain_file(*m));
  fs::remove_all(dir);
}

TEST(ReadFollowedMetadataWindows, DescribesWhatLinksNameAndAbsenceForALinkToNothing) {
  auto dir = tessaryn::testing::scratch_dir("followed-win");
  std::ofstream(dir / "target.json") << std::string(100, 'x');
  const auto link = dir / "link.json";
  const auto dangling = dir / "dangling.json";
  if (!CreateSymbolicLinkW(link.c_str(), (dir / "target.json").c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !CreateSymbolicLinkW(dangling.c_str(), (dir / "nowhere.json").c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !read_symlink_metadata(dangling) || !is_symbolic_link(*read_symlink_metadata(dangling))) {
    fs::remove_all(dir);
    GTEST_SKIP() << "this system makes no symbolic links (error " << GetLastError() << ")";
  }
  auto file = read_followed_metadata(link);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_TRUE(is_plain_file(*file));
  // The followed record describes the target: a plain file of 100 bytes, with no reparse flag from
  // the link.
  EXPECT_FALSE(is_reparse_point(*file));
  EXPECT_EQ(file->size, 100u);
  auto nothing = read_followed_metadata(dangling);
  ASSERT_FALSE(nothing);
  // A link to a missing target reports not_found rather than describing the link.
  EXPECT_EQ(nothing.error().kind, FileErrorKind::not_found);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessaryn::platform
