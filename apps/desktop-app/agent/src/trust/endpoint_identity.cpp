/*
 * Creates and reads the device's lasting identity in the credential vault. It holds an immutable
 * device id, derived from the platform's machine GUID when one is readable and random otherwise,
 * and an Ed25519 private key stored as base64 PKCS#8. load_or_create_endpoint_identity takes both
 * under a process-wide mutex, creating each through vault.update so that a value another process
 * stored first is kept. Alongside are helpers the proofs share: counter text parsing, the
 * service-grant counter, random material, newline-joined signed messages and their timestamps, and
 * thin wrappers over hashing and constant-time comparison.
 */
#include "trust/endpoint_identity.hpp"

#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "base/constants.hpp"
#include "base/encoding.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "trust/credential_vault.hpp"
#include "platform/machine_guid.hpp"

namespace tessaryn {

namespace {

constexpr std::string_view log_target = "tessaryn_desktop_lib::endpoint_identity";

constexpr std::string_view identity_generation_failed =
    "The operating system could not generate the endpoint identity.";
constexpr std::string_view identity_corrupt = "The stored endpoint identity is corrupt.";
constexpr std::string_view material_generation_failed =
    "The operating system could not generate secure enrollment material.";
constexpr std::string_view counter_corrupt = "The endpoint proof counter is corrupt.";
constexpr std::string_view counter_exhausted = "The endpoint proof counter is exhausted.";

// The last run of characters between Unicode white space.
std::string_view last_token(std::string_view line) {
  std::string_view last;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const Utf8Step step = decode_utf8_at(line, pos);
    const bool space = step.valid && is_unicode_white_space(step.code_point);
    if (space && start != std::string_view::npos) {
      last = line.substr(start, pos - start);
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    // Advances at least one byte even if the decoder reports length 0, so the loop always ends.
    pos += std::max<std::size_t>(step.length, 1);
  }
  if (start != std::string_view::npos) last = line.substr(start);
  return last;
}

// A missing entry is derived and stored through update; any other read error fails. The stored
// value is then normalised. A parseable UUID is rewritten in its to_string form when the text
// differs, for example with surrounding white space. An unparseable one is replaced by a freshly
// derived id.
Result<std::string> stored_or_new_immutable_id(CredentialVault& vault,
                                               const IdentitySources& sources) {
  std::optional<std::string> stored;
  if (auto read = vault.read(VaultEntry::device_immutable_id)) {
    stored = std::string(read->expose());
  } else if (!read.error().is_missing()) {
    return fail(fmt_credential_store_error(read.error()));
  }
  if (!stored) {
    const std::string derived = derive_immutable_device_id(sources);
    auto created = vault.update(
        VaultEntry::device_immutable_id,
        [&](std::optional<std::string_view> current) -> Result<std::optional<SecretString>> {
          if (current) return std::nullopt;  // another process stored one meanwhile
          return SecretString(derived);
        });
    if (!created) return fail(std::move(created.error()));
    // An update that ends with no value at all is reported as the store being unavailable.
    if (!*created) return fail(fmt_credential_store_error(CredentialStoreError::unavailable()));
    stored = std::string((*created)->expose());
  }

  if (auto parsed = parse_uuid(trim(*stored))) {
    std::string id = parsed->to_string();
    if (id != *stored) {
      if (auto written = vault.write(VaultEntry::device_immutable_id, id); !written) {
        return fail(fmt_credential_store_error(written.error()));
      }
    }
    return id;
  }
  // On a machine with no readable GUID this replacement is a new random id.
  std::string id = derive_immutable_device_id(sources);
  if (auto written = vault.write(VaultEntry::device_immutable_id, id); !written) {
    return fail(fmt_credential_store_error(written.error()));
  }
  return id;
}

// A key is only created when the entry is missing. A stored but undecodable key is not replaced
// here and shows up later as identity_corrupt.
Result<SecretString> stored_or_new_private_key(CredentialVault& vault,
                                               const IdentitySources& sources) {
  auto read = vault.read(VaultEntry::device_private_key);
  if (read) return std::move(*read);
  if (!read.error().is_missing()) return fail(fmt_credential_store_error(read.error()));
  auto created = vault.update(
      VaultEntry::device_private_key,
      [&](std::optional<std::string_view> current) -> Result<std::optional<SecretString>> {
        if (current) return std::nullopt;
        SecretBytes seed(ed25519_seed_size);
        // An empty sources.random or a failed fill refuses to create a key and stores nothing.
        if (!sources.random || !sources.random(std::span(seed.data(), seed.size()))) {
          return fail(std::string(identity_generation_failed));
        }
        auto pair = ed25519_key_pair_from_seed(seed.expose());
        if (!pair) return fail(std::string(identity_generation_failed));
        const SecretBytes document = encode_ed25519_pkcs8(*pair);
        return SecretString::adopt(base64_encode(document.expose()));
      });
  if (!created) return fail(std::move(created.error()));
  if (!*created) return fail(fmt_credential_store_error(CredentialStoreError::unavailable()));
  return std::move(**created);
}

}  // namespace

IdentitySources system_identity_sources() {
  IdentitySources sources;
  sources.random = [](std::span<std::uint8_t> out) { return fill_random(out); };
  sources.machine_guid_report = [] { return platform::read_machine_guid_report(); };
  return sources;
}

Result<EndpointIdentity> load_or_create_endpoint_identity() {
  return load_or_create_endpoint_identity(process_credential_vault(), system_identity_sources());
}

Result<EndpointIdentity> load_or_create_endpoint_identity(CredentialVault& vault,
                                                          const IdentitySources& sources) {
  // The static mutex serialises callers within this process; update's check of the current value
  // covers other processes.
  static std::mutex serial;
  std::lock_guard lock(serial);

  auto id = stored_or_new_immutable_id(vault, sources);
  if (!id) return fail(std::move(id.error()));
  auto encoded = stored_or_new_private_key(vault, sources);
  if (!encoded) return fail(std::move(encoded.error()));

  auto decoded = base64_decode(encoded->expose());
  if (!decoded) return fail(std::string(identity_corrupt));
  SecretBytes document = SecretBytes::adopt(std::move(*decoded));
  auto pair = decode_ed25519_pkcs8(document.expose());
  if (!pair) return fail(std::string(identity_corrupt));

  EndpointIdentity identity;
  identity.immutable_device_id = std::move(*id);
  identity.private_key = std::move(document);
  identity.public_key_pem = ed25519_public_key_pem(pair->public_key);
  identity.public_key_thumbprint = ed25519_public_key_thumbprint(pair->public_key);
  return identity;
}

// Scans the report line by line, accepting LF or CRLF, and stops at the first line containing
// "MachineGuid". It takes that line's last token and accepts it only when it is 8 to 128 bytes
// long and has an ASCII letter or digit other than '0'. A token of only zeros and dashes gives
// nullopt, as does a report with no such line.
std::optional<std::string> machine_guid_token(std::string_view report) {
  const std::string text = utf8_lossy(report);
  std::string_view rest = text;
  while (true) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("MachineGuid") != std::string_view::npos) {
      const std::string_view token = last_token(line);
      if (token.size() < 8 || token.size() > 128) return std::nullopt;
      bool meaningful = false;
      for (char c : token) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        meaningful = meaningful || (alnum && c != '0');
      }
      if (!meaningful) return std::nullopt;
      return std::string(token);
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

// SHA-256 over the label, a newline and the token. The first 16 bytes become a version-8 UUID, so
// the same token always gives the same id.
std::string immutable_device_id_from_token(std::string_view token) {
  std::string input;
  input.reserve(constants::device_id_label.size() + 1 + token.size());
  input += constants::device_id_label;
  input.push_back('\n');
  input += token;
  const Sha256Digest digest = sha256(input);
  std::array<std::uint8_t, 16> head{};
  std::copy_n(digest.begin(), head.size(), head.begin());
  return uuid_v8(head).to_string();
}

std::string derive_immutable_device_id() {
  return derive_immutable_device_id(system_identity_sources());
}

// Falls back to a random v4 UUID when there is no report source, the report can't be read, or no
// usable token is found. The fallback differs on every call.
std::string derive_immutable_device_id(const IdentitySources& sources) {
  if (sources.machine_guid_report) {
    if (auto report = sources.machine_guid_report()) {
      if (auto token = machine_guid_token(*report)) {
        log_info(log_target, "Endpoint identity derived from this machine's platform identifier.");
        return immutable_device_id_from_token(*token);
      }
    }
  }
  log_warn(log_target,
           "No platform identifier was readable; this endpoint will use a random identity.");
  return uuid_v4_string();
}

// Accepts one optional leading '+' followed by ASCII digits only; empty text, "+", '-' or spaces
// give nullopt. Example: "18446744073709551615" parses, while "18446744073709551616" fails the
// overflow check at its last digit.
std::optional<std::uint64_t> parse_counter_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Decodes the PKCS#8 document on every call with no cache, signs with the seed, and returns
// base64. A bad document and a signing failure both read as identity_corrupt.
Result<std::string> sign_with_endpoint_key(std::span<const std::uint8_t> private_key,
                                           std::string_view message) {
  auto pair = decode_ed25519_pkcs8(private_key);
  if (!pair) return fail(std::string(identity_corrupt));
  auto signature = ed25519_sign(pair->seed.expose(), message);
  if (!signature) return fail(std::string(identity_corrupt));
  return base64_encode(std::span<const std::uint8_t>(*signature));
}

Result<std::string> next_service_grant_counter() {
  return next_service_grant_counter(process_credential_vault());
}

// Unlike the data-plane counter this one has no clock floor. It starts at 1 and grows by one,
// failing past proof_counter_ceiling or at UINT64_MAX instead of wrapping.
Result<std::string> next_service_grant_counter(CredentialVault& vault) {
  auto stored = vault.update(
      VaultEntry::device_service_grant_counter,
      [](std::optional<std::string_view> current) -> Result<std::optional<SecretString>> {
        std::uint64_t next = 1;
        if (current) {
          auto value = parse_counter_text(*current);
          if (!value) return fail(std::string(counter_corrupt));
          if (*value == std::numeric_limits<std::uint64_t>::max()) {
            return fail(std::string(counter_exhausted));
          }
          next = *value + 1;
        }
        if (next > proof_counter_ceiling) return fail(std::string(counter_exhausted));
        return SecretString(std::to_string(next));
      });
  if (!stored) return fail(std::move(stored.error()));
  // An update that yields no stored value is taken as corruption.
  if (!*stored) return fail(std::string(counter_corrupt));
  return std::string((*stored)->expose());
}

Result<std::string> generate_enrollment_material(std::size_t n) {
  return generate_enrollment_material(n, system_identity_sources());
}

// With no random source, or a failed fill, it fails rather than returning empty text.
Result<std::string> generate_enrollment_material(std::size_t n, const IdentitySources& sources) {
  SecretBytes bytes(n);
  if (!sources.random || !sources.random(std::span(bytes.data(), bytes.size()))) {
    return fail(std::string(material_generation_failed));
  }
  return base64url_encode(bytes.expose());
}

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes) { return sha256(bytes); }
Sha256Digest sha256_digest(std::string_view bytes) { return sha256(bytes); }

bool constant_time_equals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return constant_time_equal(a, b);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  return constant_time_equal(a, b);
}

// Joins with '\n' between lines only: {"a","b"} gives "a\nb", and an empty span gives an empty
// string.
std::string signed_message_text(std::span<const std::string_view> lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += lines[i];
  }
  return text;
}

std::string signed_message_timestamp(SystemTime time) { return format_rfc3339_millis(time); }

// nonce_size random bytes as base64url, through the same path and error as enrollment material.
Result<std::string> signed_message_nonce(const IdentitySources& sources) {
  return generate_enrollment_material(nonce_size, sources);
}

}  // namespace tessaryn
