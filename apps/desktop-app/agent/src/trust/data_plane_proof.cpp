/*
 * Builds device proofs for data-plane requests. The request's path is made canonical, the shared
 * counter is stepped in the vault under one clock reading, a random nonce is drawn, and the
 * ten-line message is signed with the grant identity's Ed25519 key, giving six headers.
 * load_service_grant_identity reads the service's grant id and the one device key from the vault.
 * It decodes the key through a process-wide cache that keeps the last PKCS#8 document and its pair
 * until forget_device_key. sign_data_plane_request chains these for in-process callers, while a
 * SignRequest decoded through json_record goes straight to sign_proof_request, whose headers
 * encode_sign_response writes out.
 */
#include "trust/data_plane_proof.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/url.hpp"
#include "trust/credential_vault.hpp"
#include "trust/endpoint_identity.hpp"

namespace tessaryn {

namespace {

// Fixed error texts. Each failure below returns one of them rather than the underlying cause,
// except vault errors on the device id and key, which are formatted from the store's own error.
constexpr std::string_view service_unsupported = "The endpoint data-plane service is unsupported.";
constexpr std::string_view grant_identity_unavailable = "The endpoint service grant identity is unavailable.";
constexpr std::string_view identity_corrupt = "The stored endpoint identity is corrupt.";
constexpr std::string_view material_failed = "The operating system could not generate endpoint proof material.";
constexpr std::string_view contract_invalid = "The endpoint proof request contract is invalid.";
constexpr std::string_view path_invalid = "The endpoint proof path is invalid.";
constexpr std::string_view counter_corrupt = "The endpoint data-plane counter is corrupt.";
constexpr std::string_view counter_exhausted = "The endpoint data-plane counter is exhausted.";

// Paths are resolved on this origin only to normalise them; it never leaves the process.
constexpr std::string_view placeholder_origin = "https://data-plane-proof.invalid";

// The only methods a proof may be made for. valid_contract compares exactly, so a lower-case "get"
// is refused.
constexpr std::array<std::string_view, 5> proof_methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};

// Codec for the token member. It accepts only a JSON string and holds it in a SecretString; any
// other JSON type is reported as a type error through the read context.
struct SecretTextCodec {
  static bool read(const nlohmann::json& value, SecretString& out, JsonReadContext& context) {
    if (!value.is_string()) return context.type_error("a string");
    out = SecretString(value.get_ref<const std::string&>());
    return true;
  }
  static nlohmann::ordered_json write(const SecretString& value) { return std::string(value.expose()); }
};

// Maps a service's wire name to the vault entry holding its grant id. Any other name, including
// other spellings, gives nullopt, and load_service_grant_identity then fails with
// service_unsupported before touching the vault.
std::optional<VaultEntry> grant_id_entry(std::string_view service) {
  if (service == desktop_agent_service) return VaultEntry::grant_desktop_agent_id;
  if (service == mcp_agent_service) return VaultEntry::grant_mcp_agent_id;
  if (service == ai_gateway_service) return VaultEntry::grant_ai_gateway_id;
  return std::nullopt;
}

// Reading the key checks that its public key belongs to its seed, which costs about as much as
// a signature. Every in-process proof reads the key again, so the last document read is kept,
// until the identity is dropped (forget_device_key), and the same bytes are not checked twice.
class DeviceKeyCache {
 public:
  // On a match the cached pair is returned with a fresh clone of its seed, so a caller wiping its
  // copy leaves the cache intact. On a miss the document is decoded and cached only if decoding
  // succeeds; a failing document returns the error and leaves the previous entry in place.
  Result<Ed25519KeyPair> read(const SecretBytes& document) {
    std::lock_guard lock(mutex_);
    // An empty cache never matches, so the first read, and the first after forget, always decodes.
    if (!document_.empty() && document_.equals(document.expose())) {
      return Ed25519KeyPair{pair_.seed.clone(), pair_.public_key};
    }
    auto pair = decode_ed25519_pkcs8(document.expose());
    if (!pair) return pair;
    document_ = document.clone();
    pair_ = Ed25519KeyPair{pair->seed.clone(), pair->public_key};
    return pair;
  }

  // Wipes and releases both copies.
  void forget() {
    std::lock_guard lock(mutex_);
    document_ = SecretBytes();
    pair_ = Ed25519KeyPair{};
  }

  // read sets both copies and forget clears both, so either being non-empty means a key is still
  // held.
  bool holds_key() {
    std::lock_guard lock(mutex_);
    return !document_.empty() || !pair_.seed.empty();
  }

 private:
  std::mutex mutex_;
  SecretBytes document_;
  Ed25519KeyPair pair_;
};

// Function-local static, built once on first use and shared by every service, since each identity
// reads the same device key entry.
DeviceKeyCache& device_key_cache() {
  static DeviceKeyCache cache;
  return cache;
}

Result<Ed25519KeyPair> read_device_key(const SecretBytes& document) { return device_key_cache().read(document); }

// Schema version must be exactly 1, the method one of proof_methods, and body_hash 64 lower-case
// hex characters (32 bytes). The token is not looked at here.
bool valid_contract(const SignRequest& request) {
  return request.schema_version == 1 &&
         std::find(proof_methods.begin(), proof_methods.end(), request.method) != proof_methods.end() &&
         is_lower_hex(request.body_hash, 64);
}

// A time at or before the epoch gives 0, so a negative count is never cast into a huge counter
// floor.
std::uint64_t unix_millis(SystemTime now) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return millis > 0 ? static_cast<std::uint64_t>(millis) : 0;
}

}  // namespace

// Deep copy: the PKCS#8 document and the seed are cloned; the strings and public key are copied.
ServiceGrantIdentity ServiceGrantIdentity::clone() const {
  return ServiceGrantIdentity{service, device_id, grant_id, private_key.clone(),
                              Ed25519KeyPair{key_pair.seed.clone(), key_pair.public_key}};
}

// Five named members, with token read through SecretTextCodec. Unknown members are refused, so a
// request carrying an extra field fails to decode instead of being signed.
const JsonRecord<SignRequest>& json_record(std::type_identity<SignRequest>) {
  static const JsonRecord<SignRequest> record{
      {field("schemaVersion", &SignRequest::schema_version), field<SecretTextCodec>("token", &SignRequest::token),
       field("method", &SignRequest::method), field("path", &SignRequest::path),
       field("bodyHash", &SignRequest::body_hash)},
      JsonRecordOptions{.unknown = UnknownMembers::refuse, .array_form = ArrayForm::none}};
  return record;
}

CredentialVault& ProofSources::vault_or_process() const {
  return vault != nullptr ? *vault : process_credential_vault();
}


void forget_device_key() { device_key_cache().forget(); }

bool device_key_held() { return device_key_cache().holds_key(); }

// Errors come in a fixed order. An unsupported service fails first, a missing grant id gives
// grant_identity_unavailable, and a vault error on the key is formatted from the store. A key that
// fails base64 or PKCS#8 decoding is identity_corrupt.
Result<ServiceGrantIdentity> load_service_grant_identity(std::string_view device_id, std::string_view service,
                                                         const ProofSources& sources) {
  const auto grant_entry = grant_id_entry(service);
  if (!grant_entry) return fail(std::string(service_unsupported));
  CredentialVault& vault = sources.vault_or_process();
  auto grant_id = vault.read(*grant_entry);
  if (!grant_id) return fail(std::string(grant_identity_unavailable));
  auto key_text = vault.read(VaultEntry::device_private_key);
  if (!key_text) return fail(fmt_credential_store_error(key_text.error()));
  auto key = base64_decode(key_text->expose());
  if (!key) return fail(std::string(identity_corrupt));
  // The decoded bytes are moved into SecretBytes before parsing, and this same document is
  // returned inside the identity next to its pair.
  SecretBytes document = SecretBytes::adopt(std::move(*key));
  auto pair = read_device_key(document);
  if (!pair) return fail(std::string(identity_corrupt));
  return ServiceGrantIdentity{std::string(service), std::string(device_id), std::string(grant_id->expose()),
                              std::move(document), std::move(*pair)};
}

// Uses sources.random when set, otherwise the operating system. With proof_nonce_bytes = 24, the
// base64url text is 32 characters: 24 is a multiple of 3, so no padding arises.
Result<SecretString> generate_proof_material(std::size_t n, const ProofSources& sources) {
  SecretBytes bytes(n);
  const std::span<std::uint8_t> out(bytes.data(), bytes.size());
  const Status filled = sources.random ? sources.random(out) : fill_random(out);
  if (!filled) return fail(std::string(material_failed));
  return SecretString::adopt(base64url_encode(bytes.expose()));
}

Result<std::string> canonical_proof_target(std::string_view path) {
  // The path must be origin-relative: a leading "//" would be read as a new authority. Paths over
  // proof_path_limit (4096 bytes) are refused before parsing.
  if (!path.starts_with('/') || path.starts_with("//") || path.size() > proof_path_limit) {
    return fail(std::string(path_invalid));
  }
  std::string text(placeholder_origin);
  text += path;
  auto url = Url::parse(text);
  // A fragment is refused, and so is any text that parses to an origin other than the placeholder.
  if (!url || url->fragment() || url->origin() != placeholder_origin) return fail(std::string(path_invalid));
  std::string target = url->path();
  if (url->query()) {
    std::vector<FormField> pairs = parse_form_urlencoded(*url->query());
    // A query whose parse yields no pairs adds nothing, so the target then has no '?'. Otherwise
    // pairs sort by name, then value: "?z=1&a=2&a=1" becomes "a=1&a=2&z=1".
    if (!pairs.empty()) {
      std::stable_sort(pairs.begin(), pairs.end(), [](const FormField& a, const FormField& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.value < b.value;
      });
      target += '?';
      target += serialize_form_urlencoded(pairs);
    }
  }
  return target;
}

// The closure gets the stored counter text and writes the larger of stored + 1 and the clock in
// ms; `next` carries that value out by reference. Example: stored 1700000000000 with clock
// 1699999999000 gives 1700000000001, and stored 5 with clock 1700000000000 gives 1700000000000.
Result<std::uint64_t> next_data_plane_counter(std::string_view device_id, SystemTime now, const ProofSources& sources) {
  const std::uint64_t clock_millis = unix_millis(now);
  std::uint64_t next = 0;
  auto stored = sources.vault_or_process().update_while(
      VaultEntry::device_id, device_id, VaultEntry::grant_desktop_agent_data_plane_counter,
      [&](std::optional<std::string_view> current) -> Result<std::optional<SecretString>> {
        std::uint64_t candidate = 1;
        if (current) {
          auto value = parse_counter_text(*current);
          if (!value) return fail(std::string(counter_corrupt));
          // Saturates at UINT64_MAX instead of wrapping to 0, so the limit check below refuses it.
          candidate = *value == UINT64_MAX ? UINT64_MAX : *value + 1;
        }
        candidate = std::max(candidate, clock_millis);
        // At or above 10^18 the counter is exhausted, and the closure fails without producing a
        // value to store.
        if (candidate >= data_plane_counter_limit) return fail(std::string(counter_exhausted));
        next = candidate;
        return SecretString(std::to_string(candidate));
      });
  // A vault error, or a failure returned by the closure, is passed through unchanged.
  if (!stored) return fail(std::move(stored.error()));
  return next;
}

// The line order is part of the signed format, with data_plane_context first. signed_message_text
// joins the lines with '\n' and adds no trailing newline.
std::string data_plane_proof_message(std::string_view service, std::string_view device_id,
                                     std::string_view grant_id, std::string_view method,
                                     std::string_view canonical_target, std::string_view body_hash,
                                     std::string_view timestamp, std::string_view counter, std::string_view nonce) {
  return signed_message_text({data_plane_context, service, device_id, grant_id, method, canonical_target, body_hash,
                              timestamp, counter, nonce});
}

Result<ProofHeaders> sign_proof_request(const ServiceGrantIdentity& identity, const SignRequest& request,
                                        const ProofSources& sources) {
  // Validation and canonicalisation come before the counter is taken, so a malformed request steps
  // no counter.
  if (!valid_contract(request)) return fail(std::string(contract_invalid));
  auto target = canonical_proof_target(request.path);
  if (!target) return fail(std::move(target.error()));

  // One reading of the clock: the time stamp, and the floor of the counter.
  const SystemTime now = sources.clock->now();
  const std::string timestamp = signed_message_timestamp(now);
  // The counter is stored before the nonce is drawn and the message signed, so a later failure
  // still leaves the stored counter advanced.
  auto counter = next_data_plane_counter(identity.device_id, now, sources);
  if (!counter) return fail(std::move(counter.error()));
  const std::string counter_text = std::to_string(*counter);

  auto nonce = generate_proof_material(proof_nonce_bytes, sources);
  if (!nonce) return fail(std::move(nonce.error()));
  const std::string message =
      data_plane_proof_message(identity.service, identity.device_id, identity.grant_id, request.method, *target,
                               request.body_hash, timestamp, counter_text, nonce->expose());
  // Signs with the pair checked when the identity was loaded. The request's token is not part of
  // the message.
  auto signature = ed25519_sign(identity.key_pair, message);
  if (!signature) return fail(std::string(identity_corrupt));

  ProofHeaders headers;
  headers.emplace("x-tessaryn-device-id", identity.device_id);
  headers.emplace("x-tessaryn-grant-id", identity.grant_id);
  headers.emplace("x-tessaryn-proof-counter", counter_text);
  headers.emplace("x-tessaryn-proof-nonce", std::string(nonce->expose()));
  // The signature is base64, while the nonce is base64url. The map keeps names sorted, which is
  // the order encode_sign_response writes them in.
  headers.emplace("x-tessaryn-proof-signature", base64_encode(std::span<const std::uint8_t>(*signature)));
  headers.emplace("x-tessaryn-proof-timestamp", timestamp);
  return headers;
}

Result<ProofHeaders> sign_data_plane_request(std::string_view service, std::string_view method,
                                             std::string_view path, std::string_view body_hash,
                                             const ProofSources& sources) {
  // The device id is read fresh on each call, so the next proof is made for whatever device the
  // vault names at that moment.
  auto device_id = sources.vault_or_process().read(VaultEntry::device_id);
  if (!device_id) return fail(fmt_credential_store_error(device_id.error()));
  auto identity = load_service_grant_identity(device_id->expose(), service, sources);
  if (!identity) return fail(std::move(identity.error()));
  // token is left default; sign_proof_request does not check it.
  SignRequest request;
  request.schema_version = 1;
  request.method = std::string(method);
  request.path = std::string(path);
  request.body_hash = std::string(body_hash);
  return sign_proof_request(*identity, request, sources);
}

std::string encode_sign_response(const ProofHeaders& headers) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["schemaVersion"] = 1;
  nlohmann::ordered_json members = nlohmann::ordered_json::object();
  // Members are inserted in the map's name order, and ordered_json keeps that order in the dumped
  // text.
  for (const auto& [name, value] : headers) members[name] = value;
  reply["headers"] = std::move(members);
  return dump_json(reply);
}

}  // namespace tessaryn
