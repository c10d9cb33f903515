/*
 * Checks how the Windows store lays out an entry in Credential Manager. It is a generic credential
 * whose target joins the service and account with a colon, whose user name is the account, which
 * persists on the local machine, and whose blob holds the secret's UTF-8 bytes. It also writes a
 * credential directly with a non-UTF-8 blob and checks that the store reads it as undecodable.
 */
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <chrono>

#include "platform/credential_store.hpp"

namespace tessaryn::platform {
namespace {

// Copies each byte to one wide character, which only gives the right text for ASCII names.
std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::string unique_win_service() {
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return "com.tessaryn.wintest" + std::to_string(stamp);
}

TEST(CredentialManagerStore, StoresAGenericCredentialNamedByServiceAndAccount) {
  auto store = make_system_credential_store();
  const std::string service = unique_win_service();
  auto entry = store->open(service, "device.id");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->replace_secret("caf\xc3\xa9"));

  const std::wstring target = widen(service + ":device.id");
  PCREDENTIALW credential = nullptr;
  ASSERT_TRUE(CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential));
  EXPECT_EQ(std::wstring(credential->UserName), L"device.id");
  EXPECT_EQ(credential->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(credential->CredentialBlob),
                        credential->CredentialBlobSize),
            "caf\xc3\xa9");  // UTF-8 bytes, not UTF-16
  CredFree(credential);

  ASSERT_TRUE(entry->delete_entry());
  EXPECT_FALSE(CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential));
  // After delete, a direct read fails with ERROR_NOT_FOUND.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
}

TEST(CredentialManagerStore, ASecretThatIsNotUtf8IsUndecodable) {
  const std::string service = unique_win_service();
  std::wstring target = widen(service + ":device.id");
  std::wstring user = L"device.id";
  // What another program might leave: UTF-16 text.
  std::wstring text = L"abc";
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.UserName = user.data();
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // The blob is "abc" in UTF-16 (six bytes) plus one 0xff byte, seven in all. The UTF-16 bytes
  // alone would be valid UTF-8, with NULs between the letters, but 0xff never appears in UTF-8.
  credential.CredentialBlobSize = static_cast<DWORD>(text.size() * sizeof(wchar_t)) + 1;
  std::string blob(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
  blob.push_back('\xff');
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
  ASSERT_TRUE(CredWriteW(&credential, 0));

  auto store = make_system_credential_store();
  auto entry = store->open(service, "device.id");
  ASSERT_TRUE(entry);
  auto read = entry->read_secret();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CredentialErrorKind::undecodable);
  // The entry can still be deleted after a failed read, which also cleans up the credential.
  EXPECT_TRUE(entry->delete_entry());
}

}  // namespace
}  // namespace tessaryn::platform
