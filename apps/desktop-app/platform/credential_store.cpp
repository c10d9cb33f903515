#include "platform/credential_store.hpp"

#include <cstdint>

namespace tessaryn::platform {

std::string describe(const CredentialError& error) {
  std::string kind;
  switch (error.kind) {
    case CredentialErrorKind::not_found:
      kind = "not found";
      break;
    case CredentialErrorKind::access_denied:
      kind = "access denied";
      break;
    case CredentialErrorKind::undecodable:
      kind = "undecodable";
      break;
    case CredentialErrorKind::ambiguous:
      kind = "ambiguous";
      break;
    case CredentialErrorKind::too_long:
      kind = "too long";
      break;
    case CredentialErrorKind::invalid_argument:
      kind = "invalid argument";
      break;
    case CredentialErrorKind::other:
      kind = "platform failure";
      break;
  }
  if (error.detail.empty()) return kind;
  return kind + ": " + error.detail;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b0 = static_cast<std::uint8_t>(bytes[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t low = 0x80, high = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) low = 0xA0;   // overlong
      if (b0 == 0xED) high = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) low = 0x90;   // overlong
      if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < length) return false;
    const auto b1 = static_cast<std::uint8_t>(bytes[i + 1]);
    if (b1 < low || b1 > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto b = static_cast<std::uint8_t>(bytes[i + k]);
      if (b < 0x80 || b > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

CredentialResult<SecretString> CredentialEntry::read_secret() const { return store_->read(key_); }

CredentialResult<void> CredentialEntry::replace_secret(std::string_view secret) const {
  return store_->replace(key_, secret);
}

CredentialResult<void> CredentialEntry::delete_entry() const { return store_->remove(key_); }

CredentialResult<CredentialEntry> CredentialStore::open(std::string_view service,
                                                        std::string_view account) {
  CredentialKey key{std::string(service), std::string(account)};
  if (auto checked = check_key(key); !checked) return std::unexpected(checked.error());
  return CredentialEntry(*this, std::move(key));
}

CredentialResult<void> CredentialStore::check_key(const CredentialKey& key) {
  auto usable = [](std::string_view name) {
    return !name.empty() && name.find('\0') == std::string_view::npos && is_valid_utf8(name);
  };
  if (!usable(key.service) || !usable(key.account)) {
    return std::unexpected(CredentialError{CredentialErrorKind::invalid_argument,
                                           "credential names must be non-empty UTF-8 text"});
  }
  if (key.service.find(':') != std::string::npos) {
    return std::unexpected(CredentialError{CredentialErrorKind::invalid_argument,
                                           "a credential service name cannot contain ':'"});
  }
  return {};
}

}  // namespace tessaryn::platform
