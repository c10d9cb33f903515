// The policy reply's verification: bare and enveloped bundles, the anchors, the validity
// window and the switch that makes signatures required.
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "trust/policy_signature.hpp"
#include "testing/fake_control_plane/device_trust_routes.hpp"

using namespace tessaryn;
namespace tt = tessaryn::testing;
using nlohmann::json;

namespace {

// Feeds verify_policy_reply fixed bodies and compares one rendered string per case: either the
// error sentence, or "accepted" plus the bundle version. Envelopes are built by signing a payload
// with the test key under the test key ID, then edited as JSON to produce each malformed or
// tampered form. They are checked against the test anchor set unless a case passes other anchors.
// Verification time is pinned to the constant now, so the validity-window cases are exact to the
// second. Further tests cover an anchor's end bound, the pre-authentication encoding, the
// environment switch and the built-in anchor's shape.
constexpr std::string_view org = "org_example_1";
// 2026-01-31T09:05:01Z
const SystemTime now = SystemTime(std::chrono::seconds(1769850301));

// Adds a signing member with key IDs, issue time and expiry. The defaults name the test key and an
// issue time 301 s before now, so most cases vary only the expiry.
json payload_with_signing(std::string expires_at, std::vector<std::string> key_ids = {std::string(tt::test_policy_key_id)},
                          std::string issued_at = "2026-01-31T09:00:00Z") {
  json payload = tt::minimal_policy_bundle(org);
  payload["signing"] = {{"keyIds", key_ids}, {"issuedAt", issued_at}, {"expiresAt", expires_at}};
  return payload;
}

std::string signed_by_test_key(const json& payload) {
  // Static, so the key pair is built once and shared by every call.
  static const Ed25519KeyPair key = tt::test_policy_key();
  return tt::sign_policy_envelope(payload.dump(), {{std::string(tt::test_policy_key_id), &key}});
}

// required and anchors default to the lenient path with the test anchor, so most cases vary only
// the body.
std::string outcome(std::string_view body, bool required = false, std::string anchors = tt::test_policy_anchor_json()) {
  auto verified = verify_policy_reply(body, PolicyVerificationInputs{anchors, required, now});
  if (!verified) return verified.error().sentence();
  return "accepted " + verified->bundle_version;
}

const std::string altered =
    "The policy bundle signature is invalid (invalid-signature): the bundle was altered or signed by a retired key";
const std::string expired = "The policy bundle signature has expired (expired).";
const std::string unsigned_rejected =
    "Signed policy is required, and the service returned an unsigned bundle (unsigned-rejected).";
std::string malformed(std::string_view detail) { return "The policy bundle is malformed (invalid): " + std::string(detail); }

}  // namespace

TEST(PolicyVerification, EnvelopesAndBareBundles) {
  const Ed25519KeyPair stranger = *ed25519_generate();
  const json good_payload = payload_with_signing("2026-02-07T09:00:00Z");
  const std::string good = signed_by_test_key(good_payload);
  json tampered = json::parse(good);
  {
    std::string text = tampered["payload"];
    // Flips the lowest bit of the middle decoded payload byte and re-encodes it, so the envelope
    // stays well formed and only the signature check can notice.
    auto bytes = *base64url_decode(text);
    bytes[bytes.size() / 2] ^= 0x01;
    tampered["payload"] = base64url_encode(bytes);
  }
  json nine = json::parse(good);
  // Eight copies plus the original give nine signatures, which is rejected as an oversized
  // envelope.
  for (int i = 0; i < 8; ++i) nine["signatures"].push_back(nine["signatures"][0]);
  json padded = json::parse(good);
  padded["payload"] = std::string(padded["payload"]) + "=";
  json empty_signatures = json::parse(good);
  empty_signatures["signatures"] = json::array();
  json case_type = json::parse(good);
  // Only the case of the type's suffix differs, and the payload type is compared exactly.
  case_type["payloadType"] = "application/vnd.tessaryn.policy-bundle+JSON;version=1";
  json unknown_then_good = json::parse(good);
  // An unknown key ID with a junk sig is placed first. It is skipped, and the good signature after
  // it still verifies.
  unknown_then_good["signatures"].insert(unknown_then_good["signatures"].begin(), json{{"keyId", "someone-else"}, {"sig", "AAAA"}});
  // The envelope uses our key ID but is signed by a fresh key. Alone it reads as altered. Placed
  // before the good signature, it does not stop acceptance, so each signature under a known ID is
  // tried until one verifies.
  json stranger_with_our_id = json::parse(tt::sign_policy_envelope(good_payload.dump(), {{std::string(tt::test_policy_key_id), &stranger}}));
  json stranger_then_good = json::parse(good);
  stranger_then_good["signatures"].insert(stranger_then_good["signatures"].begin(), stranger_with_our_id["signatures"][0]);

  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  };
  // The grace is 300 s: an expiry 299 or 300 s before now passes, 301 s fails, and an expiry
  // written with a +01:00 offset that equals the 301 s instant also fails, so offsets are applied
  // before comparing. Unsigned forms (bare, empty signatures, only unknown key IDs) pass when not
  // required. A known key that fails, a missing signing member, a list not naming the key, or an
  // unreadable issuedAt all read as altered.
  const Case cases[] = {
      {"signed", good, "accepted 42"},
      {"bare bundle", tt::minimal_policy_bundle(org).dump(), "accepted 42"},
      {"empty signatures: unsigned", empty_signatures.dump(), "accepted 42"},
      {"only unknown key ids: unsigned", tt::sign_policy_envelope(good_payload.dump(), {{"someone-else", &stranger}}),
       "accepted 42"},
      {"an unknown key is skipped", unknown_then_good.dump(), "accepted 42"},
      {"a failing signature, then a good one", stranger_then_good.dump(), "accepted 42"},
      {"signed by another key under our id", stranger_with_our_id.dump(), altered},
      {"one byte flipped", tampered.dump(), altered},
      {"no signing member", signed_by_test_key(tt::minimal_policy_bundle(org)), altered},
      {"key not named", signed_by_test_key(payload_with_signing("2026-02-07T09:00:00Z", {"another-key"})), altered},
      {"issuedAt unreadable", signed_by_test_key(payload_with_signing("2026-02-07T09:00:00Z", {std::string(tt::test_policy_key_id)}, "soon")), altered},
      {"no validity window", signed_by_test_key(payload_with_signing("never")),
       "The policy bundle signature is invalid (invalid-signature): no validity window"},
      {"expired 299 s ago", signed_by_test_key(payload_with_signing("2026-01-31T09:00:02Z")), "accepted 42"},
      {"expired 300 s ago", signed_by_test_key(payload_with_signing("2026-01-31T09:00:01Z")), "accepted 42"},
      {"expired 301 s ago", signed_by_test_key(payload_with_signing("2026-01-31T09:00:00Z")), expired},
      {"expired by the offset", signed_by_test_key(payload_with_signing("2026-01-31T10:00:00+01:00")), expired},
      {"end of the calendar", signed_by_test_key(payload_with_signing("9999-12-31T23:59:59Z")), "accepted 42"},
      {"payload type case", case_type.dump(), malformed("unsupported payload type")},
      {"padding", padded.dump(), malformed("payload is not base64url")},
      {"nine signatures", nine.dump(), malformed("empty or oversized envelope")},
      {"empty payload", R"({"payloadType":"application/vnd.tessaryn.policy-bundle+json;version=1","payload":"","signatures":[]})",
       malformed("empty or oversized envelope")},
      {"payload not JSON", tt::sign_policy_envelope("not json", {}), malformed("payload is not JSON")},
      {"signatures not an array", R"({"payloadType":"x","payload":"e30","signatures":{}})", malformed("not a policy envelope")},
      {"a signature without sig", R"({"payloadType":"x","payload":"e30","signatures":[{"keyId":"k"}]})",
       malformed("not a policy envelope")},
      {"a member twice", R"({"payloadType":"x","payloadType":"y","payload":"e30","signatures":[]})",
       malformed("not a policy envelope")},
      {"not JSON", "<html>", malformed("not JSON")},
      {"bare, not a bundle", R"({"hello":"world"})", malformed("not a policy bundle")},
      {"unsigned payload, not a bundle", tt::sign_policy_envelope("{}", {}), malformed("not a policy bundle")},
      {"signed payload, not a bundle",
       signed_by_test_key(json{{"signing", payload_with_signing("2026-02-07T09:00:00Z")["signing"]}}),
       malformed("not a policy bundle")},
  };
  // The label is streamed on failure, so a broken case names itself.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.body), c.expected) << c.what;

  // Without the test anchor, the good envelope is merely unsigned.
  EXPECT_EQ(outcome(good, false, std::string(builtin_policy_trust_anchors())), "accepted 42");
  // The built-in anchors do not know the test key, so the good envelope counts as unsigned. It is
  // accepted when not required and refused when required. Anchor text that is not JSON also leaves
  // it accepted as unsigned.
  EXPECT_EQ(outcome(good, true, std::string(builtin_policy_trust_anchors())), unsigned_rejected);
  EXPECT_EQ(outcome(good, false, "not anchors"), "accepted 42");
}

TEST(PolicyVerification, RequiredSignaturesRefuseEveryUnsignedForm) {
  const Ed25519KeyPair stranger = *ed25519_generate();
  const json payload = payload_with_signing("2026-02-07T09:00:00Z");
  // Every unsigned form (bare, an empty signature list, only an unknown key ID) is refused when
  // signatures are required, while the envelope signed by the test key passes.
  EXPECT_EQ(outcome(tt::minimal_policy_bundle(org).dump(), true), unsigned_rejected);
  EXPECT_EQ(outcome(tt::sign_policy_envelope(payload.dump(), {}), true), unsigned_rejected);
  EXPECT_EQ(outcome(tt::sign_policy_envelope(payload.dump(), {{"someone-else", &stranger}}), true), unsigned_rejected);
  EXPECT_EQ(outcome(signed_by_test_key(payload), true), "accepted 42");
}

TEST(PolicyVerification, AnAnchorsEndBoundsTheIssueTime) {
  json anchors = json::parse(tt::test_policy_anchor_json());
  // A notAfter one second before issuedAt reads as altered. At exactly issuedAt it passes,
  // although both lie before now, so the bound is inclusive and compared with the issue time, not
  // the current time.
  anchors[0]["notAfter"] = "2026-01-31T08:59:59Z";
  const std::string body = signed_by_test_key(payload_with_signing("2026-02-07T09:00:00Z"));
  EXPECT_EQ(outcome(body, false, anchors.dump()), altered);
  anchors[0]["notAfter"] = "2026-01-31T09:00:00Z";
  EXPECT_EQ(outcome(body, false, anchors.dump()), "accepted 42");
}

TEST(PolicyVerification, PreAuthenticationEncoding) {
  // The encoding is DSSEv1, the type's byte length, the type, the payload's byte length and the
  // payload, joined by single spaces: t/x is 3 bytes and {"a":1} is 7.
  EXPECT_EQ(dsse_pre_authentication_encoding("t/x", "{\"a\":1}"), "DSSEv1 3 t/x 7 {\"a\":1}");
  // Empty fields keep their separators, which leaves two adjacent spaces.
  EXPECT_EQ(dsse_pre_authentication_encoding("", ""), "DSSEv1 0  0 ");
}

TEST(PolicyVerification, TheRequirementSwitchReadsTrueInAnyCaseAfterTrimming) {
  struct Case {
    std::optional<std::string> value;
    bool required;
  };
  // Only true, in any case and after trimming, counts. A leading 0xFF byte fails, while a leading
  // UTF-8 non-breaking space is trimmed like ASCII whitespace.
  const Case cases[] = {{std::nullopt, false}, {"true", true},   {"  TRUE ", true}, {"\tTrUe\n", true},
                        {"1", false},          {"yes", false},   {"", false},       {"truee", false},
                        {"\xff" "true", false}, {"\xc2\xa0true", true}};
  for (const Case& c : cases) {
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      // Also checks that the switch reads exactly this variable name.
      EXPECT_EQ(name, "TESSARYN_REQUIRE_POLICY_SIGNATURES");
      return c.value;
    };
    EXPECT_EQ(policy_signatures_required(lookup), c.required) << c.value.value_or("(unset)");
  }
}

TEST(PolicyVerification, TheBuiltInAnchorIsOneKeyWithoutAnEnd) {
  auto anchors = parse_json_as<std::vector<PolicyTrustAnchor>>(builtin_policy_trust_anchors());
  ASSERT_TRUE(anchors);
  // The built-in set holds one anchor with a 23-character key ID, no notAfter, and a public key
  // that decodes from base64url to 32 bytes, the Ed25519 public key size.
  ASSERT_EQ(anchors->size(), 1u);
  EXPECT_EQ((*anchors)[0].key_id.size(), 23u);
  EXPECT_FALSE((*anchors)[0].not_after);
  auto key = base64url_decode((*anchors)[0].public_key);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
}
