/*
 * Runs browser-based device enrollment in two halves that share a pending record in the credential
 * vault. The start refuses managed or already connected devices and clears a device binding whose
 * key no longer matches. It then binds a loopback listener, sends a PKCE challenge and state to
 * the control plane, stores the state, verifier and returned browser URL as the pending record,
 * starts the callback server and opens the browser. The completion reloads that record, checks the
 * callback URL against it, exchanges the code and verifier for enrollment credentials, commits
 * them and provisions the desktop agent. Both halves run under the application's activation lock.
 */
#include "trust/browser_enrollment.hpp"

#include <array>
#include <utility>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "trust/authorization_callback.hpp"
#include "trust/control_plane.hpp"
#include "trust/endpoint_identity.hpp"
#include "trust/service_grants.hpp"
#include "trust/validators.hpp"

namespace tessaryn {

namespace {

using namespace std::chrono_literals;

namespace sentence {
constexpr std::string_view awaiting = "Complete endpoint authorization in your browser.";
constexpr std::string_view active = "Desktop protection is active on this endpoint.";
constexpr std::string_view managed = "This endpoint is managed. Update its enrollment through device management.";
// This sentence, binding_not_cleared and no_callback are prefixes: the first two end in a space
// and no_callback in an open parenthesis, because callers append the store or bind error text (and
// the closing ").") to them.
constexpr std::string_view cannot_store = "Tessaryn cannot store endpoint credentials on this device. ";
constexpr std::string_view binding_not_cleared = "Tessaryn could not clear the obsolete device binding. ";
constexpr std::string_view already_connected = "This endpoint is already connected to an Tessaryn organization.";
constexpr std::string_view no_browser = "Tessaryn could not open the system browser.";
constexpr std::string_view no_callback = "Tessaryn could not open a secure local authorization callback (";
constexpr std::string_view invalid_begin_reply = "Tessaryn returned an invalid browser authorization response.";
constexpr std::string_view unsafe_path = "Tessaryn returned an unsafe browser authorization path.";
constexpr std::string_view application_url_invalid = "The Tessaryn application URL is invalid.";
constexpr std::string_view invalid_path = "Tessaryn returned an invalid browser authorization path.";
constexpr std::string_view not_encoded = "The pending enrollment could not be encoded.";
constexpr std::string_view pending_corrupt = "The pending browser enrollment is corrupt.";
constexpr std::string_view no_longer_active = "This device authorization is no longer active.";
constexpr std::string_view now_managed = "This endpoint is now managed. Browser enrollment was not applied.";
constexpr std::string_view now_enrolled =
    "This endpoint is already connected to an Tessaryn organization. Browser enrollment was not applied.";
constexpr std::string_view expired = "This endpoint authorization has expired. Start enrollment again.";
constexpr std::string_view callback_invalid = "The device callback is invalid.";
constexpr std::string_view unsupported_fields = "The endpoint callback contains unsupported fields.";
constexpr std::string_view duplicate_fields = "The endpoint callback contains duplicate fields.";
constexpr std::string_view invalid_state = "The endpoint callback does not contain a valid state value.";
constexpr std::string_view incomplete = "The endpoint callback is incomplete.";
constexpr std::string_view state_mismatch = "The endpoint callback did not match this enrollment request.";
constexpr std::string_view refused_default = "Endpoint authorization was not completed.";
constexpr std::string_view incompatible = "Tessaryn returned an incompatible endpoint identity.";
constexpr std::string_view invalid_approval = "Tessaryn returned an invalid endpoint service approval.";
constexpr std::string_view approval_not_encoded = "The endpoint service approval could not be encoded.";
}  // namespace sentence

constexpr std::string_view recovery_warning =
    "The stored device binding belongs to a private key this installation no longer has; starting authenticated "
    "recovery.";
constexpr std::string_view agent_version = "0.4.1";
constexpr std::string_view display_name = "Tessaryn on this Windows device";
constexpr std::string_view begin_path = "/api/endpoint-devices/browser-authorization";
constexpr std::string_view exchange_path = "/api/endpoint-devices/browser-authorization/exchange";
// Locales the callback page can be shown in; pick_callback_locale maps anything else to "en".
constexpr std::array<std::string_view, 6> callback_locales = {"en", "es", "de", "fr", "it", "pl"};
// How long after creation a pending authorization of this run may be reopened instead of started
// anew; see reusable.
constexpr auto reuse_window = 90s;

// Reads secrets straight into wiping storage.
struct SecretCodec {
  // A non-string member fails with a type error; a string is copied into wiping storage, and write
  // turns it back into a plain JSON string.
  static bool read(const nlohmann::json& value, SecretString& out, JsonReadContext& context) {
    if (!value.is_string()) return context.type_error("a string");
    out = SecretString(value.get_ref<const std::string&>());
    return true;
  }
  static nlohmann::ordered_json write(const SecretString& value) { return std::string(value.expose()); }
};

// Reply to the begin request; members beyond these four are skipped, as its json_record below
// says.
struct BeginAuthorizationResponse {
  std::string authorization_request_id;
  std::string browser_path;
  std::string expires_at;
  std::string code_challenge_method;
};


std::string store_text(const CredentialStoreError& error) { return fmt_credential_store_error(error); }

BrowserEnrollmentStatus status_of(std::string_view phase, std::string_view message) {
  return BrowserEnrollmentStatus{std::string(phase), std::string(message)};
}



const JsonRecord<BeginAuthorizationResponse>& json_record(std::type_identity<BeginAuthorizationResponse>) {
  static const JsonRecord<BeginAuthorizationResponse> record{
      {field("authorizationRequestId", &BeginAuthorizationResponse::authorization_request_id),
       field("browserPath", &BeginAuthorizationResponse::browser_path),
       field("expiresAt", &BeginAuthorizationResponse::expires_at),
       field("codeChallengeMethod", &BeginAuthorizationResponse::code_challenge_method)},
      JsonRecordOptions{.unknown = UnknownMembers::skip, .array_form = ArrayForm::none}};
  return record;
}

}  // namespace

// Field map for the stored pending record. Unknown members are refused, so a stored record with an
// extra member reads as corrupt; the last three members fall back to the custom-scheme redirect
// URI, "en" and an empty string when absent.
const JsonRecord<PendingAuthorization>& json_record(std::type_identity<PendingAuthorization>) {
  static const JsonRecord<PendingAuthorization> record{
      {field("requestId", &PendingAuthorization::request_id),
       field<SecretCodec>("state", &PendingAuthorization::state),
       field<SecretCodec>("codeVerifier", &PendingAuthorization::code_verifier),
       field("browserUrl", &PendingAuthorization::browser_url), field("expiresAt", &PendingAuthorization::expires_at),
       field("redirectUri", &PendingAuthorization::redirect_uri, defaulted(std::string(custom_scheme_redirect_uri))),
       field("locale", &PendingAuthorization::locale, defaulted(std::string("en"))),
       field("createdAt", &PendingAuthorization::created_at, defaulted(std::string()))},
      JsonRecordOptions{.unknown = UnknownMembers::refuse, .array_form = ArrayForm::none}};
  return record;
}


// Field map for the exchange reply; organizationId is read into wiping storage and unknown members
// are skipped.
const JsonRecord<EnrollmentReply>& json_record(std::type_identity<EnrollmentReply>) {
  static const JsonRecord<EnrollmentReply> record{
      {field("deviceId", &EnrollmentReply::device_id),
       field<SecretCodec>("organizationId", &EnrollmentReply::organization_id),
       field("approvedServices", &EnrollmentReply::approved_services),
       field("publicKeyThumbprint", &EnrollmentReply::public_key_thumbprint),
       field("publicKeyAlgorithm", &EnrollmentReply::public_key_algorithm),
       field("serviceGrantSignatureVersion", &EnrollmentReply::service_grant_signature_version)},
      JsonRecordOptions{.unknown = UnknownMembers::skip, .array_form = ArrayForm::none}};
  return record;
}

// A JSON object as compact text with its members in byte order of their names (nlohmann::json
// keeps them so), held as a secret; the value's strings are wiped.
Result<SecretString> sorted_json_body(nlohmann::json value) {
  // The strings are wiped before the dump result is checked, so they are wiped whether or not the
  // dump succeeded.
  auto text = dump_json_checked(value);
  wipe_json_strings(value);
  if (!text) return fail(std::move(text.error()));
  return SecretString::adopt(std::move(*text));
}


Result<PendingAuthorization> deserialize_pending_authorization(std::string_view json) {
  // Strict parse; the document's strings are wiped after the record is read, on success and
  // failure alike, since they include the state and code verifier.
  auto document = parse_json_strict(json);
  if (!document) return fail(std::move(document.error()));
  auto record = read_json_as<PendingAuthorization>(*document);
  wipe_json_strings(*document);
  if (!record) return fail(std::move(record.error()));
  return std::move(*record);
}

Result<std::string> serialize_pending_authorization(const PendingAuthorization& record) {
  // Members are written by hand in a fixed order, under the same names the record's field map
  // reads, so the text reads back through deserialize_pending_authorization.
  const std::array<std::pair<std::string_view, std::string_view>, 8> members{{
      {"requestId", record.request_id},
      {"state", record.state.expose()},
      {"codeVerifier", record.code_verifier.expose()},
      {"browserUrl", record.browser_url},
      {"expiresAt", record.expires_at},
      {"redirectUri", record.redirect_uri},
      {"locale", record.locale},
      {"createdAt", record.created_at},
  }};
  std::string text = "{";
  for (const auto& [name, value] : members) {
    // Any value that is not valid UTF-8 fails the whole record, and the partial text, which may
    // already hold the state or verifier, is wiped first.
    if (!is_valid_utf8(value)) {
      wipe(text);
      return fail(std::string(sentence::not_encoded));
    }
    // A comma goes before every member but the first: the text is just "{" until a member is
    // appended.
    if (text.size() > 1) text += ',';
    append_json_string(text, name);
    text += ':';
    append_json_string(text, value);
  }
  text += '}';
  return text;
}

Result<PendingAuthorization> load_pending_authorization(CredentialVault& vault) {
  auto stored = vault.read(VaultEntry::enrollment_browser_pending);
  if (!stored) return fail(store_text(stored.error()));
  auto record = deserialize_pending_authorization(stored->expose());
  // Any decode failure, including an unknown member, is reported only as a corrupt pending
  // enrollment; a vault failure keeps its own text.
  if (!record) return fail(std::string(sentence::pending_corrupt));
  return std::move(*record);
}

bool authorization_expired(std::string_view expires_at, SystemTime now) {
  // An expiry that does not parse counts as expired. Otherwise there are 30 s of grace: an expiry
  // at 12:00:00 stays valid until now passes 12:00:30.
  auto instant = parse_rfc3339_instant(expires_at);
  if (!instant) return true;
  return *instant < to_utc_instant(now - 30s);
}

std::string pick_callback_locale(std::optional<std::string_view> locale) {
  if (locale) {
    // Exact matches only: "en-US" or "EN" becomes "en", as does no locale at all.
    for (std::string_view known : callback_locales) {
      if (*locale == known) return std::string(known);
    }
  }
  return "en";
}

VaultResult<void> probe_credential_store(CredentialVault& vault) {
  // An immutable device id that already reads shows the store works; otherwise a write that is
  // then read back must succeed.
  if (vault.read(VaultEntry::device_immutable_id)) return {};
  return vault.write_and_read_back();
}

void set_active_authorization(const AppState& state, std::optional<std::string> request_id) {
  state.active_authorization->write(std::move(request_id));
}

// Accepts only the custom scheme with the device-authorization host, an empty or "/" path, and no
// port, credentials or fragment; the query is not looked at here.
bool is_device_authorization_callback(const Url& url) {
  if (url.scheme() != constants::url_scheme) return false;
  if (url.host() != device_authorization_host) return false;
  if (const std::string path = url.path(); !path.empty() && path != "/") return false;
  if (url.port()) return false;
  if (!url.username().empty()) return false;
  if (!url.password().empty()) return false;
  if (url.fragment()) return false;
  return true;
}

Result<AuthorizationCallback> parse_authorization_callback(std::string_view callback_url,
                                                           const PendingAuthorization& record, SystemTime now) {
  // Expiry is checked before the URL is even parsed.
  if (authorization_expired(record.expires_at, now)) return fail(std::string(sentence::expired));
  auto url = Url::parse(callback_url);
  // The URL carries the authorization code and the state.
  WipeUrlOnExit wipe_url{url};
  const bool custom = url && is_device_authorization_callback(*url);
  // A URL in the custom-scheme form is compared with the custom-scheme redirect URI; any other URL
  // must match the loopback redirect URI stored with the record, including its port.
  auto expected = Url::parse(custom ? custom_scheme_redirect_uri : std::string_view(record.redirect_uri));
  if (!url || !expected) return fail(std::string(sentence::callback_invalid));
  // Ports are compared with defaults filled in, so an explicit default port equals an absent one.
  if (url->scheme() != expected->scheme() || url->host() != expected->host() ||
      url->port_or_default() != expected->port_or_default() || url->path() != expected->path() ||
      !url->username().empty() || !url->password().empty() || url->fragment()) {
    return fail(std::string(sentence::callback_invalid));
  }

  std::optional<std::string> code, state, error, description;
  std::vector<FormField> fields =
      parse_form_urlencoded(url->query() ? std::string_view(*url->query()) : std::string_view());
  // Every parsed field value is wiped when the function returns, whichever path it takes.
  struct WipeFields {
    std::vector<FormField>& fields;
    ~WipeFields() {
      for (FormField& f : fields) wipe(f.value);
    }
  } wipe_fields{fields};
  struct WipeMembers {
    std::optional<std::string>* members[2];
    ~WipeMembers() {
      for (auto* m : members) {
        if (*m) wipe(**m);
      }
    }
  } wipe_members{{&code, &state}};
  // Each field must be one of the four names and appear once: "code=a&code=b" fails as duplicate
  // and "code=a&scope=x" as unsupported.
  for (FormField& f : fields) {
    std::optional<std::string>* slot = f.name == "code"                ? &code
                                       : f.name == "state"             ? &state
                                       : f.name == "error"             ? &error
                                       : f.name == "error_description" ? &description
                                                                       : nullptr;
    if (slot == nullptr) return fail(std::string(sentence::unsupported_fields));
    if (*slot) return fail(std::string(sentence::duplicate_fields));
    *slot = f.value;
  }
  // The state must be present and 43 to 128 bytes long, whether the callback grants or refuses.
  if (!state || state->size() < 43 || state->size() > 128) return fail(std::string(sentence::invalid_state));
  AuthorizationCallback outcome;
  if (code) {
    // A code rules out an error and must be 80 to 160 bytes long.
    if (error || code->size() < 80 || code->size() > 160) return fail(std::string(sentence::incomplete));
    outcome = AuthorizationCode{SecretString(*code), SecretString(*state)};
  } else {
    // Without a code, an error of 1 to 120 bytes is required; a description is used only when it
    // is 1 to 240 bytes, else the default refusal sentence is.
    if (!error || error->empty() || error->size() > 120) return fail(std::string(sentence::incomplete));
    const bool described = description && !description->empty() && description->size() <= 240;
    outcome = AuthorizationRefusal{*error, described ? *description : std::string(sentence::refused_default),
                                   SecretString(*state)};
  }
  // The state is compared last, in constant time, after all shape checks; a refusal must carry the
  // right state too, or it is reported as a mismatch instead.
  if (!constant_time_equals(*state, record.state.expose())) return fail(std::string(sentence::state_mismatch));
  return outcome;
}

namespace {

// Step 6 of the start: a device id whose key is gone, or whose thumbprint is another key's.
Status recover_obsolete_binding(CredentialVault& vault, const VaultResult<SecretString>& device_id,
                                const VaultResult<SecretString>& private_key, const EndpointIdentity& identity) {
  auto thumbprint = vault.read(VaultEntry::device_public_key_thumbprint);
  const bool key_missing = !private_key && private_key.error().is_missing();
  const bool other_key = thumbprint && !constant_time_equals(thumbprint->expose(), identity.public_key_thumbprint);
  // Acts only when a device id reads and either the private key is reported missing or the stored
  // thumbprint differs from the current identity's; a thumbprint that fails to read counts as no
  // difference.
  if (!device_id || !(key_missing || other_key)) return {};
  log_warn(browser_enrollment_log_target, recovery_warning);
  std::optional<CredentialStoreError> first;
  // Removes every vault entry but the immutable device id and the private key, keeps going past
  // failures, and reports only the first.
  for (VaultEntry entry : all_vault_entries()) {
    if (entry == VaultEntry::device_immutable_id || entry == VaultEntry::device_private_key) continue;
    auto removed = vault.remove(entry);
    if (!removed && !first) first = removed.error();
  }
  if (first) return fail(std::string(sentence::binding_not_cleared) + store_text(*first));
  return {};
}

// Whether the stored record is the live authorization of this run, made less than 90 s ago.
bool reusable(const PendingAuthorization& record, const AppState& state, SystemTime now) {
  const std::optional<std::string> active = state.active_authorization->read();
  // The record must belong to the authorization marked active in this run; an empty or absent
  // active id never matches.
  if (!active || active->empty() || *active != record.request_id) return false;
  if (authorization_expired(record.expires_at, now)) return false;
  auto created = parse_rfc3339(record.created_at);
  if (!created) return false;
  // For example, a record created 60 s ago is reused; at 90 s or more, or with a createdAt that
  // does not parse, the start begins anew.
  return now - *created < reuse_window;
}

// Whole seconds until expiry plus 120, within 120..3600; 120 when the expiry does not read.
std::chrono::seconds callback_lifetime(std::string_view expires_at, SystemTime now) {
  auto instant = parse_rfc3339_instant(expires_at);
  if (!instant) return 120s;
  const UtcInstant current = to_utc_instant(now);
  std::int64_t seconds = instant->seconds - current.seconds;
  // Example: expiry 12:10:00.2 and now 12:00:00.5 give 600 s, minus 1 for the smaller fraction, so
  // 599; plus 120 makes 719 s.
  if (instant->nanoseconds < current.nanoseconds) seconds -= 1;
  // Toward zero: a negative difference with a fraction rounds up.
  if (seconds < 0 && instant->nanoseconds != current.nanoseconds) seconds += 1;
  // Example of the negative path: expiry 11:59:58.7 and now 12:00:00.2 give -2, then -1 after
  // rounding toward zero, plus 120 is 119, clamped up to 120; an expiry two hours away gives 3600.
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds + 120, 120, 3600));
}

// The browser URL: browserPath resolved on the application origin, and staying there.
Result<std::string> browser_url_of(const EnrollmentServices& services, std::string_view browser_path) {
  auto origin = configured_application_url(services.control_plane.origin);
  if (!origin) return fail(std::move(origin.error()));
  // The path is resolved against the configured origin with "/" appended.
  auto base = Url::parse(*origin + "/");
  if (!base) return fail(std::string(sentence::application_url_invalid));
  auto resolved = base->resolve(browser_path);
  if (!resolved) return fail(std::string(sentence::invalid_path));
  // The resolved URL must keep the base's origin and scheme; a path that resolves to another host
  // is refused as unsafe.
  if (!same_origin(*resolved, *base) || resolved->scheme() != base->scheme()) return fail(std::string(sentence::unsafe_path));
  return resolved->href();
}

Task<Result<BrowserEnrollmentStatus>> begin_locked(EnrollmentServicesPtr services, AppHandle app, AppState state,
                                            std::optional<std::string> locale) {
  CredentialVault& vault = services->the_vault();
  Clock& clock = *services->clock;
  // Managed devices are refused first; a failure to read the managed setting also fails the start.
  auto managed = services->read_managed_enrollment();
  if (!managed) co_return fail(std::move(managed.error()));
  if (*managed) co_return fail(std::string(sentence::managed));
  // The credential store is probed before anything else is written to it.
  if (auto probed = probe_credential_store(vault); !probed) {
    co_return fail(std::string(sentence::cannot_store) + store_text(probed.error()));
  }
  auto device_id = vault.read(VaultEntry::device_id);
  auto private_key = vault.read(VaultEntry::device_private_key);
  // A missing private key is allowed and handled by the recovery step; any other read error stops
  // the start.
  if (!private_key && !private_key.error().is_missing()) co_return fail(store_text(private_key.error()));
  // The identity is loaded or created before recovery, which compares its thumbprint with the
  // stored one.
  auto identity = load_or_create_endpoint_identity(vault, services->identity);
  if (!identity) co_return fail(std::move(identity.error()));
  if (auto recovered = recover_obsolete_binding(vault, device_id, private_key, *identity); !recovered) {
    co_return fail(std::move(recovered.error()));
  }

  // Stored agent credentials with every approved service granted mean the device is already
  // connected; credentials without full grants fall through.
  if (load_desktop_agent_credentials(vault)) {
    auto granted = all_approved_services_granted(vault);
    if (!granted) co_return fail(std::move(granted.error()));
    if (*granted) co_return fail(std::string(sentence::already_connected));
  }
  auto enrolled = check_stored_identity_complete(vault);
  if (!enrolled) co_return fail(std::move(enrolled.error()));
  // A complete stored identity is finished by provisioning the agent and returns ACTIVE with no
  // browser step.
  if (*enrolled) {
    Task<Status> provision = provision_and_start_desktop_agent(services, state);
    auto provisioned = co_await std::move(provision);
    if (!provisioned) co_return fail(std::move(provisioned.error()));
    co_return status_of("ACTIVE", sentence::active);
  }

  // A reusable stored record just reopens its browser URL; any other loaded record is removed,
  // ignoring a removal failure, and a new one is started. An entry that fails to load is left in
  // place here.
  if (auto pending = load_pending_authorization(vault)) {
    if (reusable(*pending, state, clock.now())) {
      if (!app->open_url(pending->browser_url)) co_return fail(std::string(sentence::no_browser));
      co_return status_of("AWAITING_BROWSER", sentence::awaiting);
    }
    (void)vault.remove(VaultEntry::enrollment_browser_pending);
  }

  // The listener is bound before the request, so its port can go into the redirect URI sent to the
  // server.
  auto listener = bind_loopback_listener(app->executor(), services->refuse_loopback_bind);
  if (!listener) co_return fail(std::string(sentence::no_callback) + listener.error() + ").");
  auto redirect_uri = loopback_redirect_uri(**listener);
  if (!redirect_uri) co_return fail(std::move(redirect_uri.error()));

  auto state_text = generate_enrollment_material(32, services->identity);
  if (!state_text) co_return fail(std::move(state_text.error()));
  SecretString pkce_state = SecretString::adopt(std::move(*state_text));
  auto verifier_text = generate_enrollment_material(32, services->identity);
  if (!verifier_text) co_return fail(std::move(verifier_text.error()));
  SecretString verifier = SecretString::adopt(std::move(*verifier_text));
  // Fresh state and verifier are made each time; the challenge is the base64url SHA-256 of the
  // verifier, the S256 method named in the body.
  const std::string challenge = base64url_encode(sha256(verifier.expose()));
  const std::string callback_locale = pick_callback_locale(locale);

  // Members are set in any order; sorted_json_body emits them in byte order of their names.
  nlohmann::json body = nlohmann::json::object();
  body["agentVersion"] = agent_version;
  body["approvedServices"] = {"DESKTOP_AGENT", "MCP_AGENT", "AI_GATEWAY"};
  body["codeChallenge"] = challenge;
  body["codeChallengeMethod"] = "S256";
  body["displayName"] = display_name;
  body["immutableDeviceId"] = identity->immutable_device_id;
  body["locale"] = callback_locale;
  body["os"] = "WINDOWS";
  body["publicKeyAlgorithm"] = "ED25519";
  body["publicKeyPem"] = identity->public_key_pem;
  body["redirectUri"] = *redirect_uri;
  body["state"] = std::string(pkce_state.expose());
  auto body_text = sorted_json_body(std::move(body));
  Task<ControlPlaneResult<ControlPlaneReply>> send = send_control_plane_request(
      services->control_plane, std::string(begin_path), body_text ? std::move(*body_text) : SecretString());
  auto sent = co_await std::move(send);
  if (!sent) co_return fail(std::move(sent.error().sentence));
  auto reply = read_control_plane_reply<BeginAuthorizationResponse>(*sent);
  if (!reply) co_return fail(std::move(reply.error().sentence));

  const SystemTime now = clock.now();
  // The reply must echo S256, name a request id and not already be expired, with the 30 s grace.
  if (reply->code_challenge_method != "S256" || reply->authorization_request_id.empty() ||
      authorization_expired(reply->expires_at, now)) {
    co_return fail(std::string(sentence::invalid_begin_reply));
  }
  // Only a single leading slash is accepted: "//host/x" would resolve to another host, so it is
  // refused before resolution.
  if (!reply->browser_path.starts_with('/') || reply->browser_path.starts_with("//")) {
    co_return fail(std::string(sentence::unsafe_path));
  }
  auto browser_url = browser_url_of(*services, reply->browser_path);
  if (!browser_url) co_return fail(std::move(browser_url.error()));

  // The record keeps what the completion needs: the state to match, the verifier for the exchange,
  // and the redirect URI to compare and send again.
  PendingAuthorization record;
  record.request_id = reply->authorization_request_id;
  record.state = std::move(pkce_state);
  record.code_verifier = std::move(verifier);
  record.browser_url = *browser_url;
  record.expires_at = reply->expires_at;
  record.redirect_uri = *redirect_uri;
  record.locale = callback_locale;
  // createdAt is this moment in RFC 3339 with a Z suffix; reusable parses it back.
  record.created_at = format_rfc3339(now, 0, UtcSuffix::Z);
  auto encoded = serialize_pending_authorization(record);
  if (!encoded) co_return fail(std::move(encoded.error()));
  // The serialized text goes into wiping storage before the write, since it holds the state and
  // verifier.
  SecretString encoded_secret = SecretString::adopt(std::move(*encoded));
  if (auto written = vault.write(VaultEntry::enrollment_browser_pending, encoded_secret.expose()); !written) {
    co_return fail(store_text(written.error()));
  }
  // The record is stored and marked active before the server starts, so a callback that arrives at
  // once finds the stored record.
  set_active_authorization(state, record.request_id);
  // The deadline is on the steady clock, two minutes past the authorization's expiry and at most
  // an hour away.
  const SteadyTime deadline = clock.steady_now() + callback_lifetime(record.expires_at, now);
  // The server runs detached on the app executor and owns the listener from here on.
  spawn_detached(app->executor(),
                 run_authorization_callback_server(services, app, std::move(*listener), record.request_id, deadline),
                 browser_enrollment_log_target);
  // A failure to open the browser is reported, though the record stays stored and the server keeps
  // listening.
  if (!app->open_url(record.browser_url)) co_return fail(std::string(sentence::no_browser));
  co_return status_of("AWAITING_BROWSER", sentence::awaiting);
}

Task<Status> complete_locked(EnrollmentServicesPtr services, AppState state, std::string callback_url) {
  // It carries the authorization code and the state.
  WipeStringOnExit wipe_callback{callback_url};
  CredentialVault& vault = services->the_vault();
  auto stored = vault.read(VaultEntry::enrollment_browser_pending);
  // Only an entry reported missing ends here as no longer active; other read errors go on and
  // surface when the record is loaded below.
  if (!stored && stored.error().is_missing()) co_return fail(std::string(sentence::no_longer_active));
  auto managed = services->read_managed_enrollment();
  if (!managed) co_return fail(std::move(managed.error()));
  // A device that has become managed drops the pending record; removal errors are ignored.
  if (*managed) {
    (void)vault.remove(VaultEntry::enrollment_browser_pending);
    co_return fail(std::string(sentence::now_managed));
  }
  // A device enrolled meanwhile (by token) keeps its enrolment: the authorization can no longer
  // apply.
  auto enrolled = check_stored_identity_complete(vault);
  if (!enrolled) co_return fail(std::move(enrolled.error()));
  if (*enrolled || load_desktop_agent_credentials(vault)) {
    (void)vault.remove(VaultEntry::enrollment_browser_pending);
    co_return fail(std::string(sentence::now_enrolled));
  }
  // The record is loaded only after these checks and under the activation lock the start also
  // holds, so a start cannot replace it midway.
  auto record = load_pending_authorization(vault);
  if (!record) co_return fail(std::move(record.error()));
  auto callback = parse_authorization_callback(callback_url, *record, services->clock->now());
  if (!callback) co_return fail(std::move(callback.error()));

  // A refusal ends the authorization: the record is removed and the refusal's message returned,
  // unless the removal itself fails.
  if (auto* refusal = std::get_if<AuthorizationRefusal>(&*callback)) {
    auto removed = vault.remove(VaultEntry::enrollment_browser_pending);
    if (!removed) co_return fail(store_text(removed.error()));
    co_return fail(std::move(refusal->message));
  }
  const auto& granted = std::get<AuthorizationCode>(*callback);
  // The exchange sends the code, the stored verifier, the redirect URI and the stored state, which
  // the parse has already matched.
  nlohmann::json body = nlohmann::json::object();
  body["code"] = std::string(granted.code.expose());
  body["codeVerifier"] = std::string(record->code_verifier.expose());
  body["redirectUri"] = record->redirect_uri;
  body["state"] = std::string(record->state.expose());
  auto body_text = sorted_json_body(std::move(body));
  Task<ControlPlaneResult<ControlPlaneReply>> send = send_control_plane_request(
      services->control_plane, std::string(exchange_path), body_text ? std::move(*body_text) : SecretString());
  auto sent = co_await std::move(send);
  // A transport failure and an unreadable reply are treated alike.
  auto reply = sent ? read_control_plane_reply<EnrollmentReply>(*sent)
                    : ControlPlaneResult<EnrollmentReply>(std::unexpected(std::move(sent.error())));
  // Either failure removes the pending record, so a retry must start enrollment again.
  if (!reply) {
    (void)vault.remove(VaultEntry::enrollment_browser_pending);
    co_return fail(std::move(reply.error().sentence));
  }

  // These checks leave the record in place: the algorithm, the grant signature version and a
  // 64-character thumbprint must match what this agent uses.
  if (reply->public_key_algorithm != "ED25519" ||
      reply->service_grant_signature_version != service_grant_context || reply->public_key_thumbprint.size() != 64) {
    co_return fail(std::string(sentence::incompatible));
  }
  auto identity = load_or_create_endpoint_identity(vault, services->identity);
  if (!identity) co_return fail(std::move(identity.error()));
  // The thumbprint must be this installation's own key, compared in constant time.
  if (!constant_time_equals(reply->public_key_thumbprint, identity->public_key_thumbprint)) {
    co_return fail(std::string(sentence::incompatible));
  }
  if (auto checked = validate_endpoint_identifier(reply->device_id); !checked) co_return fail(std::move(checked.error()));
  if (auto checked = validate_endpoint_identifier(reply->organization_id.expose()); !checked) {
    co_return fail(std::move(checked.error()));
  }
  const auto& services_list = reply->approved_services;
  bool has_desktop_agent = false;
  // Every approved service must parse and DESKTOP_AGENT must be among them, so ["MCP_AGENT"] alone
  // is refused.
  for (const std::string& text : services_list) {
    if (!parse_endpoint_service(text)) co_return fail(std::string(sentence::invalid_approval));
    if (text == "DESKTOP_AGENT") has_desktop_agent = true;
  }
  if (services_list.empty() || !has_desktop_agent) co_return fail(std::string(sentence::invalid_approval));
  auto approved = encode_json_string_list(services_list);
  if (!approved) co_return fail(std::string(sentence::approval_not_encoded));

  if (auto committed = commit_enrollment_credentials(vault, reply->device_id, reply->organization_id.expose(), *approved,
                                                     reply->public_key_thumbprint);
      !committed) {
    co_return fail(std::move(committed.error()));
  }
  // Servers are ended only after the commit succeeds, so a failing commit leaves them running.
  end_authorization_callback_servers(state);
  Task<Status> provision = provision_and_start_desktop_agent(services, state);
  // The provisioning result is the result of the whole completion.
  co_return co_await std::move(provision);
}

}  // namespace

Task<Result<BrowserEnrollmentStatus>> begin_browser_enrollment(EnrollmentServicesPtr services, AppHandle app, AppState state,
                                                        std::optional<std::string> locale) {
  // The activation lock is held for the whole start, through every await in begin_locked.
  Task<AsyncMutex::Guard> take = state.activation_lock->lock();
  AsyncMutex::Guard guard = co_await std::move(take);
  Task<Result<BrowserEnrollmentStatus>> run = begin_locked(std::move(services), std::move(app), state, std::move(locale));
  co_return co_await std::move(run);
}

Task<Status> complete_browser_enrollment(EnrollmentServicesPtr services, AppHandle app, std::string callback_url) {
  // The activation lock is taken from a clone of the app state, and held until the completion
  // returns.
  AppState state = clone_app_state(get_app_state(app));
  Task<AsyncMutex::Guard> take = state.activation_lock->lock();
  AsyncMutex::Guard guard = co_await std::move(take);
  Task<Status> run = complete_locked(std::move(services), state, std::move(callback_url));
  Status outcome = co_await std::move(run);

  // The status event carries ACTIVE or the failure sentence; the main window, when present, is
  // then shown and focused on either outcome.
  const BrowserEnrollmentStatus status = outcome ? status_of("ACTIVE", sentence::active) : status_of("ERROR", outcome.error());
  if (new_event_name(enrollment_status_event)) (void)app->emit(enrollment_status_event, browser_enrollment_status_json(status));
  if (app->has_window("main")) {
    (void)app->show_window("main");
    (void)app->focus_window("main");
  }
  co_return outcome;
}

Task<void> run_browser_enrollment_completion(EnrollmentServicesPtr services, AppHandle app, std::string callback_url) {
  // The outcome is dropped here; complete_browser_enrollment has already reported it through its
  // status event and window handling.
  Task<Status> complete = complete_browser_enrollment(std::move(services), std::move(app), std::move(callback_url));
  (void)co_await std::move(complete);
}

}  // namespace tessaryn
