/*
 * Verifies a policy reply before it is read as a bundle. The body is parsed, and an object with
 * payloadType, payload and signatures is treated as an envelope; anything else is a bare bundle.
 * For an envelope, the payload is decoded and the signatures are walked until one by a known
 * anchor verifies over the pre-authentication encoding. That signature also needs a signing block
 * naming its key and an issue time within the anchor's life. The first such signature decides: its
 * window is checked and the payload is read. Replies with no known-key signature go to
 * accept_unsigned, which refuses whenever signatures are required.
 */
#include "trust/policy_signature.hpp"

#include <utility>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"

namespace tessaryn {

namespace {

constexpr std::string_view log_target = "tessaryn_desktop_lib::services::policy_signature";

// A key of this repository's own, standing in until the control plane's policy-signing key is
// built in; its private half was never kept, so no policy carries a signature that verifies
// against it and every signed policy counts as unsigned.
constexpr std::string_view builtin_anchors =
    R"([{"keyId":"tessaryn-policy-2026-01","publicKey":"i4rNLAaKLXwJ6LXnKSqxdSPJpWvBsVoFsO1fKfHnI6k"}])";

// Detail for the invalid_signature refusal given when some signature by a known key failed and
// none passed.
constexpr std::string_view altered_or_retired = "the bundle was altered or signed by a retired key";

using Kind = PolicyVerificationError::Kind;

// The payload's "signing" member: the keys meant to sign it and its issue and expiry times;
// unknown members are skipped.
struct SigningInfo {
  std::vector<std::string> key_ids;
  std::string issued_at;
  std::string expires_at;
};

const JsonRecord<SigningInfo>& signing_info_record() {
  static const JsonRecord<SigningInfo> record{
      {field("keyIds", &SigningInfo::key_ids), field("issuedAt", &SigningInfo::issued_at),
       field("expiresAt", &SigningInfo::expires_at)},
      JsonRecordOptions{.unknown = UnknownMembers::skip, .array_form = ArrayForm::none}};
  return record;
}

// The detail is shown by sentence() only for invalid_signature and malformed.
std::unexpected<PolicyVerificationError> refuse(Kind kind, std::string_view detail = {}) {
  return std::unexpected(PolicyVerificationError{kind, std::string(detail)});
}

// A JSON value and whether its text gave some member twice (which the strict reader refuses
// and a record read must refuse too); none when the text is not JSON at all.
struct ParsedValue {
  nlohmann::json value;
  bool duplicate_members = false;
};

// The strict parse runs first, and only if it fails is the text reparsed keeping the last of
// duplicate members; e.g. {"a":1,"a":2} gives {"a":2} with duplicate_members true, while text that
// fails for another reason fails both and yields none.
std::optional<ParsedValue> parse_value(std::string_view text) {
  if (auto strict = parse_json_strict(text)) return ParsedValue{std::move(*strict), false};
  if (auto lenient = parse_json_strict(text, JsonLimits{.duplicates = DuplicateMembers::keep_last})) {
    return ParsedValue{std::move(*lenient), true};
  }
  return std::nullopt;
}

// Duplicates are refused before deserialization, so a bundle never silently takes the last of two
// values.
std::expected<PolicyBundle, PolicyVerificationError> read_bundle(const ParsedValue& parsed) {
  if (parsed.duplicate_members) return refuse(Kind::malformed, "not a policy bundle");
  auto bundle = deserialize_policy_bundle(parsed.value);
  if (!bundle) return refuse(Kind::malformed, "not a policy bundle");
  return std::move(*bundle);
}

// The requirement is checked before reading, so a device that requires signatures refuses even a
// well-formed unsigned bundle; the warning is logged on every acceptance, and only when the bundle
// reads.
std::expected<PolicyBundle, PolicyVerificationError> accept_unsigned(const ParsedValue& parsed, bool required) {
  if (required) return refuse(Kind::unsigned_rejected);
  auto bundle = read_bundle(parsed);
  if (bundle) {
    log_warn(log_target,
             "Accepted a policy bundle that carries no signature by a built-in trust anchor; signed policy is not "
             "required on this device.");
  }
  return bundle;
}

// Unreadable anchor text gives an empty list, so every signature is skipped as unknown and the
// reply falls through to the unsigned path.
std::vector<PolicyTrustAnchor> read_anchors(std::string_view text) {
  auto anchors = parse_json_as<std::vector<PolicyTrustAnchor>>(text);
  if (!anchors) return {};
  return std::move(*anchors);
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

// Whether the window of the signing information still holds at `now`: none when it has no
// readable end.
std::optional<bool> window_open(const SigningInfo& signing, SystemTime now) {
  // An expiry that is not RFC 3339 yields none, which the caller refuses as having no validity
  // window.
  auto expires = parse_rfc3339_instant(signing.expires_at);
  if (!expires) return std::nullopt;
  // Years end at 9999, so the grace never overflows the seconds.
  const UtcInstant limit{expires->seconds + 300, expires->nanoseconds};
  // The window stays open through expiry plus 300 s: with an expiry of 12:00:00, 12:05:00 is still
  // open and anything later is closed.
  return !(to_utc_instant(now) > limit);
}

}  // namespace

const JsonRecord<EnvelopeSignature>& json_record(std::type_identity<EnvelopeSignature>) {
  static const JsonRecord<EnvelopeSignature> record{
      {field("keyId", &EnvelopeSignature::key_id), field("sig", &EnvelopeSignature::sig)},
      JsonRecordOptions{.unknown = UnknownMembers::skip, .array_form = ArrayForm::none}};
  return record;
}

const JsonRecord<Envelope>& json_record(std::type_identity<Envelope>) {
  static const JsonRecord<Envelope> record{
      {field("payloadType", &Envelope::payload_type), field("payload", &Envelope::payload),
       field("signatures", &Envelope::signatures)},
      JsonRecordOptions{.unknown = UnknownMembers::skip, .array_form = ArrayForm::none}};
  return record;
}

// Only notAfter is defaulted, so an anchor that lacks it has no end to the issue times it accepts.
const JsonRecord<PolicyTrustAnchor>& json_record(std::type_identity<PolicyTrustAnchor>) {
  static const JsonRecord<PolicyTrustAnchor> record{
      {field("keyId", &PolicyTrustAnchor::key_id), field("publicKey", &PolicyTrustAnchor::public_key),
       field("notAfter", &PolicyTrustAnchor::not_after, defaulted())},
      JsonRecordOptions{.unknown = UnknownMembers::skip, .array_form = ArrayForm::none}};
  return record;
}

std::string_view builtin_policy_trust_anchors() { return builtin_anchors; }

// Malformed, and any value outside the four cases, breaks out to the final malformed sentence.
std::string PolicyVerificationError::sentence() const {
  switch (kind) {
    case Kind::invalid_signature:
      return "The policy bundle signature is invalid (invalid-signature): " + detail;
    case Kind::unsigned_rejected:
      return "Signed policy is required, and the service returned an unsigned bundle (unsigned-rejected).";
    case Kind::expired:
      return "The policy bundle signature has expired (expired).";
    case Kind::malformed:
      break;
  }
  return "The policy bundle is malformed (invalid): " + detail;
}

// Lengths are byte counts in decimal: type "t" and payload "{}" give "DSSEv1 1 t 2 {}". Callers
// pass the decoded payload, so the signature covers the bytes, not their base64url form.
std::string dsse_pre_authentication_encoding(std::string_view payload_type, std::string_view payload) {
  std::string out = "DSSEv1 ";
  out += std::to_string(payload_type.size());
  out += ' ';
  out += payload_type;
  out += ' ';
  out += std::to_string(payload.size());
  out += ' ';
  out += payload;
  return out;
}

// A missing lookup, an unset variable or text that is not valid UTF-8 all mean not required; "
// TRUE " counts as required, while "1" or "yes" do not.
bool policy_signatures_required(const platform::EnvironmentLookup& environment) {
  if (!environment) return false;
  const std::optional<std::string> value = environment(require_policy_signatures_variable);
  if (!value || !is_valid_utf8(*value)) return false;
  return ascii_iequals(trim(*value), "true");
}

std::expected<PolicyBundle, PolicyVerificationError> verify_policy_reply(std::string_view body,
                                                                        const PolicyVerificationInputs& inputs) {
  const std::vector<PolicyTrustAnchor> anchors = read_anchors(inputs.trust_anchors_json);

  const std::optional<ParsedValue> reply = parse_value(body);
  if (!reply) return refuse(Kind::malformed, "not JSON");
  const nlohmann::json& value = reply->value;
  // An object missing any one of the three members, or any non-object, is treated as a bare
  // unsigned bundle.
  const bool enveloped =
      value.is_object() && value.contains("payloadType") && value.contains("payload") && value.contains("signatures");
  if (!enveloped) return accept_unsigned(*reply, inputs.signatures_required);

  auto envelope = read_json_as<Envelope>(value);
  // Duplicate members are checked only after the envelope test, so a bare bundle with duplicates
  // is refused later, in read_bundle.
  if (!envelope || reply->duplicate_members) return refuse(Kind::malformed, "not a policy envelope");
  if (envelope->payload_type != policy_payload_type) return refuse(Kind::malformed, "unsupported payload type");
  // The payload must hold 1 to policy_payload_limit characters and there may be at most
  // policy_signature_limit signatures; zero signatures passes here and ends on the unsigned path.
  if (envelope->payload.empty() || envelope->payload.size() > policy_payload_limit ||
      envelope->signatures.size() > policy_signature_limit) {
    return refuse(Kind::malformed, "empty or oversized envelope");
  }
  auto decoded = base64url_decode(envelope->payload);
  if (!decoded) return refuse(Kind::malformed, "payload is not base64url");
  const std::string_view payload_bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  const std::optional<ParsedValue> payload = parse_value(payload_bytes);
  if (!payload) return refuse(Kind::malformed, "payload is not JSON");

  // A missing or unreadable signing block leaves signing empty, and every signature that verifies
  // then counts as a failure.
  std::optional<SigningInfo> signing;
  if (payload->value.is_object()) {
    if (auto it = payload->value.find("signing"); it != payload->value.end()) {
      if (auto read = read_json_record(*it, signing_info_record())) signing = std::move(*read);
    }
  }

  // Built once over the decoded payload bytes and reused for each signature.
  const std::string encoding = dsse_pre_authentication_encoding(envelope->payload_type, payload_bytes);
  bool failure_marked = false;
  // Signatures by unknown keys are skipped silently. A known-key signature that fails decoding,
  // verification, the signing block or the anchor's dates marks a failure, and the loop tries the
  // next one. The first signature to pass ends the loop, so later ones are never examined.
  for (const EnvelopeSignature& signature : envelope->signatures) {
    const PolicyTrustAnchor* anchor = nullptr;
    for (const auto& candidate : anchors) {
      if (candidate.key_id == signature.key_id) {
        anchor = &candidate;
        break;
      }
    }
    if (anchor == nullptr) continue;
    auto public_key = base64url_decode(anchor->public_key);
    auto sig = base64url_decode(signature.sig);
    if (!public_key || !sig) {
      failure_marked = true;
      continue;
    }
    if (!ed25519_verify(*public_key, encoding, *sig) || !signing) {
      failure_marked = true;
      continue;
    }
    auto issued = parse_rfc3339_instant(signing->issued_at);
    bool key_checks = issued.has_value() && contains(signing->key_ids, anchor->key_id);
    if (key_checks && anchor->not_after) {
      auto not_after = parse_rfc3339_instant(*anchor->not_after);
      // An issue time after the anchor's notAfter fails the key check, while an equal time still
      // passes.
      key_checks = not_after.has_value() && !(*issued > *not_after);
    }
    if (!key_checks) {
      failure_marked = true;
      continue;
    }
    const std::optional<bool> open = window_open(*signing, inputs.now);
    // Window errors are final: once a signature passes every key check, no other signature is
    // tried.
    if (!open) return refuse(Kind::invalid_signature, "no validity window");
    if (!*open) return refuse(Kind::expired);
    return read_bundle(*payload);
  }
  // A failed known-key signature outranks the unsigned path, so an altered payload is never
  // accepted as unsigned, even when signatures are not required.
  if (failure_marked) return refuse(Kind::invalid_signature, altered_or_retired);
  // When no known key signed, the decoded payload rather than the envelope is what gets read as
  // the bundle, if allowed.
  return accept_unsigned(*payload, inputs.signatures_required);
}

}  // namespace tessaryn
