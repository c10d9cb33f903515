#pragma once
// Proofs of the device for requests to the organisation's data plane: six headers naming the
// device, the service's grant, a time stamp, a counter and a nonce, with an Ed25519 signature
// of the device key over a canonical description of the request. Made in process for the
// agent's own requests, or by the loopback proof signer (trust/proof_signer.hpp) for processes
// that hold no key; both go through sign_proof_request, so a proof looks the same whoever
// asked for it.
//
// The counter is one vault entry for every service and every process of the device. It is
// stepped by one locked read-change-write of the freshly stored vault, and only while the
// vault still names the device the proof is for: a long-lived process whose device was signed
// out meanwhile signs nothing and writes nothing back.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/async_clock.hpp"
#include "base/crypto.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"

namespace tessaryn {

class CredentialVault;

// The services' wire names.
inline constexpr std::string_view desktop_agent_service = "DESKTOP_AGENT";
inline constexpr std::string_view mcp_agent_service = "MCP_AGENT";
inline constexpr std::string_view ai_gateway_service = "AI_GATEWAY";

inline constexpr std::size_t proof_path_limit = 4096;
inline constexpr std::size_t proof_nonce_bytes = 24;
inline constexpr std::uint64_t data_plane_counter_limit = 1'000'000'000'000'000'000ULL;  // 10^18, refused

// What a proof is made with.
struct ServiceGrantIdentity {
  std::string service;
  std::string device_id;
  std::string grant_id;
  SecretBytes private_key;  // the PKCS#8 document of the device key
  Ed25519KeyPair key_pair;  // read from it, its public key checked against its seed

  ServiceGrantIdentity clone() const;
};

// One request to sign. `token` is the signer's business only.
struct SignRequest {
  std::uint8_t schema_version = 0;
  SecretString token;
  std::string method;
  std::string path;
  std::string body_hash;
};
const JsonRecord<SignRequest>& json_record(std::type_identity<SignRequest>);

// The six proof headers, ordered by name.
using ProofHeaders = std::map<std::string, std::string>;

// Where proofs take time, randomness and the vault from; tests replace them.
struct ProofSources {
  CredentialVault* vault = nullptr;  // the process's vault when null
  AsyncClock* clock = &real_async_clock();
  // Fills the bytes from the operating system's random source when empty.
  std::function<Status(std::span<std::uint8_t>)> random;

  CredentialVault& vault_or_process() const;
};

// The service's grant identity: its grant-id entry and the device key, read and proven usable.
Result<ServiceGrantIdentity> load_service_grant_identity(std::string_view device_id, std::string_view service,
                                                         const ProofSources& sources = {});

// Wipes the device key this process keeps from its last proof. Called when the identity is
// dropped: sign-out, self-revoke and removal of the configuration, and the end of a signer.
void forget_device_key();
// Whether this process keeps a device key from an earlier proof.
bool device_key_held();

// base64url without padding of `n` fresh random bytes; the bytes are wiped.
Result<SecretString> generate_proof_material(std::size_t n, const ProofSources& sources = {});

// The request target a proof signs: the path normalised on a placeholder origin and the query's
// pairs sorted and encoded again; "The endpoint proof path is invalid." otherwise.
Result<std::string> canonical_proof_target(std::string_view path);

// The next data-plane counter, stored before it is returned: the larger of stored + 1 and the
// clock in Unix milliseconds. Stepped only while the vault's device id is `device_id`.
Result<std::uint64_t> next_data_plane_counter(std::string_view device_id, SystemTime now,
                                              const ProofSources& sources = {});

// The common core of both ways: checks the request (not its token), takes the counter and
// signs.
Result<ProofHeaders> sign_proof_request(const ServiceGrantIdentity& identity, const SignRequest& request,
                                        const ProofSources& sources = {});

// In process: the device id from the vault, the identity of `service`, then sign_proof_request.
Result<ProofHeaders> sign_data_plane_request(std::string_view service, std::string_view method,
                                             std::string_view path, std::string_view body_hash,
                                             const ProofSources& sources = {});

// The ten lines a proof signs, for verifiers (the fake data plane and tests).
std::string data_plane_proof_message(std::string_view service, std::string_view device_id,
                                     std::string_view grant_id, std::string_view method,
                                     std::string_view canonical_target, std::string_view body_hash,
                                     std::string_view timestamp, std::string_view counter, std::string_view nonce);

// The signer's reply: {"schemaVersion":1,"headers":{...}}, compact.
std::string encode_sign_response(const ProofHeaders& headers);

}  // namespace tessaryn
