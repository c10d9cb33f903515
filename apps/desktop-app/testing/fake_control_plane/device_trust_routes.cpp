/*
 * Adds device-trust endpoints to a fake control plane: device heartbeats, device self-revocation,
 * and a policy download that carries a signed proof. Each request is parsed and checked against
 * the device's public key from a configurable lookup. The result is recorded for tests to read
 * back, and then a configurable or default reply is sent. All state sits in one State behind one
 * mutex. The routes hold only a weak reference to it, so once DeviceTrustRoutes is gone they
 * answer 503.
 */
#include "testing/fake_control_plane/device_trust_routes.hpp"

#include <array>
#include <utility>

#include "base/encoding.hpp"
#include "base/json_writer.hpp"

namespace tessaryn::testing {

namespace {

constexpr std::string_view policy_payload_type = "application/vnd.tessaryn.policy-bundle+json;version=1";

// ordered_json keeps insertion order, so comparing this list checks both the set of members and
// their exact order.
std::vector<std::string> member_names(const nlohmann::ordered_json& object) {
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  return names;
}

// A missing member or a non-string member gives an empty string, which then fails any comparison
// or signature check that uses it.
std::string text_of(const nlohmann::ordered_json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A missing key or base64 that does not decode counts as invalid rather than as an error.
bool verify_base64_signature(const std::optional<Ed25519PublicKey>& key, std::string_view message,
                             std::string_view signature) {
  if (!key) return false;
  auto bytes = base64_decode(signature);
  return bytes && ed25519_verify(*key, message, *bytes);
}

std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

// The device id of a path ".../endpoint-devices/{id}/{operation}".
std::string device_of(std::string_view path, std::string_view operation) {
  constexpr std::string_view prefix = "/api/endpoint-devices/";
  if (!path.starts_with(prefix) || !path.ends_with(operation)) return {};
  path.remove_prefix(prefix.size());
  path.remove_suffix(operation.size());
  if (path.find('/') != std::string_view::npos) return {};
  return std::string(path);
}

std::optional<Ed25519PublicKey> key_of(const DeviceKeyLookup& keys, const std::string& device_id) {
  // An unset lookup or an empty device id yields no key, so signature checks fail.
  if (!keys || device_id.empty()) return std::nullopt;
  return keys(device_id);
}

}  // namespace

CheckedProof check_data_plane_proof(const RecordedRequest& request, const DeviceKeyLookup& keys,
                                    std::string_view service, std::string_view method, std::string_view path,
                                    std::string_view body_hash) {
  CheckedProof checked;
  const auto device = request.header("x-tessaryn-device-id");
  const auto grant = request.header("x-tessaryn-grant-id");
  const auto counter = request.header("x-tessaryn-proof-counter");
  const auto nonce = request.header("x-tessaryn-proof-nonce");
  const auto signature = request.header("x-tessaryn-proof-signature");
  const auto timestamp = request.header("x-tessaryn-proof-timestamp");
  // All six headers are required. If any one is absent, present stays false and no signature check
  // is made.
  checked.present = device && grant && counter && nonce && signature && timestamp;
  if (!checked.present) return checked;
  checked.device_id = *device;
  checked.grant_id = *grant;
  checked.counter = *counter;
  const std::string message =
      join_lines({"tessaryn-data-plane-v1", service, *device, *grant, method, path, body_hash, *timestamp, *counter, *nonce});
  checked.valid = verify_base64_signature(key_of(keys, *device), message, *signature);
  return checked;
}

struct DeviceTrustRoutes::State {
  mutable std::mutex mutex;
  DeviceKeyLookup device_keys;
  std::optional<FakeReply> heartbeat_reply;
  std::optional<FakeReply> self_revoke_reply;
  PolicyServing policy;
  std::vector<CheckedHeartbeat> heartbeats;
  std::vector<CheckedRevoke> revokes;
  std::vector<CheckedPolicyRequest> policy_requests;

  FakeReply heartbeat(const RecordedRequest& request) {
    CheckedHeartbeat checked;
    checked.device_id = device_of(request.path, "/heartbeat");
    try {
      checked.body = nlohmann::ordered_json::parse(request.body);
      // Well-formed means exactly these nine members in this order, with deviceId equal to the id
      // in the path.
      checked.well_formed =
          member_names(checked.body) == std::vector<std::string>{"deviceId", "counter", "timestamp", "nonce",
                                                                 "signature", "coverageMode", "capabilities",
                                                                 "posture", "agentVersion"} &&
          text_of(checked.body, "deviceId") == checked.device_id;
      // Rebuilds the posture text from four body members plus a null osVersion. Missing members
      // become null, and the canonical encoding of this document is what the signature covers
      // through its SHA-256 hex.
      nlohmann::ordered_json document = nlohmann::ordered_json::object();
      document["agentVersion"] = checked.body.value("agentVersion", nlohmann::ordered_json());
      document["capabilities"] = checked.body.value("capabilities", nlohmann::ordered_json());
      document["coverageMode"] = checked.body.value("coverageMode", nlohmann::ordered_json());
      document["osVersion"] = nullptr;
      document["posture"] = checked.body.value("posture", nlohmann::ordered_json());
      checked.posture_text = encode_canonical_json(document);
      checked.counter = text_of(checked.body, "counter");
      const std::string message =
          join_lines({"tessaryn-heartbeat-v1", checked.device_id, checked.counter, text_of(checked.body, "timestamp"),
                      text_of(checked.body, "nonce"), sha256_hex(checked.posture_text)});
      checked.signature_valid =
          verify_base64_signature(key_of(device_keys, checked.device_id), message, text_of(checked.body, "signature"));
    } catch (const nlohmann::json::exception&) {
    }
    heartbeats.push_back(checked);
    // With no reply configured, heartbeats are accepted with 200.
    return heartbeat_reply.value_or(FakeReply::json(200, R"({"accepted":true})"));
  }

  FakeReply self_revoke(const RecordedRequest& request) {
    CheckedRevoke checked;
    checked.device_id = device_of(request.path, "/self-revoke");
    try {
      const auto body = nlohmann::ordered_json::parse(request.body);
      checked.well_formed =
          member_names(body) ==
              std::vector<std::string>{"deviceId", "operation", "counter", "timestamp", "nonce", "signature"} &&
          text_of(body, "operation") == "SELF_REVOKE" && text_of(body, "deviceId") == checked.device_id;
      checked.counter = text_of(body, "counter");
      const std::string message = join_lines({"tessaryn-device-operation-v1", "SELF_REVOKE", checked.device_id,
                                              checked.counter, text_of(body, "timestamp"), text_of(body, "nonce")});
      checked.signature_valid =
          verify_base64_signature(key_of(device_keys, checked.device_id), message, text_of(body, "signature"));
    } catch (const nlohmann::json::exception&) {
    }
    revokes.push_back(checked);
    // A configured reply replaces the default receipt entirely.
    if (self_revoke_reply) return *self_revoke_reply;
    nlohmann::ordered_json receipt = nlohmann::ordered_json::object();
    receipt["revoked"] = true;
    receipt["deviceId"] = checked.device_id;
    receipt["revokedAt"] = "2026-01-31T09:05:02.000Z";
    // Derived from the request's counter, so counter "7" gives "rcpt_7".
    receipt["revocationReceiptId"] = "rcpt_" + checked.counter;
    return FakeReply::json(200, receipt.dump());
  }

  FakeReply policy_endpoint(const RecordedRequest& request) {
    CheckedPolicyRequest checked;
    checked.headers = request.headers;
    const CheckedProof proof = check_data_plane_proof(request, device_keys, "DESKTOP_AGENT", "GET", "/v1/policy",
                                                      sha256_hex(std::string_view("null")));
    checked.proof_present = proof.present;
    checked.proof_valid = proof.valid;
    checked.counter = proof.counter;
    // The request is recorded before the reply is chosen, so even an overridden status leaves a
    // record.
    policy_requests.push_back(std::move(checked));

    // Reply order: a forced status with an empty object, then the raw bundle when not enveloped,
    // else a signed envelope.
    if (policy.status) return FakeReply::json(*policy.status, "{}");
    if (!policy.enveloped) return FakeReply::json(200, policy.bundle);
    nlohmann::ordered_json payload = nlohmann::ordered_json::parse(policy.bundle);
    // Optionally adds a signing block that names the test key and the configured validity times.
    if (policy.with_signing) {
      payload["signing"] = {{"keyIds", {std::string(test_policy_key_id)}},
                            {"issuedAt", policy.issued_at},
                            {"expiresAt", policy.expires_at}};
    }
    // Built once and reused across calls. test_policy_key always gives the same pair.
    static const Ed25519KeyPair key = test_policy_key();
    return FakeReply::json(200, sign_policy_envelope(payload.dump(), {{std::string(test_policy_key_id), &key}}));
  }
};

Ed25519KeyPair test_policy_key() {
  // A fixed seed makes the key pair the same on every call, so test_policy_anchor_json always
  // names the key that signs envelopes.
  std::array<std::uint8_t, ed25519_seed_size> seed{};
  seed.fill(0x5a);
  return *ed25519_key_pair_from_seed(seed);
}

std::string test_policy_anchor_json() {
  nlohmann::ordered_json anchor = nlohmann::ordered_json::object();
  anchor["keyId"] = std::string(test_policy_key_id);
  // The anchor is a one-element array holding the key id and the base64url public key.
  anchor["publicKey"] = base64url_encode(test_policy_key().public_key);
  return nlohmann::ordered_json::array({anchor}).dump();
}

std::string sign_policy_envelope(std::string_view payload,
                                 const std::vector<std::pair<std::string, const Ed25519KeyPair*>>& signers,
                                 std::string_view payload_type) {
  // Signatures cover this length-prefixed text, not the raw payload. Lengths are byte counts, so
  // type "t" with payload "{}" gives "DSSEv1 1 t 2 {}".
  std::string encoding = "DSSEv1 " + std::to_string(payload_type.size()) + " " + std::string(payload_type) + " " +
                         std::to_string(payload.size()) + " " + std::string(payload);
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["payloadType"] = std::string(payload_type);
  envelope["payload"] = base64url_encode(payload);
  envelope["signatures"] = nlohmann::ordered_json::array();
  // One signature per signer, in the given order, each labelled with its key id.
  for (const auto& [key_id, key] : signers) {
    auto sig = ed25519_sign(key->seed.expose(), encoding);
    envelope["signatures"].push_back({{"keyId", key_id}, {"sig", base64url_encode(*sig)}});
  }
  return envelope.dump();
}

DeviceTrustRoutes::DeviceTrustRoutes(FakeControlPlane& fake) : state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  // The reply given once the State has gone.
  auto gone = [] { return FakeReply::json(503, "{}"); };
  fake.route(
      [](const RecordedRequest& r) { return r.method == "POST" && !device_of(r.path, "/heartbeat").empty(); },
      [weak, gone](const RecordedRequest& r) {
        auto state = weak.lock();
        if (!state) return gone();
        // Each handler locks the shared mutex, so requests and the test's setters and readers
        // never interleave.
        std::lock_guard lock(state->mutex);
        return state->heartbeat(r);
      });
  fake.route(
      [](const RecordedRequest& r) { return r.method == "POST" && !device_of(r.path, "/self-revoke").empty(); },
      [weak, gone](const RecordedRequest& r) {
        auto state = weak.lock();
        if (!state) return gone();
        std::lock_guard lock(state->mutex);
        return state->self_revoke(r);
      });
  fake.route("GET", "/v1/policy", [weak, gone](const RecordedRequest& r) {
    auto state = weak.lock();
    if (!state) return gone();
    std::lock_guard lock(state->mutex);
    return state->policy_endpoint(r);
  });
}

void DeviceTrustRoutes::set_device_key(Ed25519PublicKey key) {
  // The same key answers for every device id.
  set_device_keys([key](const std::string&) { return std::optional<Ed25519PublicKey>(key); });
}

void DeviceTrustRoutes::set_device_keys(DeviceKeyLookup keys) {
  std::lock_guard lock(state_->mutex);
  state_->device_keys = std::move(keys);
}

void DeviceTrustRoutes::set_heartbeat_reply(std::optional<FakeReply> reply) {
  std::lock_guard lock(state_->mutex);
  state_->heartbeat_reply = std::move(reply);
}

void DeviceTrustRoutes::set_self_revoke_reply(std::optional<FakeReply> reply) {
  std::lock_guard lock(state_->mutex);
  state_->self_revoke_reply = std::move(reply);
}

void DeviceTrustRoutes::set_policy(PolicyServing serving) {
  std::lock_guard lock(state_->mutex);
  state_->policy = std::move(serving);
}

std::vector<CheckedHeartbeat> DeviceTrustRoutes::heartbeats() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy taken under the lock, so callers never see the list change.
  return state_->heartbeats;
}

std::vector<CheckedRevoke> DeviceTrustRoutes::revokes() const {
  std::lock_guard lock(state_->mutex);
  return state_->revokes;
}

std::vector<CheckedPolicyRequest> DeviceTrustRoutes::policy_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->policy_requests;
}

// A bundle with fixed values that allows everything and has no rules or custom patterns.
nlohmann::json minimal_policy_bundle(std::string_view organization_id) {
  return {{"schemaVersion", 1},
          {"bundleVersion", "42"},
          {"organizationId", std::string(organization_id)},
          {"compiledAt", "2026-01-31T09:00:00Z"},
          {"defaultDecision", "ALLOW"},
          {"hashSalt", "salt"},
          {"rules", nlohmann::json::array()},
          {"customPatterns", nlohmann::json::array()}};
}

}  // namespace tessaryn::testing
