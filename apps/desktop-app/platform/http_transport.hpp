#pragma once
// One HTTP(S) exchange at a time over the system's HTTP stack: libcurl on Linux, WinHTTP on
// Windows. System root certificates and proxy settings, HTTP/1.1 and HTTP/2 where the stack
// offers it. The transport never follows a redirect, never decompresses and caps the reply
// body while it streams; redirect rules, size rules and sentences live in its callers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tessaryn {

// Settings of one client; every request sent through it uses them.
struct HttpClientSettings {
  std::string user_agent;
  // No connection within this time fails the attempt as a time-out before connecting.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // From the start of a request, connecting included, to the end of the reply body.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Idle time before the first TCP keep-alive probe; none leaves keep-alive off.
  std::optional<std::chrono::seconds> tcp_keepalive{};
};

// Only tests set these: a throw-away CA in place of the system roots and fixed addresses for
// host names. Production passes the defaults. The WinHTTP transport supports neither and
// refuses to be built with them.
struct HttpTransportTestOptions {
  std::filesystem::path ca_file{};  // PEM; empty: the system's roots
  // "host:port" of a URL -> "address:port" to connect to instead (name checks stay on host).
  std::vector<std::pair<std::string, std::string>> connect_to{};
};

struct HttpHeaderView {
  std::string_view name;
  std::string_view value;
};

// Views only: the caller keeps the texts alive (and wipes them) across send().
struct HttpRequest {
  std::string_view method = "POST";
  std::string_view url;  // absolute http or https URL
  std::span<const HttpHeaderView> headers;
  std::string_view body;
  // Replaces the client's total time-out for this request (a redirect's remaining time).
  std::optional<std::chrono::milliseconds> total_timeout{};
  // Larger bodies stop the transfer: an announced Content-Length above it is not read at all,
  // a streamed body is cut after one byte more.
  std::size_t max_body_bytes = SIZE_MAX;
};

enum class HttpFailureKind {
  connect_failed,  // no connection: refused, unreachable, name not resolved
  timed_out,       // connect time-out or total time-out; see HttpFailure::connected
  tls,             // handshake or certificate failure
  redirect,        // the HTTP stack itself failed over a redirect
  other,
};

// Failure before any reply header arrived.
struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::other;
  // The connection phase (TCP, a proxy's tunnel, TLS) had completed; a time-out without it
  // is a connect time-out.
  bool connected = false;
  std::string description;  // the stack's own words, for logs; never holds request content
};

struct HttpHeader {
  std::string name;
  std::string value;
};

enum class HttpBodyState {
  complete,
  too_large,  // announced or streamed beyond max_body_bytes; body holds what was read
  failed,     // reading stopped early: reset, time-out, short body; see body_error
};

// The body is wiped when the response goes away: replies may carry credentials.
struct HttpResponse {
  HttpResponse() = default;
  HttpResponse(const HttpResponse&) = default;
  HttpResponse(HttpResponse&&) noexcept = default;
  HttpResponse& operator=(const HttpResponse&) = default;
  HttpResponse& operator=(HttpResponse&&) noexcept = default;
  ~HttpResponse();

  int status = 0;
  std::vector<HttpHeader> headers;  // of the final reply, in order, as received
  std::optional<std::uint64_t> content_length;
  std::string body;
  HttpBodyState body_state = HttpBodyState::complete;
  std::string body_error;

  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

using HttpOutcome = std::expected<HttpResponse, HttpFailure>;

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends one request and waits for the whole reply. Blocking: run it off the event threads.
  // Safe to call from one thread at a time.
  virtual HttpOutcome send(const HttpRequest& request) = 0;
};

// Fails when the HTTP stack cannot be set up (its sentence is the caller's to choose).
Result<std::unique_ptr<HttpTransport>> make_http_transport(
    const HttpClientSettings& settings, const HttpTransportTestOptions& test_options = {});

// The standard reason phrase of a status code, or "" for a code without one.
std::string_view http_reason_phrase(int status);

}  // namespace tessaryn
