/*
 * Builds, signs, sends and checks the agent's requests to the sidecar's local policy service. Each
 * public operation takes a copy of the installed client from the supervisor's cell, builds a
 * request payload and hands it to send_signed_request. That function reads the key and the clock,
 * writes the signed envelope into an exactly sized buffer, POSTs it over loopback, then verifies
 * the reply's envelope and validates the decision against the request identifier. Buffers that may
 * hold copied content are wiped by WipeOnExit guards on every return path, including failures.
 */
#include "sidecar/policy_service_client.hpp"

#include <array>
#include <functional>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/file_read.hpp"
#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "platform/file_info.hpp"
#include "platform/path_utf8.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "sidecar/loopback_http.hpp"

namespace tessaryn {

namespace {

// Walks the whole JSON tree and wipes only string values, recursing into every object member and
// array element; numbers, booleans and null hold no copied text and are left as they are.
void wipe_strings(nlohmann::ordered_json& value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_strings(item);
  }
}

// Wipes a buffer that may hold copied content on every way out of an exchange.
struct WipeOnExit {
  // A guard holds exactly one target; the other pointer stays null, so the destructor wipes only
  // what it was given.
  explicit WipeOnExit(std::string& text) : text(&text) {}
  explicit WipeOnExit(nlohmann::ordered_json& json) : json(&json) {}
  // Copying is deleted so that one buffer is never wiped twice by two guards, or wiped while still
  // in use.
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  // Runs at scope exit in reverse order of declaration, so the guards in send_signed_request wipe
  // the reply side first and the request side last.
  ~WipeOnExit() {
    if (text) wipe(*text);
    if (json) wipe_strings(*json);
  }
  std::string* text = nullptr;
  nlohmann::ordered_json* json = nullptr;
};

// Indexed by the numeric value of InspectionAction, so this order must match the enum's order
// exactly: index 4 is "requireApproval" for require_approval.
constexpr std::array<std::string_view, 6> action_names{"allow", "monitor", "coach", "redact", "requireApproval", "block"};
constexpr std::string_view decision_invalid = "The local policy decision failed validation.";
constexpr std::size_t max_reason_code = 128;
constexpr std::size_t max_detector_types = 16;
constexpr std::size_t max_detector_type = 64;

// Takes the read lock only long enough to copy the optional client, so that an exchange keeps
// working from its own copy even if the supervisor later changes the cell.
Task<std::optional<NativeInspectionClient>> installed_client(NativeInspectionClientCell& cell) {
  auto guard = co_await cell.lock.read();
  co_return cell.client;
}

// The MAC input ("1\n" keyID "\n" nonce "\n" issuedAt "\n" payload) fed to the MAC piece by
// piece: the payload may be a megabyte of copied text, never copied for it.
HmacSha256Tag native_mac(const SecretBytes& key, std::string_view key_id, std::string_view nonce,
                         std::uint64_t issued_at_milliseconds, std::string_view payload_bytes) {
  // The time is written in decimal with no padding, the same text native_mac_input uses, so both
  // sides hash identical bytes.
  const std::string issued = std::to_string(issued_at_milliseconds);
  // The pieces are hashed in order as one message, which gives the same tag as hashing the output
  // of native_mac_input.
  return hmac_sha256(key.expose(), {"1\n", key_id, "\n", nonce, "\n", issued, "\n", payload_bytes});
}

// Writers of a JSON text that are run twice: once counting, once appending to a buffer
// reserved to the count, so that the buffer never grows (and leaves no unwiped copy behind).
struct JsonSizeCounter {
  // Counts the bytes each writer call would append, without producing any text.
  std::size_t size = 0;
  void raw(std::string_view text) { size += text.size(); }
  // json_string_size must agree byte for byte with append_json_string, or the reserve in
  // write_exact would be too small and the buffer would grow.
  void string(std::string_view text) { size += json_string_size(text); }
  void base64(std::string_view bytes) { size += base64_encoded_size(bytes.size()); }
};

struct JsonAppender {
  std::string& out;
  void raw(std::string_view text) { out.append(text); }
  void string(std::string_view text) { append_json_string(out, text); }
  void base64(std::string_view bytes) { append_base64(out, bytes); }
};

// `write` must produce the same calls on both passes; the callers therefore compute every number
// as text before calling it.
template <class Write>
std::string write_exact(const Write& write) {
  // Example: a body of 40 raw bytes plus a string that escapes to 12 bytes counts 52, and 52 bytes
  // are reserved before anything is appended.
  JsonSizeCounter counter;
  write(counter);
  std::string out;
  out.reserve(counter.size);
  JsonAppender appender{out};
  write(appender);
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::string_view inspection_action_name(InspectionAction action) {
  // Relies on the enum value being in range; values outside the six actions are not checked here.
  return action_names[static_cast<std::size_t>(action)];
}

std::optional<InspectionAction> parse_inspection_action(std::string_view text) {
  // A linear search over six names; the index found is turned back into the enum, matching the
  // table order.
  for (std::size_t i = 0; i < action_names.size(); ++i)
    if (action_names[i] == text) return static_cast<InspectionAction>(i);
  return std::nullopt;
}

std::string_view inspection_outcome_name(InspectionOutcome outcome) {
  switch (outcome) {
    case InspectionOutcome::applied:
      return "applied";
    case InspectionOutcome::failed:
      return "failed";
    case InspectionOutcome::stale:
      return "stale";
  }
  // Reached only for a value outside the three enumerators, which is reported as "failed".
  return "failed";
}

InspectionAction NativeInspectionDecision::action_kind() const {
  // An action text that names no known action is treated as block, the strictest action; a
  // decision that passed validate_native_decision always parses.
  return parse_inspection_action(action).value_or(InspectionAction::block);
}

const JsonRecord<NativeInspectionEnvelope>& json_record(std::type_identity<NativeInspectionEnvelope>) {
  // Built once on first use and shared afterwards; members of the envelope that are not listed
  // here are skipped.
  static const JsonRecord<NativeInspectionEnvelope> record{
      {
          field("schemaVersion", &NativeInspectionEnvelope::schema_version),
          field("keyID", &NativeInspectionEnvelope::key_id),
          field("nonce", &NativeInspectionEnvelope::nonce),
          field("issuedAtMilliseconds", &NativeInspectionEnvelope::issued_at_milliseconds),
          field("payload", &NativeInspectionEnvelope::payload),
          field("signature", &NativeInspectionEnvelope::signature),
      },
      {UnknownMembers::skip, ArrayForm::none}};
  return record;
}

const JsonRecord<NativeInspectionDecision>& json_record(std::type_identity<NativeInspectionDecision>) {
  // The optional members may be missing from the reply and then take their defaults; detectorTypes
  // defaults to an empty list.
  static const JsonRecord<NativeInspectionDecision> record{
      {
          field("schemaVersion", &NativeInspectionDecision::schema_version),
          field("requestID", &NativeInspectionDecision::request_id),
          field("action", &NativeInspectionDecision::action),
          field("reasonCode", &NativeInspectionDecision::reason_code),
          field("policyVersion", &NativeInspectionDecision::policy_version),
          field("policyName", &NativeInspectionDecision::policy_name, defaulted().omitted_when_empty()),
          field("redactedContent", &NativeInspectionDecision::redacted_content, defaulted().omitted_when_empty()),
          field("approvalID", &NativeInspectionDecision::approval_id, defaulted().omitted_when_empty()),
          field("detectorTypes", &NativeInspectionDecision::detector_types, defaulted()),
      },
      {UnknownMembers::skip, ArrayForm::none}};
  return record;
}

nlohmann::ordered_json native_request_json(const NativeInspectionRequest& request) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["schemaVersion"] = request.schema_version;
  json["requestID"] = request.request_id;
  json["source"] = request.source;
  // An absent target is written as JSON null rather than left out, unlike the file request.
  json["targetBundleID"] = request.target_bundle_id ? nlohmann::ordered_json(*request.target_bundle_id) : nullptr;
  // Copies the viewed content into the JSON value; encode_native_text_request writes the same
  // bytes without this copy.
  json["content"] = std::string(request.content);
  json["contentByteCount"] = request.content_byte_count;
  json["deadline"] = request.deadline;
  return json;
}

Result<std::string> encode_native_text_request(const NativeInspectionRequest& request) {
  // All text fields are checked for UTF-8 before anything is written, so a failure leaves no
  // partial buffer holding content.
  const bool utf8 = is_valid_utf8(request.request_id) && is_valid_utf8(request.source) &&
                    (!request.target_bundle_id || is_valid_utf8(*request.target_bundle_id)) &&
                    is_valid_utf8(request.content);
  if (!utf8) return fail("The native inspection request could not be encoded.");
  // The numbers are turned into text once, so the counting and appending passes of write_exact
  // write identical bytes.
  const std::string schema_version = std::to_string(request.schema_version);
  const std::string byte_count = std::to_string(request.content_byte_count);
  const std::string deadline = std::to_string(request.deadline);
  // The members are written in the same order native_request_json inserts them, which keeps both
  // encodings byte-identical.
  return write_exact([&](auto& json) {
    json.raw(R"({"schemaVersion":)");
    json.raw(schema_version);
    json.raw(R"(,"requestID":)");
    json.string(request.request_id);
    json.raw(R"(,"source":)");
    json.string(request.source);
    json.raw(R"(,"targetBundleID":)");
    if (request.target_bundle_id) {
      json.string(*request.target_bundle_id);
    } else {
      json.raw("null");
    }
    json.raw(R"(,"content":)");
    json.string(request.content);
    json.raw(R"(,"contentByteCount":)");
    json.raw(byte_count);
    json.raw(R"(,"deadline":)");
    json.raw(deadline);
    json.raw("}");
  });
}

nlohmann::ordered_json native_request_json(const NativeFileInspectionRequest& request) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["schemaVersion"] = request.schema_version;
  json["requestID"] = request.request_id;
  // Unlike the text request, an absent target and an absent aiApplication are left out instead of
  // written as null.
  if (request.target_bundle_id) json["targetBundleID"] = *request.target_bundle_id;
  json["filePath"] = request.file_path;
  json["displayName"] = request.display_name;
  json["sizeBytes"] = request.size_bytes;
  json["deadline"] = request.deadline;
  json["observationOnly"] = request.observation_only;
  if (request.ai_application) json["aiApplication"] = *request.ai_application;
  return json;
}

nlohmann::ordered_json native_outcome_json(std::string_view request_id, InspectionOutcome outcome) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["outcome"] = std::string(inspection_outcome_name(outcome));
  json["requestID"] = std::string(request_id);
  return json;
}

Result<NativeInspectionClient> build_native_inspection_client(std::uint16_t port, const std::filesystem::path& state_dir,
                                                              std::shared_ptr<const NativeHttpSettings> http) {
  NativeInspectionClient client;
  const std::string base = loopback_base_url(port);
  client.inspect_url = base + "/v1/native/inspect";
  client.inspect_file_url = base + "/v1/native/inspect-file";
  client.secret_path = state_dir / std::string(native_ipc_secret_name);
  // A null settings pointer gets default settings (the real clock and the default time limits);
  // this function never fails.
  client.http = http ? std::move(http) : std::make_shared<const NativeHttpSettings>();
  return client;
}

Result<std::uint64_t> current_unix_millis(Clock& clock) {
  const auto since_epoch = clock.now().time_since_epoch();
  // A clock reading before the Unix epoch is refused instead of being turned into a huge unsigned
  // number.
  if (since_epoch.count() < 0) return fail("The system clock is invalid.");
  // The duration is truncated to whole milliseconds before the cast, so the result fits in 64 bits
  // for any epoch-based clock.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::string native_mac_input(std::string_view key_id, std::string_view nonce, std::uint64_t issued_at_milliseconds,
                             std::string_view payload_bytes) {
  std::string input;
  // The 32 extra bytes cover the four separators, the leading "1" and the decimal time, which is
  // at most 20 digits.
  input.reserve(key_id.size() + nonce.size() + payload_bytes.size() + 32);
  input.append("1\n");
  input.append(key_id).push_back('\n');
  input.append(nonce).push_back('\n');
  input.append(std::to_string(issued_at_milliseconds)).push_back('\n');
  input.append(payload_bytes);
  return input;
}

NativeInspectionEnvelope sign_native_envelope(const SecretBytes& key, std::string_view payload_bytes,
                                              std::uint64_t issued_at_milliseconds, std::string nonce) {
  NativeInspectionEnvelope envelope;
  envelope.schema_version = 1;
  // Every request the client signs uses the one fixed key identifier; verify_native_envelope
  // refuses replies that carry any other.
  envelope.key_id = std::string(native_key_id);
  envelope.nonce = std::move(nonce);
  envelope.issued_at_milliseconds = issued_at_milliseconds;
  // The tag covers the raw payload bytes, not their base64 form, so a peer must decode before
  // checking.
  envelope.payload = base64_encode(payload_bytes);
  const auto tag = native_mac(key, envelope.key_id, envelope.nonce, issued_at_milliseconds, payload_bytes);
  envelope.signature = base64_encode(std::span<const std::uint8_t>(tag));
  return envelope;
}

std::string native_envelope_json(const NativeInspectionEnvelope& envelope) {
  return dump_json(to_ordered_json(envelope));
}

std::string encode_native_envelope(const SecretBytes& key, std::string_view payload_bytes,
                                   std::uint64_t issued_at_milliseconds, std::string_view nonce) {
  // The tag is computed over the raw payload pieces before the body is written, so the payload
  // bytes are never placed in a separate MAC input buffer.
  const auto tag = native_mac(key, native_key_id, nonce, issued_at_milliseconds, payload_bytes);
  const std::string signature = base64_encode(std::span<const std::uint8_t>(tag));
  const std::string issued = std::to_string(issued_at_milliseconds);
  return write_exact([&](auto& json) {
    json.raw(R"({"schemaVersion":1,"keyID":)");
    json.string(native_key_id);
    json.raw(R"(,"nonce":)");
    json.string(nonce);
    json.raw(R"(,"issuedAtMilliseconds":)");
    json.raw(issued);
    // The base64 text is written between raw quotes because its alphabet needs no JSON escaping,
    // and base64_encoded_size gives its exact length for the count.
    json.raw(R"(,"payload":")");
    json.base64(payload_bytes);
    json.raw(R"(","signature":)");
    json.string(signature);
    json.raw("}");
  });
}

Result<SecretBytes> read_native_ipc_secret(const std::filesystem::path& path) {
  // Link metadata is read, not followed, so a link placed where the key file should be is seen and
  // refused.
  auto metadata = platform::read_symlink_metadata(path);
  if (!metadata) return fail("The local policy authentication secret is unavailable.");
  // A 32-byte limit here fails fast on a wrong-sized file before any byte of it is read.
  if (is_directory(*metadata) || is_symbolic_link(*metadata) || metadata->size != native_ipc_secret_size)
    return fail("The local policy authentication secret is invalid.");
  // One byte more than a key, to see a file that grew after its size was read.
  auto bytes = read_file_bounded(path, native_ipc_secret_size + 1, native_ipc_secret_size);
  if (!bytes) return fail("The local policy authentication secret could not be read.");
  // The bytes are adopted by the wiping type at once, so every return below leaves no plain copy
  // of a key.
  SecretString read = SecretString::adopt(std::move(*bytes));
  // Checked again after the read, because the file may have changed size between the metadata read
  // and the read itself.
  if (read.size() != native_ipc_secret_size) return fail("The local policy authentication secret is invalid.");
  const std::string_view key = read.expose();
  return SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}

Result<std::string> verify_native_envelope(const NativeInspectionEnvelope& envelope, const SecretBytes& key,
                                           Clock& clock) {
  auto now = current_unix_millis(clock);
  if (!now) return fail(now.error());
  const std::uint64_t issued = envelope.issued_at_milliseconds;
  // The skew is an absolute difference, so replies stamped in the future are bounded too; now
  // 1000000 and issued 1030001 give 30001, which is refused.
  const std::uint64_t skew = issued > *now ? issued - *now : *now - issued;
  // Identity and freshness are checked before any decoding, so a stale or foreign reply never has
  // its payload decoded.
  if (envelope.schema_version != 1 || envelope.key_id != native_key_id || skew > native_max_skew_millis)
    return fail("The local policy response identity is invalid.");
  // The payload is copied content (a redacted text): it is decoded once, and the decoded buffer
  // becomes the result; the MAC input is fed piece by piece rather than copied.
  auto payload = base64_decode(envelope.payload);
  if (!payload) return fail("The local policy response payload is invalid.");
  std::string bytes;
  bytes.reserve(payload->size());
  bytes.append(reinterpret_cast<const char*>(payload->data()), payload->size());
  // The decoded byte vector is wiped as soon as its content has moved into the string that becomes
  // the result.
  wipe(*payload);
  auto signature = base64_decode(envelope.signature);
  if (!signature) {
    wipe(bytes);
    return fail("The local policy response signature is invalid.");
  }
  // The MAC is computed from the envelope's own key id, nonce and time, which are exactly what the
  // sender hashed.
  const auto tag = native_mac(key, envelope.key_id, envelope.nonce, issued, bytes);
  // A constant-time comparison keeps the time taken from depending on how many leading bytes of
  // the tag match.
  if (!constant_time_equal(std::span<const std::uint8_t>(tag), *signature)) {
    wipe(bytes);
    return fail("The local policy response signature is invalid.");
  }
  return bytes;
}

Status validate_native_decision(const NativeInspectionDecision& decision, std::string_view request_id) {
  // Tying the decision to this request's identifier rejects a validly signed decision that answers
  // a different request.
  bool valid = decision.schema_version == 1 && decision.request_id == request_id;
  const auto action = parse_inspection_action(decision.action);
  valid = valid && action.has_value() && decision.reason_code.size() <= max_reason_code &&
          decision.detector_types.size() <= max_detector_types;
  // Each detector type name is limited to 64 bytes, in addition to the limit of 16 types.
  for (const auto& type : decision.detector_types) valid = valid && type.size() <= max_detector_type;
  // Run only once the earlier checks pass, so *action is dereferenced only when the action has
  // parsed.
  if (valid) {
    // A redacted text must come with "redact" and only with it; an approval identifier must come
    // with "requireApproval" and only with it.
    valid = decision.redacted_content.has_value() == (*action == InspectionAction::redact) &&
            decision.approval_id.has_value() == (*action == InspectionAction::require_approval);
  }
  if (!valid) return fail(std::string(decision_invalid));
  return {};
}

namespace {

// The exchange of every request, its payload's bytes written by `encode_payload` once the key
// and the clock are read.
Task<Result<NativeInspectionDecision>> send_signed_request(const NativeInspectionClient& client, std::string url,
                                                           std::string request_id,
                                                           const std::function<Result<std::string>()>& encode_payload) {
  // The client's settings are shared by all its copies, so the clock used for stamping is the same
  // one the reply is checked against.
  Clock& clock = *client.http->clock;
  // The key is read anew for every exchange, before any payload is encoded, so a missing key fails
  // without the content being written into a buffer.
  auto key = read_native_ipc_secret(client.secret_path);
  if (!key) co_return fail(key.error());
  auto issued = current_unix_millis(clock);
  if (!issued) co_return fail(issued.error());
  // A text request carries copied content: every buffer holding it is wiped once the exchange ends.
  auto json = encode_payload();
  if (!json) co_return fail("The native inspection request could not be encoded.");
  WipeOnExit wipe_json{*json};
  std::string nonce = uuid_v4_string();
  while (nonce == request_id) nonce = uuid_v4_string();
  std::string body = encode_native_envelope(*key, *json, *issued, nonce);
  WipeOnExit wipe_body{body};

  auto target = parse_loopback_url(url);
  if (!target) co_return fail("The local policy service did not respond.");
  LoopbackRequest request;
  request.method = "POST";
  request.url = std::move(*target);
  request.headers = {{"content-type", "application/json"}, {"cache-control", "no-store"}};
  request.body = body;
  // The time limit is chosen by comparing URLs: only the file inspection URL gets the file
  // timeout; text and outcome requests get the text timeout.
  const auto limit = url == client.inspect_file_url ? client.http->file_timeout : client.http->text_timeout;
  auto reply = co_await loopback_http_exchange(request, 200, limit, native_max_reply_body);
  if (!reply) co_return fail("The local policy service did not respond.");
  // The reply carries copied content too (a redacted text): its body, the envelope's payload
  // and the verified bytes are wiped on the way out; the decision is the caller's to wipe.
  WipeOnExit wipe_reply{reply->body};
  // A reply that is not status 200 is refused before its body is parsed.
  if (reply->status != 200) co_return fail("The local policy service rejected the inspection request.");
  if (!reply->body_read) co_return fail("The local policy service returned a malformed response.");
  auto envelope = parse_json_as_wiped<NativeInspectionEnvelope>(reply->body);
  if (!envelope) co_return fail("The local policy service returned a malformed response.");
  // The reply body, the envelope's payload and the verified bytes each get their own guard, so
  // every copy of the reply content is wiped on the way out.
  WipeOnExit wipe_payload{envelope->payload};
  auto verified = verify_native_envelope(*envelope, *key, clock);
  if (!verified) co_return fail(verified.error());
  WipeOnExit wipe_verified{*verified};
  auto decision = parse_json_as_wiped<NativeInspectionDecision>(*verified);
  if (!decision) co_return fail("The local policy decision is malformed.");
  // The decision returned is moved out and not wiped here; the caller owns it and any redacted
  // text in it.
  if (auto valid = validate_native_decision(*decision, request_id); !valid) co_return fail(valid.error());
  co_return std::move(*decision);
}

// The text is only read: callers keep it, in the wiping type or wiped on their way out.
Task<Result<NativeInspectionDecision>> inspect_text(NativeInspectionClientCell& cell, std::string_view content,
                                                    std::string target) {
  auto client = co_await installed_client(cell);
  if (!client) co_return fail("The local policy service is not ready.");
  // The size limit counts bytes, not characters: 1048576 bytes is the largest content accepted,
  // and empty content is refused.
  if (content.empty() || content.size() > native_text_max_bytes)
    co_return fail("Clipboard text is empty or exceeds the inspection limit.");
  auto now = current_unix_millis(*client->http->clock);
  if (!now) co_return fail(now.error());
  NativeInspectionRequest request;
  request.request_id = uuid_v4_string();
  // The target always becomes present here, so text requests never write targetBundleID as null
  // through this path.
  request.target_bundle_id = std::move(target);
  request.content_byte_count = content.size();
  request.content = content;
  // The deadline is an absolute Unix time in milliseconds: now plus 3000.
  request.deadline = *now + native_text_deadline_millis;
  std::string id = request.request_id;
  std::string url = client->inspect_url;
  // The lambda holds the request by reference; the request, and the caller's text it views, stay
  // alive because the exchange is awaited inside this coroutine frame.
  auto encode = [&request] { return encode_native_text_request(request); };
  co_return co_await send_signed_request(*client, std::move(url), std::move(id), encode);
}

}  // namespace

Task<Result<NativeInspectionDecision>> send_native_request(const NativeInspectionClient& client, std::string url,
                                                           std::string request_id, nlohmann::ordered_json payload) {
  // The payload's string values are wiped once the exchange ends, whatever its result.
  WipeOnExit wipe_payload{payload};
  auto encode = [&payload] { return dump_json_checked(payload); };
  co_return co_await send_signed_request(client, std::move(url), std::move(request_id), encode);
}

Task<Result<NativeInspectionDecision>> inspect_native_text(NativeInspectionClientCell& cell, std::string content,
                                                           std::string target) {
  // The argument is this coroutine's own copy of the text; it is wiped after the exchange, once
  // inspect_text no longer views it.
  WipeOnExit wipe_argument{content};
  co_return co_await inspect_text(cell, content, std::move(target));
}

Task<Result<NativeInspectionDecision>> inspect_native_text(DesktopSupervisor& supervisor, const SecretString& content,
                                                           std::string target) {
  auto cell = supervisor.inspection_client;
  // The wiping type's text is viewed directly, so no plain copy of it is made for the exchange.
  co_return co_await inspect_text(*cell, content.expose(), std::move(target));
}

Task<Result<NativeInspectionDecision>> inspect_native_file(NativeInspectionClientCell& cell,
                                                           std::filesystem::path file_path, std::string display_name,
                                                           std::uint64_t size_bytes, std::optional<std::string> target,
                                                           NativeInspectionMode mode) {
  auto client = co_await installed_client(cell);
  if (!client) co_return fail("The local policy service is not ready.");
  auto now = current_unix_millis(*client->http->clock);
  if (!now) co_return fail(now.error());
  NativeFileInspectionRequest request;
  request.request_id = uuid_v4_string();
  request.target_bundle_id = std::move(target);
  // The service opens the file by this text: it must name the same file.
  auto path_text = platform::path_to_utf8(file_path);
  if (!path_text) co_return fail("The file path is not valid Unicode text.");
  request.file_path = std::move(*path_text);
  request.display_name = std::move(display_name);
  request.size_bytes = size_bytes;
  // File decisions get the longer deadline of 60000 ms after now, within the 65 s file timeout.
  request.deadline = *now + native_file_deadline_millis;
  // Both observation modes mark the request as observation only; only a clipboard copy asks for a
  // decision to apply.
  request.observation_only = mode != NativeInspectionMode::clipboard_copy;
  if (mode == NativeInspectionMode::ai_application_observation) request.ai_application = true;
  std::string id = request.request_id;
  std::string url = client->inspect_file_url;
  co_return co_await send_native_request(*client, std::move(url), std::move(id), native_request_json(request));
}

Task<Status> report_native_outcome(NativeInspectionClientCell& cell, std::string request_id, InspectionOutcome outcome) {
  auto client = co_await installed_client(cell);
  if (!client) co_return fail("The local policy service is not ready.");
  // The outcome URL is derived from the text inspection URL, so an outcome exchange uses the text
  // timeout.
  std::string url = replace_all(client->inspect_url, "/inspect", "/outcome");
  auto payload = native_outcome_json(request_id, outcome);
  // The reply still has to pass verification and validation against the same request identifier,
  // but the decision itself is discarded.
  auto decision = co_await send_native_request(*client, std::move(url), std::move(request_id), std::move(payload));
  if (!decision) co_return fail(decision.error());
  co_return Status{};
}

Task<Result<NativeInspectionDecision>> inspect_native_text(DesktopSupervisor& supervisor, std::string content,
                                                           std::string target) {
  // The supervisor's cell handle is copied into a local before the first await.
  auto cell = supervisor.inspection_client;
  co_return co_await inspect_native_text(*cell, std::move(content), std::move(target));
}

Task<Result<NativeInspectionDecision>> inspect_native_file(DesktopSupervisor& supervisor,
                                                           std::filesystem::path file_path, std::string display_name,
                                                           std::uint64_t size_bytes, std::optional<std::string> target,
                                                           NativeInspectionMode mode) {
  auto cell = supervisor.inspection_client;
  co_return co_await inspect_native_file(*cell, std::move(file_path), std::move(display_name), size_bytes,
                                         std::move(target), mode);
}

Task<Status> report_native_outcome(DesktopSupervisor& supervisor, std::string request_id, InspectionOutcome outcome) {
  auto cell = supervisor.inspection_client;
  co_return co_await report_native_outcome(*cell, std::move(request_id), outcome);
}

}  // namespace tessaryn
