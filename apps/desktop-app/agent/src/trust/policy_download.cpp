/*
 * Fetches the organisation's policy bundle and returns it only once it is verified and validated.
 * download_signed_policy checks the URL, credential and organisation first, then sends a single
 * GET through a blocking transport run off the coroutine. It maps each kind of failure to one user
 * sentence, then runs signature verification and the bundle checks in that order.
 * fetch_policy_with_proof first signs a data-plane proof for the same GET and passes the proof
 * headers as extra headers. Each blocking step owns its inputs through a shared object, so an
 * abandoned call never reads freed memory.
 */
#include "trust/policy_download.hpp"

#include <memory>
#include <optional>

#include "base/crypto.hpp"
#include "base/logging.hpp"
#include "base/url.hpp"
#include "trust/policy_signature.hpp"
#include "trust/validators.hpp"

namespace tessaryn {

namespace {

// Fixed user-facing sentences for the failures below; a non-2xx status outside 401, 403 and 429
// gets a sentence built from its number instead.
constexpr std::string_view no_client = "Tessaryn could not initialize a secure connection.";
constexpr std::string_view timed_out = "The protection service did not respond in time.";
constexpr std::string_view unreachable = "Tessaryn could not reach the protection service.";
constexpr std::string_view credential_refused =
    "This Desktop agent key is invalid, expired, revoked, or assigned to another environment.";
constexpr std::string_view too_many = "Too many enrollment attempts. Wait before trying again.";
constexpr std::string_view invalid_bundle = "The protection service returned an invalid policy bundle.";

// SHA-256 of "null", the JSON form of the absent body of a GET.
constexpr std::string_view absent_body = "null";

// Every failure path returns through here, and only the 401/403 branch passes refused = true,
// marking the credential itself as rejected.
std::unexpected<PolicyDownloadError> refuse(std::string sentence, bool refused = false) {
  return std::unexpected(PolicyDownloadError{std::move(sentence), refused});
}

struct VerificationWork {
  std::string body;
  std::string anchors;
  bool required = false;
  SystemTime now;
};

struct Exchange {
  std::unique_ptr<HttpTransport> transport;
  std::string url;
  std::vector<std::pair<std::string, SecretString>> headers;
};

}  // namespace

Task<PolicyDownloadResult> download_signed_policy(std::string protection_service_url, SecretString credential,
                                                  SecretString organization_id, ExtraHeaders extra_headers,
                                                  PolicyDownloadTarget target) {
  // Inputs are checked in the order URL, credential, organisation, before any transport exists;
  // the first failure's sentence is returned and nothing is sent.
  auto origin = validate_protection_service_url(protection_service_url);
  if (!origin) co_return refuse(std::move(origin.error()));
  auto checked_credential = validate_service_credential(credential.expose());
  if (!checked_credential) co_return refuse(std::move(checked_credential.error()));
  auto organization = validate_organization_id(organization_id.expose());
  if (!organization) co_return refuse(std::move(organization.error()));
  // The client is handed the parser's own serialization, so that what was checked and what is
  // requested can never be read differently.
  auto url = Url::parse(*origin + "/v1/policy");
  if (!url) co_return refuse("The protection service URL is invalid.");

  HttpClientSettings settings;
  settings.total_timeout = target.total_timeout;
  // A factory from the target replaces the platform transport, and either way the target's timeout
  // bounds the whole exchange; a failed factory ends the call before any request.
  auto transport = target.make_transport ? target.make_transport(settings) : make_http_transport(settings);
  if (!transport) co_return refuse(std::string(no_client));

  auto exchange = std::make_shared<Exchange>();
  exchange->transport = std::move(*transport);
  exchange->url = url->href();
  // Header values stay SecretString, and the bearer credential among them is only exposed while
  // the request views are built inside the blocking call; extra headers, such as the proof headers
  // from fetch_policy_with_proof, follow the fixed ones.
  exchange->headers.emplace_back("Authorization", bearer_authorization(checked_credential->expose()));
  exchange->headers.emplace_back("x-tessaryn-client-name", SecretString("Tessaryn Desktop"));
  exchange->headers.emplace_back("x-tessaryn-client-version", SecretString("0.4.1"));
  exchange->headers.emplace_back("x-tessaryn-policy-format", SecretString("signed-v1"));
  for (auto& [name, value] : extra_headers) exchange->headers.emplace_back(name, SecretString(value));

  // Blocking: the transport waits for the whole reply. Shared, because a cancelled task may
  // leave the call running.
  auto send = [exchange] {
    // The views borrow from exchange->headers, which lives as long as the lambda holds the shared
    // Exchange.
    std::vector<HttpHeaderView> views;
    for (const auto& [name, value] : exchange->headers) views.push_back({name, value.expose()});
    HttpRequest request;
    request.method = "GET";
    request.url = exchange->url;
    request.headers = views;
    // The transport is given the same cap that the reply size is checked against below.
    request.max_body_bytes = policy_reply_limit;
    return exchange->transport->send(request);
  };
  HttpOutcome outcome = co_await run_blocking(send);
  if (!outcome) {
    log_warn(policy_download_log_target, "The policy download failed.", {{"error", outcome.error().description}});
    // Only a timeout gets its own sentence, and every other transport failure reads as
    // unreachable; the technical description goes to the log, not to the user.
    co_return refuse(std::string(outcome.error().kind == HttpFailureKind::timed_out ? timed_out : unreachable));
  }
  HttpResponse& reply = *outcome;
  // Only 401 and 403 are flagged as credential refusals; 429 and other codes are plain failures,
  // e.g. 503 gives "The protection service returned HTTP 503."
  if (reply.status == 401 || reply.status == 403) co_return refuse(std::string(credential_refused), true);
  if (reply.status == 429) co_return refuse(std::string(too_many));
  if (reply.status < 200 || reply.status > 299) {
    co_return refuse("The protection service returned HTTP " + std::to_string(reply.status) + ".");
  }
  // A truncated or oversized body is refused before any parsing, so verification always sees a
  // complete reply of at most policy_reply_limit bytes.
  if (reply.body_state != HttpBodyState::complete || reply.body.size() > policy_reply_limit) {
    co_return refuse(std::string(invalid_bundle));
  }

  // The target's clock must not be null (the default is the real clock); its time is read once
  // here and is the instant the signature window is judged at.
  Clock& clock = *target.clock;
  const std::string anchors =
      target.trust_anchors_json.empty() ? std::string(builtin_policy_trust_anchors()) : target.trust_anchors_json;
  // Owned by the call: a cancelled task may leave it running.
  auto work = std::make_shared<VerificationWork>(
      VerificationWork{std::move(reply.body), anchors, policy_signatures_required(target.environment), clock.now()});
  // Verification also runs off the coroutine; the body was moved into the shared work, so the
  // lambda owns everything it reads.
  auto verify = [work] {
    return verify_policy_reply(work->body, PolicyVerificationInputs{work->anchors, work->required, work->now});
  };
  auto verified = co_await run_blocking(verify);
  if (!verified) co_return refuse(verified.error().sentence());
  // A valid signature proves only where the bundle came from; the organisation match and limits
  // are checked afterwards, so a signed bundle for another organisation is still refused.
  auto validated = validate_policy_bundle(std::move(*verified), organization->expose());
  if (!validated) co_return refuse(std::move(validated.error()));
  co_return std::move(*validated);
}

Task<PolicyDownloadResult> fetch_policy_with_proof(std::string protection_service_url, SecretString credential,
                                                   SecretString organization_id, PolicyDownloadTarget target) {
  // The proof covers a hash of the request body; a GET has no body, so the hash is taken over the
  // text "null".
  const std::string body_hash = sha256_hex(absent_body);
  ProofSources sources = target.proof_sources;
  // Signing runs as blocking work with its own copies of the proof sources and hash; a failure
  // returns its sentence before any download starts.
  auto sign = [sources, body_hash] {
    return sign_data_plane_request(desktop_agent_service, "GET", "/v1/policy", body_hash, sources);
  };
  auto headers = co_await run_blocking(sign);
  if (!headers) co_return refuse(std::move(headers.error()));
  // The signed headers become the download's extra headers, sent after the fixed ones.
  ExtraHeaders extra(headers->begin(), headers->end());
  Task<PolicyDownloadResult> download = download_signed_policy(
      std::move(protection_service_url), std::move(credential), std::move(organization_id), std::move(extra),
      std::move(target));
  // The download's result passes through unchanged, including its credential_refused flag.
  co_return co_await std::move(download);
}

}  // namespace tessaryn
