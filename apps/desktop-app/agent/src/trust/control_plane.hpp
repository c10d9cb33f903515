#pragma once
// The agent's client of the organisation's control plane: one way to build the HTTP client,
// one base URL (the built-in application origin) with a safe resolution of API paths under it,
// one request procedure (a small retry for connection failures, at most one redirect and only
// to the production hosts over https, a size limit on replies) and one table that turns every
// failure into a fixed sentence for the user.
//
// Every call takes a ControlPlaneTarget. The product only ever uses
// production_control_plane_target(); tests keep its origin and swap the transport for one that
// reaches a fake on loopback, so origin checks and the redirect rule always run.
#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async_clock.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "base/url.hpp"
#include "platform/http_transport.hpp"

namespace tessaryn {

inline constexpr std::string_view control_plane_user_agent = "Tessaryn-Desktop/0.4.1";
// A reply body of exactly this many bytes is still accepted.
inline constexpr std::size_t control_plane_reply_limit = 262144;
inline constexpr std::string_view control_plane_log_target = "tessaryn_desktop_lib::services::control_plane";

// The failure of a control-plane operation: the sentence to show and, when the failure came
// from a reply, that reply's HTTP status. Callers hand the sentence on unchanged.
struct ControlPlaneError {
  std::string sentence;
  std::optional<int> status;

  friend bool operator==(const ControlPlaneError&, const ControlPlaneError&) = default;
};

template <class T>
using ControlPlaneResult = std::expected<T, ControlPlaneError>;

using HttpTransportFactory =
    std::function<Result<std::unique_ptr<HttpTransport>>(const HttpClientSettings& settings)>;

// Where the client connects and with which limits.
struct ControlPlaneTarget {
  std::string origin;  // the application origin; its checks always apply
  std::chrono::milliseconds connect_timeout{4000};
  std::chrono::milliseconds request_timeout{12000};  // connecting included, to the end of the body
  std::chrono::seconds tcp_keepalive{30};
  // Waits after the first and the second failed connection.
  std::array<std::chrono::milliseconds, 2> retry_delays{std::chrono::milliseconds(200),
                                                        std::chrono::milliseconds(600)};
  HttpTransportFactory make_transport;  // the platform's transport when empty
  AsyncClock* clock = &real_async_clock();
};

// The built-in origin, the fixed limits and the platform transport.
ControlPlaneTarget production_control_plane_target();

// ---- client ----

// The settings every control-plane client uses, User-Agent included.
HttpClientSettings control_plane_client_settings(const ControlPlaneTarget& target);
// The settings with the User-Agent "Tessaryn-Desktop/0.4.1".
HttpClientSettings set_client_user_agent(HttpClientSettings settings);

class ControlPlaneClient {
 public:
  ControlPlaneClient(std::unique_ptr<HttpTransport> transport, HttpClientSettings settings)
      : transport_(std::move(transport)), settings_(std::move(settings)) {}
  HttpTransport& transport() { return *transport_; }
  const HttpClientSettings& settings() const { return settings_; }

 private:
  std::unique_ptr<HttpTransport> transport_;
  HttpClientSettings settings_;
};

// Fails with "Tessaryn could not initialize a secure connection."
Result<ControlPlaneClient> build_control_plane_client(const ControlPlaneTarget& target);

// ---- origin and paths ----

// The application origin without trailing "/", after the checks on it; each failed check has
// its own sentence.
Result<std::string> configured_application_url(std::string_view origin);
Result<std::string> configured_application_url();  // the built-in origin

// An API path resolved under the application origin; a result outside it is refused.
Result<Url> resolve_api_url(std::string_view path, std::string_view origin);
Result<Url> resolve_api_url(std::string_view path);  // under the built-in origin

// True when the origins differ in scheme, host or port.
bool origins_differ(const Url& a, const Url& b);

// The two hosts a redirect may lead to: the origin's host and that host without its first
// label (only the first when it has a single label).
std::vector<std::string> control_plane_redirect_hosts(const Url& origin);

// ---- requests and replies ----

// A POST to one URL; the body and any header values stay in wiping storage.
struct HttpRequestBuilder {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, SecretString>> headers;
  SecretString body;
  std::optional<std::string> body_error;  // set when the body could not be written
};

HttpRequestBuilder new_http_request(const ControlPlaneClient& client, const Url& url);
// The value as compact JSON and, unless the request has one, Content-Type "application/json".
// A value that cannot be written (text that is not UTF-8) makes the later send fail.
HttpRequestBuilder& set_json_body(HttpRequestBuilder& request, const nlohmann::ordered_json& value);
HttpRequestBuilder& set_json_body(HttpRequestBuilder& request, const nlohmann::json& value);
// For a body the caller wrote as JSON text itself.
HttpRequestBuilder& set_json_body(HttpRequestBuilder& request, SecretString json_text);

// All bytes of a reply's body (taken out of the reply), or the transport's description of why
// reading failed. No limit is applied here.
Result<SecretString> collect_response_body(HttpResponse& reply);

struct ApiErrorBody {
  std::optional<std::string> message;
  std::optional<std::string> error;
};
// None when the bytes are not a JSON object of that shape (a member given twice included).
std::optional<ApiErrorBody> parse_api_error_body(std::string_view body);
// `message`, else `error`, else none.
std::optional<std::string> take_api_error_message(const ApiErrorBody& body);

// ---- the request procedure ----

// A reply within the size limit, whatever its status. Replies may carry credentials, so the
// body is kept in wiping storage.
struct ControlPlaneReply {
  int status = 0;
  SecretString body;
};

// Sends the body as a JSON POST to the path under the target's origin: client, URL, attempts
// with the retry of connection failures, the redirect rule, the size limit and the reading of
// the body. Any status comes back as a reply; operations that treat some statuses themselves
// start from here.
Task<ControlPlaneResult<ControlPlaneReply>> send_control_plane_request(const ControlPlaneTarget& target,
                                                                        std::string path, SecretString body);
// Same with a JSON value as the body.
Task<ControlPlaneResult<ControlPlaneReply>> send_control_plane_request(const ControlPlaneTarget& target,
                                                                        std::string path,
                                                                        nlohmann::ordered_json body);

// The failure for a reply whose status is not 2xx, chosen by status and the reply's
// ApiErrorBody.
ControlPlaneError control_plane_status_error(int status, std::string_view body);

// "Tessaryn returned an invalid enrollment response.", for replies that do not read as the
// operation expects.
ControlPlaneError invalid_control_plane_reply(std::optional<int> status);

// A 2xx reply read as the record R (strict JSON, nesting at most 128 levels); any other status
// through control_plane_status_error.
template <class R>
ControlPlaneResult<R> read_control_plane_reply(const ControlPlaneReply& reply) {
  if (reply.status < 200 || reply.status > 299) {
    return std::unexpected(control_plane_status_error(reply.status, reply.body.expose()));
  }
  auto document = parse_json_strict(reply.body.expose());
  if (!document) return std::unexpected(invalid_control_plane_reply(reply.status));
  auto record = read_json_as<R>(*document);
  wipe_json_strings(*document);
  if (!record) return std::unexpected(invalid_control_plane_reply(reply.status));
  return std::move(*record);
}

// The whole procedure for an operation whose 2xx reply is the record R.
template <class R, class Body>
Task<ControlPlaneResult<R>> post_control_plane_request(const ControlPlaneTarget& target, std::string path,
                                                       Body body) {
  auto reply = co_await send_control_plane_request(target, std::move(path), std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_control_plane_reply<R>(*reply);
}

}  // namespace tessaryn
