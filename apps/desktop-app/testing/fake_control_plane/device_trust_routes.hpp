#pragma once
// The device-trust endpoints of the fake control plane and ingest service: the posture
// heartbeat and the self-revoke, each checked like the real service checks them (the body's
// members and order, and the Ed25519 signature over the message rebuilt from the body), and
// the policy endpoint, which serves a bundle bare or in a DSSE envelope signed with the test
// anchor below and checks the request's data-plane proof.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "testing/fake_control_plane/fake_control_plane.hpp"

namespace tessaryn::testing {

// The test build's policy-signing key: a fixed key pair whose public half tests hand to the
// download as its trust anchor.
inline constexpr std::string_view test_policy_key_id = "tessaryn-policy-test-01";
Ed25519KeyPair test_policy_key();
// [{"keyId":"tessaryn-policy-test-01","publicKey":"..."}]
std::string test_policy_anchor_json();

// A DSSE envelope of `payload` signed by each (key id, key) in order.
std::string sign_policy_envelope(std::string_view payload, const std::vector<std::pair<std::string, const Ed25519KeyPair*>>& signers,
                                 std::string_view payload_type = "application/vnd.tessaryn.policy-bundle+json;version=1");

struct CheckedHeartbeat {
  std::string device_id;
  std::string counter;
  nlohmann::ordered_json body;
  std::string posture_text;  // the canonical document rebuilt from the body
  bool well_formed = false;  // members exactly as the agent writes them, in order
  bool signature_valid = false;
};

struct CheckedRevoke {
  std::string device_id;
  std::string counter;
  bool well_formed = false;
  bool signature_valid = false;
};

// The device key the service knows for a device id (none: unknown device).
using DeviceKeyLookup = std::function<std::optional<Ed25519PublicKey>(const std::string& device_id)>;

// A data-plane proof as the service checks it: the six headers present, and the device key's
// signature over the ten lines rebuilt from them and from what the request is.
struct CheckedProof {
  bool present = false;
  bool valid = false;
  std::string device_id;
  std::string grant_id;
  std::string counter;
};
CheckedProof check_data_plane_proof(const RecordedRequest& request, const DeviceKeyLookup& keys,
                                    std::string_view service, std::string_view method, std::string_view path,
                                    std::string_view body_hash);

struct CheckedPolicyRequest {
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  bool proof_present = false;
  bool proof_valid = false;  // signature over the rebuilt ten lines, with the device key
  std::string counter;
};

// How the policy endpoint answers.
struct PolicyServing {
  std::optional<int> status;  // a bare status reply (empty JSON body) instead of a policy
  std::string bundle;         // the bundle's JSON text
  bool enveloped = true;      // false: the bundle as the whole reply
  // Added to the payload as "signing" when enveloped; the window is around the fake's clock.
  bool with_signing = true;
  std::string issued_at = "2026-01-31T09:00:00Z";
  std::string expires_at = "2026-02-07T09:00:00Z";
};

class DeviceTrustRoutes {
 public:
  // Registers the three endpoints on `fake` (the fake must outlive nothing of this object's:
  // its handlers share this object's state).
  explicit DeviceTrustRoutes(FakeControlPlane& fake);

  // The device whose signatures are checked (any device id).
  void set_device_key(Ed25519PublicKey key);
  // The keys of enrolled devices, by the device id a request names.
  void set_device_keys(DeviceKeyLookup keys);

  // Replies; by default a heartbeat gets 200 {"accepted":true} and a self-revoke a valid
  // receipt for the device it names.
  void set_heartbeat_reply(std::optional<FakeReply> reply);
  void set_self_revoke_reply(std::optional<FakeReply> reply);
  void set_policy(PolicyServing serving);

  std::vector<CheckedHeartbeat> heartbeats() const;
  std::vector<CheckedRevoke> revokes() const;
  std::vector<CheckedPolicyRequest> policy_requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A policy bundle for `organization_id` that passes every check.
nlohmann::json minimal_policy_bundle(std::string_view organization_id);

}  // namespace tessaryn::testing
