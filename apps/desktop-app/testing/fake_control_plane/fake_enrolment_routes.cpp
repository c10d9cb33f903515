/*
 * Serves the fake's enrolment and service-grant endpoints from one State that the routes object
 * shares with its handlers. A browser enrolment takes three steps: begin() stores the latest
 * authorization request, the test's approve() mints a one-time code and returns the redirect URL,
 * and exchange() checks that code together with the PKCE verifier, redirect URI and state before
 * recording the device's key. enroll() instead records a key for a known token. grant() checks the
 * signed proof of each PREPARE, ACTIVATE or CANCEL call against that key and a rising per-device
 * counter, records every call, and issues or looks up grants.
 */
#include "testing/fake_control_plane/fake_enrolment_routes.hpp"

#include <chrono>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/time.hpp"
#include "base/url.hpp"

namespace tessaryn::testing {

namespace {

constexpr std::string_view base_path = "/api/endpoint-devices/";

struct Authorization {
  std::string request_id;
  std::string challenge;
  std::string redirect_uri;
  std::string state;
  std::string public_key_pem;
  std::string code;
  bool code_used = false;
};

// Maps each random byte to one of 62 characters by remainder: byte 200 gives 200 % 62 = 14, the
// letter O.
std::string random_text(std::size_t length) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto bytes = random_bytes(length);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += alphabet[(*bytes)[i] % alphabet.size()];
  return out;
}

// Every refusal carries its text under "message".
FakeReply json_reply(int status, const nlohmann::json& value) { return FakeReply::json(status, dump_json(value)); }
FakeReply refusal(int status, std::string_view message) {
  return json_reply(status, nlohmann::json{{"message", std::string(message)}});
}

// A PEM that does not parse yields an empty thumbprint rather than a refusal.
std::string thumbprint_of(const std::string& pem) {
  auto key = parse_ed25519_public_key_pem(pem);
  return key ? ed25519_public_key_thumbprint(*key) : std::string();
}

// A missing or non-string member reads as empty, so the checks below treat absent and "" alike.
// The view points into body and must not outlive it.
std::string_view text_of(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

struct FakeEnrollmentRoutes::State {
  mutable std::mutex mutex;
  // Every enrolment and exchange records its key under this single id.
  std::string device_id = "device-7f3a";
  std::string organization_id = "org-acme-0001";
  std::vector<std::string> approved = {"DESKTOP_AGENT"};
  // Called once per begin(); by default it gives a time ten minutes after the request.
  std::function<std::string()> expires_at = [] {
    return format_rfc3339(std::chrono::system_clock::now() + std::chrono::minutes(10), 0);
  };
  // When empty, any token starting with "tse_" is accepted; otherwise only the listed tokens are.
  std::vector<std::string> tokens;
  // Keyed by operation name ("PREPARE", "ACTIVATE", "CANCEL"). An override replaces the normal
  // reply only after a proof has passed.
  std::map<std::string, FakeReply> grant_overrides;
  // Only the latest begin() is kept; a new one replaces the old request and its code.
  std::optional<Authorization> authorization;
  std::optional<nlohmann::json> last_request;
  std::map<std::string, std::string> device_keys;       // device id -> PEM
  // Absent entries read as 0, so a device's first counter must be at least 1.
  std::map<std::string, std::uint64_t> last_counter;     // device id -> counter
  std::map<std::string, std::pair<std::string, std::string>> grants;  // grant id -> service, credential
  // Maps each service to the latest credential issued for it; a later PREPARE for the same service
  // overwrites the entry.
  std::map<std::string, std::string> issued;
  // Holds every grant call, refused ones included, each with its refusal text.
  std::vector<FakeGrantCall> calls;
  // Counts every exchange attempt, including refused ones.
  std::size_t exchanges = 0;
  std::size_t enrolments = 0;

  nlohmann::json enrolment_of(const std::string& pem) const {
    return nlohmann::json{{"deviceId", device_id},
                          {"organizationId", organization_id},
                          {"approvedServices", approved},
                          {"publicKeyThumbprint", thumbprint_of(pem)},
                          {"publicKeyAlgorithm", "ED25519"},
                          {"serviceGrantSignatureVersion", "tessaryn-service-grant-v1"}};
  }

  // last_request is stored before any check, so a refused request can still be inspected. Only the
  // challenge method is validated; any other member missing from the body is stored as empty.
  FakeReply begin(const RecordedRequest& request) {
    auto body = parse_json_strict(request.body);
    if (!body || !body->is_object()) return refusal(400, "The request is not JSON.");
    last_request = *body;
    if (text_of(*body, "codeChallengeMethod") != "S256") return refusal(400, "PKCE S256 is required.");
    Authorization a;
    a.request_id = "auth-" + random_text(12);
    a.challenge = std::string(text_of(*body, "codeChallenge"));
    a.redirect_uri = std::string(text_of(*body, "redirectUri"));
    a.state = std::string(text_of(*body, "state"));
    a.public_key_pem = std::string(text_of(*body, "publicKeyPem"));
    authorization = a;
    return json_reply(200, nlohmann::json{{"authorizationRequestId", a.request_id},
                                          {"browserPath", "/device/authorize?request=" + a.request_id},
                                          {"expiresAt", expires_at()},
                                          {"codeChallengeMethod", "S256"}});
  }

  // The code is marked used as soon as it matches, before the remaining checks. After any later
  // failure the same code gets 409, and only a fresh approve() allows another try. Before
  // approve() the code is empty, so every attempt gets 409.
  FakeReply exchange(const RecordedRequest& request) {
    ++exchanges;
    auto body = parse_json_strict(request.body);
    if (!body || !body->is_object() || !authorization) return refusal(400, "Unknown authorization.");
    Authorization& a = *authorization;
    if (a.code.empty() || a.code_used || text_of(*body, "code") != a.code) {
      return refusal(409, "This endpoint authorization was already completed.");
    }
    a.code_used = true;
    const std::string verifier(text_of(*body, "codeVerifier"));
    // PKCE S256: the challenge must be the base64url encoding of the verifier's SHA-256.
    if (base64url_encode(sha256(verifier)) != a.challenge) return refusal(400, "The code verifier does not match.");
    if (text_of(*body, "redirectUri") != a.redirect_uri) return refusal(400, "The redirect URI does not match.");
    if (text_of(*body, "state") != a.state) return refusal(400, "The state does not match.");
    // The key is stored unparsed; an invalid PEM shows up only as an empty thumbprint and as a
    // failed lookup later.
    device_keys[device_id] = a.public_key_pem;
    return json_reply(200, enrolment_of(a.public_key_pem));
  }

  // The stored PEM is not checked here either; any request that passes the token check enrols the
  // current device id.
  FakeReply enroll(const RecordedRequest& request) {
    ++enrolments;
    auto body = parse_json_strict(request.body);
    if (!body || !body->is_object()) return refusal(400, "The request is not JSON.");
    const std::string token(text_of(*body, "token"));
    const bool known = tokens.empty() ? token.starts_with("tse_")
                                      : std::find(tokens.begin(), tokens.end(), token) != tokens.end();
    if (!known) return json_reply(401, nlohmann::json{{"error", "invalid_token"}});
    const std::string pem(text_of(*body, "publicKeyPem"));
    device_keys[device_id] = pem;
    return json_reply(200, enrolment_of(pem));
  }

  // Checks a grant proof; gives the refusal, or nothing.
  std::optional<std::string> verify(FakeGrantCall& call, const nlohmann::json& body, const std::string& operation,
                                    const std::string& path_grant) {
    // The call's fields are filled before any check, so refused calls are recorded with what they
    // claimed.
    call.device_id = std::string(text_of(body, "deviceId"));
    call.service = std::string(text_of(body, "service"));
    call.counter = std::string(text_of(body, "counter"));
    auto key_pem = device_keys.find(call.device_id);
    if (key_pem == device_keys.end()) return "unknown device";
    std::optional<std::uint32_t> expires;
    std::optional<std::string> grant_id, prepare_id;
    // PREPARE must carry expiresInDays 90 and no grantId. ACTIVATE and CANCEL must name the path's
    // grant and carry neither PREPARE member.
    if (operation == "PREPARE") {
      auto it = body.find("expiresInDays");
      if (it == body.end() || !it->is_number_integer() || it->get<int>() != 90) return "expiresInDays must be 90";
      expires = 90;
      prepare_id = std::string(text_of(body, "prepareRequestId"));
      if (body.contains("grantId")) return "PREPARE carries no grant id";
    } else {
      grant_id = std::string(text_of(body, "grantId"));
      if (*grant_id != path_grant) return "the grant id differs from the path";
      if (body.contains("expiresInDays") || body.contains("prepareRequestId")) return "unexpected members";
    }
    auto null_or = [](const std::optional<std::string>& v) { return v ? dump_json(nlohmann::json(*v)) : "null"; };
    // Hand-built JSON with keys in sorted order and absent members as null, then hashed into the
    // message. For ACTIVATE of grant g1 for service S it is
    // {"expiresInDays":null,"grantId":"g1","prepareRequestId":null,"service":"S"}.
    const std::string binding = "{\"expiresInDays\":" + (expires ? std::to_string(*expires) : std::string("null")) +
                                ",\"grantId\":" + null_or(grant_id) + ",\"prepareRequestId\":" + null_or(prepare_id) +
                                ",\"service\":" + dump_json(nlohmann::json(call.service)) + "}";
    // Seven newline-separated lines: the version tag, the operation, the device id, the counter
    // text as sent, the timestamp, the nonce and the binding's hex SHA-256. The timestamp and
    // nonce are signed but not otherwise checked.
    const std::string message = "tessaryn-service-grant-v1\n" + operation + "\n" + call.device_id + "\n" + call.counter +
                                "\n" + std::string(text_of(body, "timestamp")) + "\n" +
                                std::string(text_of(body, "nonce")) + "\n" + sha256_hex(binding);
    auto key = parse_ed25519_public_key_pem(key_pem->second);
    auto signature = base64_decode(text_of(body, "signature"));
    if (!key || !signature || !ed25519_verify(*key, message, *signature)) return "the proof signature does not verify";
    // Set before the counter check, so a call refused for its counter still shows a valid proof.
    call.proof_valid = true;
    std::uint64_t counter = 0;
    try {
      std::size_t used = 0;
      // The whole text must parse: "12a" stops after 2 of its 3 characters and is refused.
      counter = std::stoull(call.counter, &used);
      if (used != call.counter.size()) return "the counter is not decimal";
    } catch (...) {
      return "the counter is not decimal";
    }
    auto& last = last_counter[call.device_id];
    // The counter must rise strictly per device, and it is updated only on success: after 5, a
    // second 5 is refused and 6 passes.
    if (counter <= last) return "the counter did not rise";
    last = counter;
    return std::nullopt;
  }

  FakeReply grant(const RecordedRequest& request) {
    // /api/endpoint-devices/{device}/service-grants/prepare | {grant}/activate | {grant}/cancel
    std::string rest = request.path.substr(base_path.size());
    // For .../d1/service-grants/g1/activate, the device segment is d1 and rest becomes
    // service-grants/g1/activate.
    const auto slash = rest.find('/');
    const std::string path_device = rest.substr(0, slash);
    rest = rest.substr(slash + 1);
    std::string operation, path_grant;
    if (rest == "service-grants/prepare") {
      operation = "PREPARE";
    } else {
      rest = rest.substr(std::string_view("service-grants/").size());
      const auto end = rest.find('/');
      path_grant = rest.substr(0, end);
      // g1/activate gives grant g1 and ACTIVATE; any last segment other than activate counts as
      // CANCEL.
      operation = rest.substr(end + 1) == "activate" ? "ACTIVATE" : "CANCEL";
    }
    FakeGrantCall call;
    call.operation = operation;
    call.grant_id = path_grant;
    auto body = parse_json_strict(request.body);
    std::optional<std::string> refused = (!body || !body->is_object())
                                             ? std::optional<std::string>("the body is not JSON")
                                             : verify(call, *body, operation, path_grant);
    // Checked after verify(), which has already advanced the device's counter when the proof
    // passed.
    if (!refused && call.device_id != path_device) refused = "the device id differs from the path";
    // Every refusal gets the same 401 text; the reason is kept only in the recorded call.
    if (refused) {
      call.refusal = *refused;
      calls.push_back(call);
      return refusal(401, "The endpoint proof was refused.");
    }
    calls.push_back(call);
    // An override answers in place of the normal reply, so an overridden PREPARE stores no grant
    // and no credential.
    if (auto over = grant_overrides.find(operation); over != grant_overrides.end()) return over->second;
    if (operation == "PREPARE") {
      const std::string grant_id = "grant-" + random_text(10);
      const std::string credential = "tessaryn_sk_" + random_text(40);
      grants[grant_id] = {call.service, credential};
      issued[call.service] = credential;
      return json_reply(200, nlohmann::json{{"grantId", grant_id},
                                            {"service", call.service},
                                            {"status", "PREPARED"},
                                            {"rawKey", credential},
                                            {"issuedOnce", true}});
    }
    // ACTIVATE and CANCEL change nothing stored; they only need the grant to have been issued by a
    // PREPARE here.
    auto known = grants.find(path_grant);
    if (known == grants.end()) return refusal(404, "Unknown grant.");
    return json_reply(200, nlohmann::json{{"grantId", path_grant},
                                          {"service", known->second.first},
                                          {"status", operation == "ACTIVATE" ? "ACTIVE" : "CANCELLED"}});
  }
};

// Handlers hold only a weak pointer, so once this object is gone its routes stay registered on the
// fake and answer 503 with an empty body. Each handler locks this mutex while the fake's answer()
// already holds its own, so the lock order is the fake's mutex first, then this one.
FakeEnrollmentRoutes::FakeEnrollmentRoutes(FakeControlPlane& fake) : state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  auto with_state = [weak](FakeReply (State::*handler)(const RecordedRequest&)) {
    return [weak, handler](const RecordedRequest& request) {
      auto state = weak.lock();
      if (!state) return FakeReply::text(503, "");
      std::lock_guard lock(state->mutex);
      return ((*state).*handler)(request);
    };
  };
  fake.route("POST", "/api/endpoint-devices/browser-authorization", with_state(&State::begin));
  fake.route("POST", "/api/endpoint-devices/browser-authorization/exchange", with_state(&State::exchange));
  fake.route("POST", "/api/endpoint-devices/enroll", with_state(&State::enroll));
  // Registered last, this route catches every POST under the base path that contains
  // /service-grants/, which none of the three exact paths do.
  fake.route(
      [](const RecordedRequest& request) {
        return request.method == "POST" && request.path.starts_with(base_path) &&
               request.path.find("/service-grants/") != std::string::npos;
      },
      with_state(&State::grant));
}

void FakeEnrollmentRoutes::set_device_id(std::string id) {
  std::lock_guard lock(state_->mutex);
  state_->device_id = std::move(id);
}
void FakeEnrollmentRoutes::set_organization_id(std::string id) {
  std::lock_guard lock(state_->mutex);
  state_->organization_id = std::move(id);
}
void FakeEnrollmentRoutes::set_approved_services(std::vector<std::string> services) {
  std::lock_guard lock(state_->mutex);
  state_->approved = std::move(services);
}
void FakeEnrollmentRoutes::set_expires_at(std::function<std::string()> expires_at) {
  std::lock_guard lock(state_->mutex);
  state_->expires_at = std::move(expires_at);
}
void FakeEnrollmentRoutes::accept_tokens(std::vector<std::string> tokens) {
  std::lock_guard lock(state_->mutex);
  state_->tokens = std::move(tokens);
}
// An empty reply removes the override for that operation.
void FakeEnrollmentRoutes::override_grant_reply(const std::string& operation, std::optional<FakeReply> reply) {
  std::lock_guard lock(state_->mutex);
  if (reply) {
    state_->grant_overrides[operation] = std::move(*reply);
  } else {
    state_->grant_overrides.erase(operation);
  }
}

// Returns empty before any begin(). Each call mints a new 96-character code and clears its used
// flag, so a test can approve again after a code is spent. The state is appended without URL
// encoding, and the custom scheme replaces the stored redirect URI as the base.
std::string FakeEnrollmentRoutes::approve(bool custom_scheme) {
  std::lock_guard lock(state_->mutex);
  if (!state_->authorization) return {};
  Authorization& a = *state_->authorization;
  a.code = random_text(96);
  a.code_used = false;
  const std::string base = custom_scheme ? std::string("tessaryn://device-authorization") : a.redirect_uri;
  return base + "?code=" + a.code + "&state=" + a.state;
}

// Leaves the code untouched; error and description are form-encoded, but the state is not.
std::string FakeEnrollmentRoutes::refuse(const std::string& error, const std::optional<std::string>& description,
                                         bool custom_scheme) {
  std::lock_guard lock(state_->mutex);
  if (!state_->authorization) return {};
  const Authorization& a = *state_->authorization;
  const std::string base = custom_scheme ? std::string("tessaryn://device-authorization") : a.redirect_uri;
  std::string url = base + "?error=" + form_urlencode(error);
  if (description) url += "&error_description=" + form_urlencode(*description);
  return url + "&state=" + a.state;
}

std::optional<nlohmann::json> FakeEnrollmentRoutes::last_authorization_request() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_request;
}
std::optional<std::string> FakeEnrollmentRoutes::last_redirect_uri() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->authorization) return std::nullopt;
  return state_->authorization->redirect_uri;
}
std::vector<FakeGrantCall> FakeEnrollmentRoutes::grant_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}
std::map<std::string, std::string> FakeEnrollmentRoutes::issued_credentials() const {
  std::lock_guard lock(state_->mutex);
  return state_->issued;
}
std::size_t FakeEnrollmentRoutes::exchanges() const {
  std::lock_guard lock(state_->mutex);
  return state_->exchanges;
}
std::size_t FakeEnrollmentRoutes::enrolments() const {
  std::lock_guard lock(state_->mutex);
  return state_->enrolments;
}
// Enrols a key directly, without the browser or token flow, replacing any key already stored for
// that id.
void FakeEnrollmentRoutes::register_device(const std::string& device_id, const std::string& public_key_pem) {
  std::lock_guard lock(state_->mutex);
  state_->device_keys[device_id] = public_key_pem;
}

// The lookup holds the State strongly, unlike the handlers, so it keeps working after this object
// is destroyed. An id with no key and an unparseable PEM both give nothing.
DeviceKeyLookup FakeEnrollmentRoutes::device_keys() const {
  return [state = state_](const std::string& device_id) -> std::optional<Ed25519PublicKey> {
    std::lock_guard lock(state->mutex);
    auto found = state->device_keys.find(device_id);
    if (found == state->device_keys.end()) return std::nullopt;
    auto key = parse_ed25519_public_key_pem(found->second);
    if (!key) return std::nullopt;
    return *key;
  };
}

}  // namespace tessaryn::testing
