#pragma once
// The signed envelope a policy arrives in (DSSE, version 1) and its verification against the
// trust anchors built into the program: a signature by a known key over the pre-authentication
// encoding of the payload, a payload naming that key among its intended signers, and a
// validity window that has not ended (with 300 s of grace). While signatures are not required,
// a reply that carries no signature by a known key is accepted as unsigned, with a warning
// each time: this program does not enforce the bundle itself.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "platform/known_folders.hpp"
#include "trust/policy_bundle.hpp"

namespace tessaryn {

inline constexpr std::string_view policy_payload_type = "application/vnd.tessaryn.policy-bundle+json;version=1";
inline constexpr std::size_t policy_payload_limit = 16'777'216;
inline constexpr std::size_t policy_signature_limit = 8;
inline constexpr std::string_view require_policy_signatures_variable = "TESSARYN_REQUIRE_POLICY_SIGNATURES";

struct EnvelopeSignature {
  std::string key_id;
  std::string sig;  // base64url, no padding
};

struct Envelope {
  std::string payload_type;
  std::string payload;  // base64url, no padding
  std::vector<EnvelopeSignature> signatures;
};
const JsonRecord<EnvelopeSignature>& json_record(std::type_identity<EnvelopeSignature>);
const JsonRecord<Envelope>& json_record(std::type_identity<Envelope>);

struct PolicyTrustAnchor {
  std::string key_id;
  std::string public_key;  // base64url, no padding: 32 bytes
  std::optional<std::string> not_after;
};
const JsonRecord<PolicyTrustAnchor>& json_record(std::type_identity<PolicyTrustAnchor>);

// The built-in anchors as JSON text: the control plane's policy-signing key.
std::string_view builtin_policy_trust_anchors();

struct PolicyVerificationError {
  enum class Kind { invalid_signature, unsigned_rejected, expired, malformed };
  Kind kind = Kind::malformed;
  std::string detail;  // of invalid_signature and malformed

  std::string sentence() const;
  friend bool operator==(const PolicyVerificationError&, const PolicyVerificationError&) = default;
};

struct PolicyVerificationInputs {
  std::string_view trust_anchors_json;  // unreadable text means no anchors
  bool signatures_required = false;
  SystemTime now;
};

// The reply body verified and read as a bundle (not yet checked by validate_policy_bundle).
std::expected<PolicyBundle, PolicyVerificationError> verify_policy_reply(std::string_view body,
                                                                        const PolicyVerificationInputs& inputs);

// "DSSEv1 {len(type)} {type} {len(payload)} {payload}".
std::string dsse_pre_authentication_encoding(std::string_view payload_type, std::string_view payload);

// TESSARYN_REQUIRE_POLICY_SIGNATURES is valid text that reads "true" in any letter case once
// white space is trimmed at both ends.
bool policy_signatures_required(const platform::EnvironmentLookup& environment);

}  // namespace tessaryn
