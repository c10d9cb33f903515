#pragma once
// Plain HTTP/1.1 to a peer on 127.0.0.1, for the sidecar's control API and its local policy
// service. One connection per request, no proxy of any kind, and one total time limit over
// connecting, sending, the reply head and the body. Header values are kept in wiped memory,
// since the control token travels in one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime.hpp"

namespace tessaryn {

// "http://127.0.0.1:{port}{path}": the only URLs these clients speak to.
struct LoopbackUrl {
  std::uint16_t port = 0;
  std::string target;  // the path, beginning with "/"
};
std::optional<LoopbackUrl> parse_loopback_url(std::string_view url);
std::string loopback_base_url(std::uint16_t port);

struct LoopbackRequest {
  std::string_view method;  // "GET" or "POST"
  LoopbackUrl url;
  // Sent in this order after Host; values may be secret (they are wiped with the request).
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::string_view body;
};

struct LoopbackReply {
  unsigned status = 0;
  // Read only when the status was the one expected; else empty and body_read false.
  std::string body;
  // False when the status differed, or the body could not be read whole (cut off, too large,
  // time limit) after the head had arrived.
  bool body_read = false;
};

enum class LoopbackFailure {
  no_response,  // refused, reset, time limit or any other failure before the reply head
};

// Sends the request and reads the reply head; reads the body only when the status equals
// `expected_status`, at most `max_body` bytes. The whole exchange ends after `limit` of real
// time. Cancelling the calling task closes the connection at once.
Task<std::expected<LoopbackReply, LoopbackFailure>> loopback_http_exchange(const LoopbackRequest& request,
                                                                          unsigned expected_status,
                                                                          std::chrono::milliseconds limit,
                                                                          std::size_t max_body);

}  // namespace tessaryn
