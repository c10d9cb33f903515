/*
 * Sends JSON POSTs to the control plane and turns every failure into one fixed sentence for the
 * user. send_control_plane_request hands off to send_request, which builds a fresh client, checks
 * the origin and resolves the API path under it, then lists the hosts a redirect may reach. It
 * keeps the client and request in shared storage and runs `attempt` on a blocking thread, up to
 * three times. Only connection failures are retried, after the target's delays on its clock. A
 * reply of any status comes back once its body is within the size limit.
 * control_plane_status_error and transport_error choose the sentence.
 */
#include "trust/control_plane.hpp"

#include <algorithm>

#include "base/constants.hpp"
#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Every sentence a control-plane failure can show, in one place.
namespace sentence {
constexpr std::string_view no_client = "Tessaryn could not initialize a secure connection.";
constexpr std::string_view url_invalid = "The Tessaryn application URL is invalid.";
constexpr std::string_view url_no_host = "The Tessaryn application URL must include a host.";
constexpr std::string_view url_loopback = "Production Tessaryn builds cannot use a loopback application URL.";
constexpr std::string_view url_not_https = "The Tessaryn application must use HTTPS. HTTP is allowed only on this device.";
constexpr std::string_view url_not_origin =
    "The Tessaryn application URL must be an origin without credentials or an API path.";
constexpr std::string_view path_invalid = "The Tessaryn API path is invalid.";
constexpr std::string_view path_outside = "The Tessaryn API path resolved outside the configured application.";
constexpr std::string_view timed_out =
    "Tessaryn did not respond before the enrollment request timed out. Check your connection and try again.";
constexpr std::string_view unreachable =
    "Tessaryn could not reach the sign-in service. Check your internet connection and try again.";
constexpr std::string_view bad_redirect =
    "Tessaryn received an unexpected sign-in redirect. Try again or contact your administrator.";
constexpr std::string_view insecure =
    "Tessaryn could not establish a secure connection to the sign-in service. Try again.";
constexpr std::string_view invalid_reply = "Tessaryn returned an invalid enrollment response.";
constexpr std::string_view unreadable_reply = "Tessaryn returned an unreadable enrollment response.";
constexpr std::string_view unauthorized = "This endpoint authorization is invalid, expired, or already used.";
constexpr std::string_view not_enrolled = "This device is no longer enrolled with Tessaryn. Sign in again to re-enroll.";
constexpr std::string_view already_completed = "This endpoint authorization was already completed.";
constexpr std::string_view too_many = "Too many enrollment attempts. Wait before trying again.";
}  // namespace sentence

// The status is left empty for failures that come from configuration or the transport. It is set
// only when a reply was received.
ControlPlaneError error_of(std::string_view text, std::optional<int> status = std::nullopt) {
  return ControlPlaneError{std::string(text), status};
}

// For 503, if the phrase table gives "Service Unavailable", this yields "Tessaryn returned HTTP
// 503 Service Unavailable during enrollment."; a status with no phrase gets "<unknown status
// code>".
std::string status_sentence(int status) {
  std::string_view reason = http_reason_phrase(status);
  std::string code = std::to_string(status);
  code += ' ';
  code += reason.empty() ? std::string_view("<unknown status code>") : reason;
  return "Tessaryn returned HTTP " + code + " during enrollment.";
}

// Plain text comparison against exactly these three host spellings.
bool is_loopback_host(const Url& url) {
  const auto& host = url.host();
  return host && (*host == "localhost" || *host == "127.0.0.1" || *host == "[::1]");
}

// Any other status, 304 included, is never followed and goes back as the reply.
bool is_followed_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A failed attempt: the transport's failure, and whether an earlier hop had reached the server.
struct AttemptFailure {
  // The transport's failure: its kind, whether a connection was made, and its description.
  HttpFailure failure;
  // Set when the failure happened on the redirect hop, so is_connection_failure refuses a retry.
  bool reached_server = false;
};

// One attempt: the request and, when the rule allows it, one redirect. Blocking.
std::expected<HttpResponse, AttemptFailure> attempt(ControlPlaneClient& client, const HttpRequestBuilder& request,
                                                    const Url& first_url, const std::vector<std::string>& hosts,
                                                    std::chrono::milliseconds total) {
  // A body that could not be written fails before anything is sent, with kind `other`, so
  // transport_error shows the "secure connection" sentence.
  if (request.body_error) {
    return std::unexpected(AttemptFailure{{HttpFailureKind::other, false, *request.body_error}, false});
  }
  // One deadline covers both hops. With 12000 ms in total and a first hop taking 9000 ms, the
  // redirect gets about 3000 ms.
  const auto deadline = SteadyClock::now() + total;
  std::vector<Url> visited{first_url};
  std::string method = request.method;
  // Cleared once a redirect turns the request into a GET; the body and its Content-Type header are
  // then left out.
  bool with_body = true;
  for (;;) {
    const std::string url = visited.back().href();
    std::vector<HttpHeaderView> headers;
    for (const auto& [name, value] : request.headers) {
      if (!with_body && ascii_iequals(name, "content-type")) continue;
      headers.push_back({name, value.expose()});
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // This can trigger only on the redirect hop (given a positive total). It is marked connected
    // and reached_server, so it is never retried.
    if (left <= 0ms) {
      return std::unexpected(
          AttemptFailure{{HttpFailureKind::timed_out, true, "the request timed out before its redirect"}, true});
    }
    HttpRequest http;
    http.method = method;
    http.url = url;
    http.headers = headers;
    http.body = with_body ? request.body.expose() : std::string_view();
    http.total_timeout = left;
    // The transport gets the limit too; send_request checks the size again after reading.
    http.max_body_bytes = control_plane_reply_limit;
    HttpOutcome outcome = client.transport().send(http);
    // `visited.size() > 1` means the failing send was the redirect, so the server had already
    // answered once.
    if (!outcome) return std::unexpected(AttemptFailure{std::move(outcome.error()), visited.size() > 1});

    HttpResponse& reply = *outcome;
    // After one redirect has been followed, a second 3xx is returned as the reply, so the loop
    // sends at most twice.
    if (!is_followed_redirect_status(reply.status) || visited.size() >= 2) return std::move(reply);
    auto location = reply.header("location");
    if (!location) return std::move(reply);
    // A relative Location is resolved against the URL just requested.
    auto next = visited.back().resolve(*location);
    // The redirect is followed only to https and to a host in `hosts` by exact match; an empty
    // host list blocks every redirect.
    if (!next || next->scheme() != "https" || !next->host() ||
        std::find(hosts.begin(), hosts.end(), *next->host()) == hosts.end()) {
      return std::move(reply);  // not followed: the 3xx is the reply
    }
    // 301 and 302 turn a POST into a GET, 303 turns anything but HEAD into one; 307 and 308
    // repeat the request as it was.
    if (((reply.status == 301 || reply.status == 302) && method == "POST") ||
        (reply.status == 303 && method != "GET" && method != "HEAD")) {
      method = "GET";
      with_body = false;
    }
    visited.push_back(std::move(*next));
  }
}

// TLS and other failures, a body that could not be written among them, share the "secure
// connection" sentence.
ControlPlaneError transport_error(HttpFailureKind kind) {
  switch (kind) {
    case HttpFailureKind::timed_out: return error_of(sentence::timed_out);
    case HttpFailureKind::connect_failed: return error_of(sentence::unreachable);
    case HttpFailureKind::redirect: return error_of(sentence::bad_redirect);
    case HttpFailureKind::tls:
    case HttpFailureKind::other: break;
  }
  return error_of(sentence::insecure);
}

// No connection was made: refused, unreachable, or nothing within the connect time-out.
bool is_connection_failure(const AttemptFailure& f) {
  // A failure on the redirect hop is never a connection failure, whatever its kind.
  if (f.reached_server) return false;
  // A time-out counts only if no connection was made, meaning the connect time-out ran out; a
  // time-out while waiting for the reply is not retried.
  return f.failure.kind == HttpFailureKind::connect_failed ||
         (f.failure.kind == HttpFailureKind::timed_out && !f.failure.connected);
}

}  // namespace

// Only the origin is set; the time-outs, retry delays, platform transport and real clock keep
// ControlPlaneTarget's defaults.
ControlPlaneTarget production_control_plane_target() {
  ControlPlaneTarget target;
  target.origin = std::string(constants::control_plane_origin);
  return target;
}

HttpClientSettings set_client_user_agent(HttpClientSettings settings) {
  settings.user_agent = std::string(control_plane_user_agent);
  return settings;
}

HttpClientSettings control_plane_client_settings(const ControlPlaneTarget& target) {
  HttpClientSettings settings;
  settings.connect_timeout = target.connect_timeout;
  // The request time-out becomes the client's total time-out; `attempt` also gives each send the
  // time left before its own deadline.
  settings.total_timeout = target.request_timeout;
  settings.tcp_keepalive = target.tcp_keepalive;
  return set_client_user_agent(std::move(settings));
}

Result<ControlPlaneClient> build_control_plane_client(const ControlPlaneTarget& target) {
  HttpClientSettings settings = control_plane_client_settings(target);
  // A factory error and a null transport both end in the same sentence.
  auto transport = target.make_transport ? target.make_transport(settings) : make_http_transport(settings);
  if (!transport || !*transport) return fail(std::string(sentence::no_client));
  return ControlPlaneClient(std::move(*transport), std::move(settings));
}

Result<std::string> configured_application_url(std::string_view origin) {
  const std::string_view text = trim(origin);
  auto url = Url::parse(text);
  if (!url) return fail(std::string(sentence::url_invalid));
  if (!url->host() || url->host_kind() == HostKind::none) return fail(std::string(sentence::url_no_host));
  if (is_loopback_host(*url)) return fail(std::string(sentence::url_loopback));
  if (url->scheme() != "https") return fail(std::string(sentence::url_not_https));
  const std::string path = url->path();
  if (url->has_credentials() || url->query() || url->fragment() || !(path.empty() || path == "/")) {
    return fail(std::string(sentence::url_not_origin));
  }
  std::string_view result = text;
  while (result.ends_with('/')) result.remove_suffix(1);
  return std::string(result);
}

Result<std::string> configured_application_url() {
  return configured_application_url(constants::control_plane_origin);
}

Result<Url> resolve_api_url(std::string_view path, std::string_view origin) {
  // The origin is checked again on every resolution, so a bad origin fails every path.
  auto application = configured_application_url(origin);
  if (!application) return fail(std::move(application.error()));
  // The added "/" makes the base a directory, so relative paths land under the root.
  auto base = Url::parse(*application + "/");
  if (!base) return fail(std::string(sentence::url_invalid));
  // A path written as a reference to another host ("//host/x") is refused even though the
  // leading slashes are dropped below.
  if (auto as_written = base->resolve(path); as_written && origins_differ(*as_written, *base)) {
    return fail(std::string(sentence::path_outside));
  }
  std::string_view relative = path;
  while (relative.starts_with('/')) relative.remove_prefix(1);
  auto resolved = base->resolve(relative);
  if (!resolved) return fail(std::string(sentence::path_invalid));
  if (origins_differ(*resolved, *base)) return fail(std::string(sentence::path_outside));
  return std::move(*resolved);
}

Result<Url> resolve_api_url(std::string_view path) {
  return resolve_api_url(path, constants::control_plane_origin);
}

bool origins_differ(const Url& a, const Url& b) {
  return a.scheme() != b.scheme() || a.host() != b.host() || a.port_or_default() != b.port_or_default();
}

// "app.example.com" gives ["app.example.com", "example.com"]. An IP address, a single-label host
// or a host ending in its only dot gives just the host itself.
std::vector<std::string> control_plane_redirect_hosts(const Url& origin) {
  std::vector<std::string> hosts;
  if (!origin.host()) return hosts;
  const std::string& host = *origin.host();
  hosts.push_back(host);
  if (origin.host_kind() == HostKind::domain) {
    if (auto dot = host.find('.'); dot != std::string::npos && dot + 1 < host.size()) {
      hosts.push_back(host.substr(dot + 1));
    }
  }
  return hosts;
}

// The client is not used. The method keeps the builder's default POST and no headers are set.
HttpRequestBuilder new_http_request(const ControlPlaneClient&, const Url& url) {
  HttpRequestBuilder request;
  request.url = url.href();
  return request;
}

// A Content-Type the caller already set, in any letter case, is kept as it is.
HttpRequestBuilder& set_json_body(HttpRequestBuilder& request, SecretString json_text) {
  request.body = std::move(json_text);
  const bool has_type = std::any_of(request.headers.begin(), request.headers.end(),
                                    [](const auto& h) { return ascii_iequals(h.first, "content-type"); });
  if (!has_type) request.headers.emplace_back("Content-Type", SecretString("application/json"));
  return request;
}

HttpRequestBuilder& set_json_body(HttpRequestBuilder& request, const nlohmann::ordered_json& value) {
  // A value that cannot be written is not an error yet: body_error is recorded and `attempt` fails
  // the send with it.
  auto text = dump_json_checked(value);
  if (!text) {
    request.body_error = "the request body could not be written as JSON";
    return request;
  }
  return set_json_body(request, SecretString::adopt(std::move(*text)));
}

HttpRequestBuilder& set_json_body(HttpRequestBuilder& request, const nlohmann::json& value) {
  auto text = dump_json_checked(value);
  if (!text) {
    request.body_error = "the request body could not be written as JSON";
    return request;
  }
  return set_json_body(request, SecretString::adopt(std::move(*text)));
}

// The body is moved out of the reply. A failed read returns the transport's body_error text
// instead.
Result<SecretString> collect_response_body(HttpResponse& reply) {
  if (reply.body_state == HttpBodyState::failed) return fail(reply.body_error);
  return SecretString::adopt(std::move(reply.body));
}

const JsonRecord<ApiErrorBody>& json_record(std::type_identity<ApiErrorBody>) {
  static const JsonRecord<ApiErrorBody> record{
      {field("message", &ApiErrorBody::message, nullable()), field("error", &ApiErrorBody::error, nullable())},
      JsonRecordOptions{.unknown = UnknownMembers::skip, .array_form = ArrayForm::none}};
  return record;
}

std::optional<ApiErrorBody> parse_api_error_body(std::string_view body) {
  auto parsed = parse_json_as<ApiErrorBody>(body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> take_api_error_message(const ApiErrorBody& body) {
  if (body.message) return body.message;
  return body.error;
}

ControlPlaneError invalid_control_plane_reply(std::optional<int> status) {
  return error_of(sentence::invalid_reply, status);
}

// 401 and 429 always show the fixed sentence. 404, 410 and 409 prefer the server's text. Any other
// status shows the server's text, else the status sentence: a 500 with {"error":"x"} shows "x",
// and a 500 with a non-JSON body shows "Tessaryn returned HTTP 500 …".
ControlPlaneError control_plane_status_error(int status, std::string_view body) {
  std::optional<std::string> server_text;
  if (auto parsed = parse_api_error_body(body)) server_text = take_api_error_message(*parsed);
  switch (status) {
    case 401: return error_of(sentence::unauthorized, status);
    case 429: return error_of(sentence::too_many, status);
    case 404:
    case 410: return ControlPlaneError{server_text.value_or(std::string(sentence::not_enrolled)), status};
    case 409: return ControlPlaneError{server_text.value_or(std::string(sentence::already_completed)), status};
    default: return ControlPlaneError{server_text ? std::move(*server_text) : status_sentence(status), status};
  }
}

namespace {

// The procedure; a body that could not be written fails as the request is sent.
Task<ControlPlaneResult<ControlPlaneReply>> send_request(const ControlPlaneTarget& target, std::string path,
                                                         SecretString body, std::optional<std::string> body_error) {
  // A new client, and so a new transport, is built for every request.
  auto built = build_control_plane_client(target);
  if (!built) co_return std::unexpected(error_of(sentence::no_client));
  auto url = resolve_api_url(path, target.origin);
  if (!url) co_return std::unexpected(error_of(url.error()));
  // If the origin does not parse here, redirect_hosts stays empty and no redirect is followed.
  auto base = Url::parse(target.origin);

  // Shared with the blocking call, which may outlive this task when it is cancelled.
  struct Work {
    ControlPlaneClient client;
    HttpRequestBuilder request;
    Url url;
    std::vector<std::string> redirect_hosts;
  };
  auto work = std::make_shared<Work>(Work{std::move(*built), {}, *url, {}});
  if (base) work->redirect_hosts = control_plane_redirect_hosts(*base);
  work->request = new_http_request(work->client, work->url);
  set_json_body(work->request, std::move(body));
  // This overwrites any error set_json_body might have stored. The text overload sets none, so
  // only the caller's body_error counts.
  work->request.body_error = std::move(body_error);

  AsyncClock& clock = *target.clock;
  // With two delays this allows three attempts: fail, wait 200 ms, fail, wait 600 ms, fail, then
  // the error. Each attempt gets the full request time-out.
  const std::size_t max_attempts = target.retry_delays.size() + 1;
  for (std::size_t number = 1;; ++number) {
    // Named, not a temporary of the co_await: g++ 12 destroys such closures twice.
    auto send_once = [work, total = target.request_timeout] {
      return attempt(work->client, work->request, work->url, work->redirect_hosts, total);
    };
    auto outcome = co_await run_blocking(send_once);
    if (!outcome) {
      const AttemptFailure& failure = outcome.error();
      // Only a connection failure with attempts left is retried; every other failure, and the last
      // attempt, ends the request at once.
      if (is_connection_failure(failure) && number < max_attempts) {
        const auto delay = target.retry_delays[number - 1];
        log_warn(control_plane_log_target, "Tessaryn control-plane connection failed; retrying",
                 {{"path", path},
                  {"attempt", static_cast<std::uint64_t>(number)},
                  {"retry_delay_ms", static_cast<std::int64_t>(delay.count())},
                  {"error", failure.failure.description}});
        co_await clock.sleep_for(delay);
        continue;
      }
      log_warn(control_plane_log_target, "Tessaryn control-plane request failed",
               {{"path", path},
                {"attempts", static_cast<std::uint64_t>(number)},
                {"error", failure.failure.description}});
      co_return std::unexpected(transport_error(failure.failure.kind));
    }

    HttpResponse& reply = *outcome;
    // A declared Content-Length over the limit is refused before the body is touched.
    if (reply.content_length && *reply.content_length > control_plane_reply_limit) {
      co_return std::unexpected(error_of(sentence::invalid_reply, reply.status));
    }
    auto collected = collect_response_body(reply);
    if (!collected) co_return std::unexpected(error_of(sentence::unreadable_reply, reply.status));
    // The limit is inclusive: 262144 bytes pass and 262145 fail, whether the transport reports it
    // as too_large or the collected body is larger.
    if (reply.body_state == HttpBodyState::too_large || collected->size() > control_plane_reply_limit) {
      co_return std::unexpected(error_of(sentence::invalid_reply, reply.status));
    }
    // Every status comes back here, an unfollowed 3xx included; callers decide what a non-2xx
    // means.
    ControlPlaneReply result{reply.status, std::move(*collected)};
    co_return result;
  }
}

}  // namespace

Task<ControlPlaneResult<ControlPlaneReply>> send_control_plane_request(const ControlPlaneTarget& target,
                                                                        std::string path, SecretString body) {
  return send_request(target, std::move(path), std::move(body), std::nullopt);
}

Task<ControlPlaneResult<ControlPlaneReply>> send_control_plane_request(const ControlPlaneTarget& target,
                                                                        std::string path,
                                                                        nlohmann::ordered_json body) {
  // A value that cannot be written is sent on as an empty body with body_error set, so the failure
  // surfaces in `attempt` as a transport failure.
  auto text = dump_json_checked(body);
  if (!text) {
    return send_request(target, std::move(path), SecretString(),
                        std::string("the request body could not be written as JSON"));
  }
  return send_request(target, std::move(path), SecretString::adopt(std::move(*text)), std::nullopt);
}

}  // namespace tessaryn
