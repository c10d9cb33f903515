#pragma once
// The client of the sidecar's local policy service: copied text and files are sent for a
// decision, and what was done with a decision is reported back. Every request and reply is a
// NativeInspectionEnvelope signed with HMAC-SHA-256 under the 32-byte key the sidecar keeps in
// its private state directory ("native-ipc-secret.bin"), read anew for every exchange.
//
// Use (from the clipboard worker or file observation):
//   auto decision = co_await inspect_native_text(*supervisor, text, "notepad.exe");
//   if (!decision) { classify decision.error() ...; }        // one sentence, see below
//   else switch (decision->action_kind()) { ... }             // validated for this request
//   co_await report_native_outcome(*supervisor, decision->request_id, InspectionOutcome::applied);
//
// Replies are believed only when the signature verifies under the key this exchange read,
// the reply was issued within 30 s of the agent's clock, and the decision answers this very
// request (its request identifier) and obeys the decision rules. Failures are fixed English
// sentences, given in the table of send_native_request below; callers classify them by
// substring, so their wording is part of this interface. Nothing is retried or logged here.
//
// Thread safety: any number of exchanges may run at once; the only shared state is the
// supervisor's client cell, read briefly to take a copy of the client.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async_mutex.hpp"
#include "base/clock.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"

namespace tessaryn {

struct DesktopSupervisor;

// The application a request names when the one in front cannot be told.
inline constexpr std::string_view unknown_desktop_application = "unknown.desktop.application";
inline constexpr std::string_view native_key_id = "fkrld-lugzlh-eycs-l2";
inline constexpr std::string_view native_ipc_secret_name = "native-ipc-secret.bin";
inline constexpr std::size_t native_ipc_secret_size = 32;
inline constexpr std::uint64_t native_max_skew_millis = 30000;
inline constexpr std::size_t native_text_max_bytes = 1048576;
inline constexpr std::uint64_t native_text_deadline_millis = 3000;
inline constexpr std::uint64_t native_file_deadline_millis = 60000;
inline constexpr std::chrono::milliseconds native_text_timeout{4000};
inline constexpr std::chrono::milliseconds native_file_timeout{65000};
// A reply holds one decision; a bigger body is refused as malformed.
inline constexpr std::size_t native_max_reply_body = 8 * 1024 * 1024;

enum class InspectionAction : std::uint8_t { allow, monitor, coach, redact, require_approval, block };
// "allow", "monitor", "coach", "redact", "requireApproval", "block".
std::string_view inspection_action_name(InspectionAction action);
// Exact, case-sensitive.
std::optional<InspectionAction> parse_inspection_action(std::string_view text);

enum class InspectionOutcome : std::uint8_t { applied, failed, stale };
// "applied", "failed", "stale".
std::string_view inspection_outcome_name(InspectionOutcome outcome);

// Who is asking for a file decision: a clipboard copy, an observed use by a known AI
// application, or another observed use.
enum class NativeInspectionMode : std::uint8_t { clipboard_copy, ai_application_observation, other_observation };

// The wire envelope of every request and reply.
struct NativeInspectionEnvelope {
  std::uint8_t schema_version = 1;
  std::string key_id;
  std::string nonce;
  std::uint64_t issued_at_milliseconds = 0;
  std::string payload;    // standard base64 of the message's JSON bytes
  std::string signature;  // standard base64 of the 32-byte tag

  bool operator==(const NativeInspectionEnvelope&) const = default;
};

// The payload of a text inspection.
struct NativeInspectionRequest {
  std::uint8_t schema_version = 1;
  std::string request_id;
  std::string source = "clipboardText";
  std::optional<std::string> target_bundle_id;  // written as null when absent
  std::string_view content;                      // the copied text, kept alive by the caller
  std::uint64_t content_byte_count = 0;
  std::uint64_t deadline = 0;
};

// The payload of a file inspection.
struct NativeFileInspectionRequest {
  std::uint8_t schema_version = 1;
  std::string request_id;
  std::optional<std::string> target_bundle_id;  // left out when absent
  std::string file_path;
  std::string display_name;
  std::uint64_t size_bytes = 0;
  std::uint64_t deadline = 0;
  bool observation_only = false;
  std::optional<bool> ai_application;  // left out when absent; written only as true
};

// The payload of every reply. A decision handed out by this client has passed
// validate_native_decision for its request: action_kind() then always has a value, and
// redacted_content / approval_id are present exactly for "redact" / "requireApproval" (null
// counts as absent).
struct NativeInspectionDecision {
  std::uint8_t schema_version = 0;
  std::string request_id;
  std::string action;
  std::string reason_code;
  std::uint64_t policy_version = 0;
  std::optional<std::string> policy_name;
  std::optional<std::string> redacted_content;
  std::optional<std::string> approval_id;
  std::vector<std::string> detector_types;

  InspectionAction action_kind() const;
  bool operator==(const NativeInspectionDecision&) const = default;
};

const JsonRecord<NativeInspectionEnvelope>& json_record(std::type_identity<NativeInspectionEnvelope>);
const JsonRecord<NativeInspectionDecision>& json_record(std::type_identity<NativeInspectionDecision>);
nlohmann::ordered_json native_request_json(const NativeInspectionRequest& request);
// The compact JSON bytes of a text request, the same as dump_json_checked(native_request_json(
// request)) gives, written straight from the content into one buffer of the exact size (a copy
// of a megabyte of copied text is made once, and no grown-out buffer is left unwiped).
// "The native inspection request could not be encoded." when the content is not UTF-8.
Result<std::string> encode_native_text_request(const NativeInspectionRequest& request);
nlohmann::ordered_json native_request_json(const NativeFileInspectionRequest& request);
// {"outcome":…,"requestID":…} (keys sorted).
nlohmann::ordered_json native_outcome_json(std::string_view request_id, InspectionOutcome outcome);

// How a client talks: its clock (the envelope times) and its time limits.
struct NativeHttpSettings {
  Clock* clock = &real_clock();
  std::chrono::milliseconds text_timeout = native_text_timeout;
  std::chrono::milliseconds file_timeout = native_file_timeout;
};

// Installed by the supervisor while a ready sidecar runs; copies share the settings.
struct NativeInspectionClient {
  std::string inspect_url;       // http://127.0.0.1:{port}/v1/native/inspect
  std::string inspect_file_url;  // http://127.0.0.1:{port}/v1/native/inspect-file
  std::filesystem::path secret_path;
  std::shared_ptr<const NativeHttpSettings> http;
};

// The sentence the supervisor records when a client cannot be made (it never fails here).
inline constexpr std::string_view native_client_init_failure = "The native inspection client could not be initialized.";
Result<NativeInspectionClient> build_native_inspection_client(std::uint16_t port, const std::filesystem::path& state_dir,
                                                              std::shared_ptr<const NativeHttpSettings> http = nullptr);

// The supervisor's cell: present only while a ready sidecar runs.
struct NativeInspectionClientCell {
  AsyncRwLock lock;
  std::optional<NativeInspectionClient> client;
};

// ---- the three operations (each first copies the installed client; none installed: "The
// local policy service is not ready.", before any key or network access) ----

// `content` must be 1 to 1048576 bytes of UTF-8 ("Clipboard text is empty or exceeds the
// inspection limit." otherwise, before any key or network access).
Task<Result<NativeInspectionDecision>> inspect_native_text(NativeInspectionClientCell& cell, std::string content,
                                                           std::string target);
Task<Result<NativeInspectionDecision>> inspect_native_text(DesktopSupervisor& supervisor, std::string content,
                                                           std::string target);
// The same for text held in the wiping type (a copy made for the exchange is wiped with it).
Task<Result<NativeInspectionDecision>> inspect_native_text(DesktopSupervisor& supervisor, const SecretString& content,
                                                           std::string target);

Task<Result<NativeInspectionDecision>> inspect_native_file(NativeInspectionClientCell& cell,
                                                           std::filesystem::path file_path, std::string display_name,
                                                           std::uint64_t size_bytes, std::optional<std::string> target,
                                                           NativeInspectionMode mode);
Task<Result<NativeInspectionDecision>> inspect_native_file(DesktopSupervisor& supervisor,
                                                           std::filesystem::path file_path, std::string display_name,
                                                           std::uint64_t size_bytes, std::optional<std::string> target,
                                                           NativeInspectionMode mode);

// The reply must be a valid signed decision for the same request identifier; it is dropped.
Task<Status> report_native_outcome(NativeInspectionClientCell& cell, std::string request_id, InspectionOutcome outcome);
Task<Status> report_native_outcome(DesktopSupervisor& supervisor, std::string request_id, InspectionOutcome outcome);

// ---- the shared exchange and its parts ----

// Signs `payload` (written compactly) under a freshly read key, POSTs it to `url` (65 s for
// the file URL, 4 s otherwise) and returns the verified, validated decision. Sentences, in
// the order an exchange can meet them:
//   "The system clock is invalid."
//   "The local policy authentication secret is unavailable."   (no key file)
//   "The local policy authentication secret is invalid."       (directory, link, not 32 bytes)
//   "The local policy authentication secret could not be read."
//   "The native inspection request could not be encoded."
//   "The local policy service did not respond."
//   "The local policy service rejected the inspection request." (status other than 200)
//   "The local policy service returned a malformed response."   (not an envelope)
//   "The local policy response identity is invalid."            (schema, key id, skew > 30 s)
//   "The local policy response payload is invalid."             (payload not base64)
//   "The local policy response signature is invalid."           (not base64, or a wrong tag)
//   "The local policy decision is malformed."
//   "The local policy decision failed validation."
Task<Result<NativeInspectionDecision>> send_native_request(const NativeInspectionClient& client, std::string url,
                                                           std::string request_id, nlohmann::ordered_json payload);

// The key: a plain file (no directory, link or junction) of exactly 32 bytes.
Result<SecretBytes> read_native_ipc_secret(const std::filesystem::path& path);

// Unix time in milliseconds on `clock`; "The system clock is invalid." before 1970.
Result<std::uint64_t> current_unix_millis(Clock& clock = real_clock());

// "1\n" keyID "\n" nonce "\n" issuedAt "\n" followed by the payload's JSON bytes.
std::string native_mac_input(std::string_view key_id, std::string_view nonce, std::uint64_t issued_at_milliseconds,
                             std::string_view payload_bytes);

// Builds a signed envelope (used by test peers for replies).
NativeInspectionEnvelope sign_native_envelope(const SecretBytes& key, std::string_view payload_bytes,
                                              std::uint64_t issued_at_milliseconds, std::string nonce);
std::string native_envelope_json(const NativeInspectionEnvelope& envelope);
// The request body the client sends: native_envelope_json(sign_native_envelope(...)), written
// in one buffer of the exact size, the payload's base64 in place and the MAC computed over its
// parts, so that the copied content is in no other buffer.
std::string encode_native_envelope(const SecretBytes& key, std::string_view payload_bytes,
                                   std::uint64_t issued_at_milliseconds, std::string_view nonce);

// Checks identity, freshness and signature; returns the payload's bytes.
Result<std::string> verify_native_envelope(const NativeInspectionEnvelope& envelope, const SecretBytes& key,
                                           Clock& clock = real_clock());

// The seven decision rules; "The local policy decision failed validation." when one fails.
Status validate_native_decision(const NativeInspectionDecision& decision, std::string_view request_id);

}  // namespace tessaryn
