#pragma once
// The device's identity: an immutable identifier derived from the machine's MachineGuid (a
// random one when the machine does not tell), and an Ed25519 key pair, both created on first
// use and kept in the vault. Also the frame every signed device message shares and its small
// primitives: the grant-proof counter, random nonces and enrolment material, SHA-256 and a
// constant-time comparison.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"

namespace tessaryn {

class CredentialVault;

struct EndpointIdentity {
  std::string immutable_device_id;   // lower-case hyphenated UUID
  SecretBytes private_key;           // the 83-byte PKCS#8 document
  std::string public_key_pem;        // "-----BEGIN PUBLIC KEY-----\n" ... three lines
  std::string public_key_thumbprint; // SHA-256 of the SubjectPublicKeyInfo, lower-case hex
};

// Context tags: the first line of each kind of signed message.
inline constexpr std::string_view service_grant_context = "tessaryn-service-grant-v1";
inline constexpr std::string_view device_operation_context = "tessaryn-device-operation-v1";
inline constexpr std::string_view heartbeat_context = "tessaryn-heartbeat-v1";
inline constexpr std::string_view data_plane_context = "tessaryn-data-plane-v1";

inline constexpr std::size_t nonce_size = 24;
inline constexpr std::uint64_t proof_counter_ceiling = 9'999'999'999'999'999'999ULL;

// What the identity takes from outside; tests replace both.
struct IdentitySources {
  // Fills the bytes from the operating system's random source.
  std::function<Status(std::span<std::uint8_t>)> random;
  // The registry tool's report of the MachineGuid (platform/machine_guid.hpp).
  std::function<Result<std::string>()> machine_guid_report;
};
IdentitySources system_identity_sources();

// The identity kept in the vault, made on first use. Calls in this process are serialised, and
// the identifier and the key are each created in one locked step of the vault, so a vault
// never gets two key pairs.
Result<EndpointIdentity> load_or_create_endpoint_identity();
Result<EndpointIdentity> load_or_create_endpoint_identity(CredentialVault& vault,
                                                          const IdentitySources& sources);

// The derived identifier of this machine, or a random one (with a warning) when its
// MachineGuid cannot be read. Never fails.
std::string derive_immutable_device_id();
std::string derive_immutable_device_id(const IdentitySources& sources);
// The usable MachineGuid token of a registry report, or none.
std::optional<std::string> machine_guid_token(std::string_view report);
// The version-8 UUID of the label, a line feed and the token.
std::string immutable_device_id_from_token(std::string_view token);

// The standard base64 of the Ed25519 signature of the message with the PKCS#8 key.
Result<std::string> sign_with_endpoint_key(std::span<const std::uint8_t> private_key,
                                           std::string_view message);

// A stored counter: an unsigned 64-bit decimal number with an optional leading "+" (leading
// zeros are fine); none for any other text.
std::optional<std::uint64_t> parse_counter_text(std::string_view text);

// The next grant-proof counter, already stored, in decimal.
Result<std::string> next_service_grant_counter();
Result<std::string> next_service_grant_counter(CredentialVault& vault);

// base64url (no padding) of n random bytes.
Result<std::string> generate_enrollment_material(std::size_t n);
Result<std::string> generate_enrollment_material(std::size_t n, const IdentitySources& sources);

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes);
Sha256Digest sha256_digest(std::string_view bytes);

// Different lengths are false at once; otherwise every byte pair is compared.
bool constant_time_equals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool constant_time_equals(std::string_view a, std::string_view b);

// ---- the frame of signed device messages ----

// The lines joined by line feeds, without one after the last; the first line is the context.
std::string signed_message_text(std::span<const std::string_view> lines);
inline std::string signed_message_text(std::initializer_list<std::string_view> lines) {
  return signed_message_text(std::span<const std::string_view>(lines.begin(), lines.size()));
}
// UTC, three fraction digits and "Z", e.g. 2026-03-01T08:15:30.250Z.
std::string signed_message_timestamp(SystemTime time);
// A fresh nonce: 24 random bytes as base64url without padding (32 characters).
Result<std::string> signed_message_nonce(const IdentitySources& sources);

}  // namespace tessaryn
