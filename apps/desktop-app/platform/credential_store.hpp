#pragma once
// Secret text kept by the operating system, one entry per (service name, account name).
//
// Windows: a Credential Manager generic credential whose target name is "{service}:{account}"
// (a service name holds no ':', so the pair is never ambiguous) and whose user name is the
// account; the secret is its UTF-8 bytes; persistence is local to the machine.
// Linux: one 0600 file per entry in a 0700 folder (by default
// $XDG_DATA_HOME/com.tessaryn.desktop/credentials), named by the hex of both names, written
// through a temporary file and a rename.
//
// Both keep a secret to Credential Manager's own limit of 2560 bytes, so that a value too long
// for Windows fails on Linux as well.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace tessaryn::platform {

enum class CredentialErrorKind {
  not_found,         // no such entry
  access_denied,     // no storage access, or an entry others can read
  undecodable,       // the stored secret is not UTF-8 text
  ambiguous,         // several entries match
  too_long,          // a name or the secret exceeds the store's limits
  invalid_argument,  // a name the store cannot use
  other,             // any other platform failure
};

struct CredentialError {
  CredentialErrorKind kind = CredentialErrorKind::other;
  std::string detail;  // the system's description, for logs; never holds a secret
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

inline constexpr std::size_t credential_secret_limit = 2560;

// A short name of the kind followed by the detail, for logs.
std::string describe(const CredentialError& error);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

struct CredentialKey {
  std::string service;
  std::string account;
  friend bool operator==(const CredentialKey&, const CredentialKey&) = default;
  friend auto operator<=>(const CredentialKey&, const CredentialKey&) = default;
};

class CredentialStore;

// An opened entry; it may or may not hold a secret yet.
class CredentialEntry {
 public:
  const CredentialKey& key() const { return key_; }
  CredentialResult<SecretString> read_secret() const;
  CredentialResult<void> replace_secret(std::string_view secret) const;
  CredentialResult<void> delete_entry() const;

 private:
  friend class CredentialStore;
  CredentialEntry(CredentialStore& store, CredentialKey key)
      : store_(&store), key_(std::move(key)) {}
  CredentialStore* store_;
  CredentialKey key_;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Checks that the pair can name an entry of this store; touches nothing.
  CredentialResult<CredentialEntry> open(std::string_view service, std::string_view account);

  virtual CredentialResult<SecretString> read(const CredentialKey& key) = 0;
  virtual CredentialResult<void> replace(const CredentialKey& key, std::string_view secret) = 0;
  // Deleting an entry that does not exist is not_found.
  virtual CredentialResult<void> remove(const CredentialKey& key) = 0;

 protected:
  // Names must be non-empty UTF-8 without NUL; a service name holds no ':'.
  virtual CredentialResult<void> check_key(const CredentialKey& key);
};

// Credential Manager on Windows; on Linux the file store under the default folder.
std::unique_ptr<CredentialStore> make_system_credential_store();

// Where the system store keeps its entries, as a sentence names it to the user.
std::string system_credential_store_location();

#if !defined(_WIN32)
// $XDG_DATA_HOME/com.tessaryn.desktop/credentials (or under ~/.local/share); none without either.
std::optional<std::filesystem::path> default_credential_folder();

// The file store kept in the given folder (created 0700 on the first write).
std::unique_ptr<CredentialStore> make_file_credential_store(std::filesystem::path folder);
#endif

}  // namespace tessaryn::platform
