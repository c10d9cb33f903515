#include <windows.h>
#include <wincred.h>

#include "platform/credential_store.hpp"
#include "platform/wide_string_win.hpp"

namespace tessaryn::platform {
namespace {

CredentialError error_of(DWORD code, std::string_view what) {
  CredentialErrorKind kind = CredentialErrorKind::other;
  switch (code) {
    case ERROR_NOT_FOUND:
      kind = CredentialErrorKind::not_found;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_NO_SUCH_LOGON_SESSION:
      kind = CredentialErrorKind::access_denied;
      break;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FLAGS:
    case ERROR_BAD_USERNAME:
      kind = CredentialErrorKind::invalid_argument;
      break;
    default:
      break;
  }
  return CredentialError{kind, std::string(what) + ": " + system_text(code)};
}

std::wstring target_name(const CredentialKey& key) {
  return to_wide(key.service + ":" + key.account);
}

class CredentialManagerStore final : public CredentialStore {
 public:
  CredentialResult<SecretString> read(const CredentialKey& key) override {
    if (auto checked = check_key(key); !checked) return std::unexpected(checked.error());
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target_name(key).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      return std::unexpected(error_of(GetLastError(), "CredReadW failed"));
    }
    std::string text;
    if (credential->CredentialBlobSize > 0 && credential->CredentialBlob != nullptr) {
      text.reserve(credential->CredentialBlobSize);
      text.assign(reinterpret_cast<const char*>(credential->CredentialBlob),
                  credential->CredentialBlobSize);
      SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    }
    CredFree(credential);
    if (!is_valid_utf8(text)) {
      wipe(text);
      return std::unexpected(
          CredentialError{CredentialErrorKind::undecodable, "the stored credential is not UTF-8"});
    }
    return SecretString::adopt(std::move(text));
  }

  CredentialResult<void> replace(const CredentialKey& key, std::string_view secret) override {
    if (auto checked = check_key(key); !checked) return std::unexpected(checked.error());
    if (secret.size() > credential_secret_limit) {
      return std::unexpected(
          CredentialError{CredentialErrorKind::too_long, "the secret exceeds 2560 bytes"});
    }
    std::wstring target = target_name(key);
    std::wstring user = to_wide(key.account);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
    // Read only by CredWriteW, which takes a non-const pointer.
    credential.CredentialBlob =
        secret.empty() ? nullptr
                       : reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
    if (!CredWriteW(&credential, 0)) {
      return std::unexpected(error_of(GetLastError(), "CredWriteW failed"));
    }
    return {};
  }

  CredentialResult<void> remove(const CredentialKey& key) override {
    if (auto checked = check_key(key); !checked) return std::unexpected(checked.error());
    if (!CredDeleteW(target_name(key).c_str(), CRED_TYPE_GENERIC, 0)) {
      return std::unexpected(error_of(GetLastError(), "CredDeleteW failed"));
    }
    return {};
  }

 protected:
  CredentialResult<void> check_key(const CredentialKey& key) override {
    if (auto checked = CredentialStore::check_key(key); !checked) return checked;
    if (target_name(key).size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH ||
        to_wide(key.account).size() > CRED_MAX_USERNAME_LENGTH) {
      return std::unexpected(
          CredentialError{CredentialErrorKind::too_long, "the credential names are too long"});
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_system_credential_store() {
  return std::make_unique<CredentialManagerStore>();
}

std::string system_credential_store_location() { return "Windows Credential Manager"; }

}  // namespace tessaryn::platform
