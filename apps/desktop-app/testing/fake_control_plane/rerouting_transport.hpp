#pragma once
// Sends requests for given origins to other origins over a real transport, so that a client
// keeps its production URLs (origin checks, redirect rule) while its connections reach a fake
// on loopback. Plain http on both targets; for TLS on Linux use the transport's own
// connection override instead.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_transport.hpp"

namespace tessaryn::testing {

// Each pair maps an origin such as "https://app.tessaryn.com" to one such as
// "http://127.0.0.1:5000". URLs of other origins pass unchanged.
std::unique_ptr<HttpTransport> reroute(std::unique_ptr<HttpTransport> inner,
                                       std::vector<std::pair<std::string, std::string>> origins);

// Replaces the origin of an absolute URL when it is one of the mapped ones.
std::string reroute_url(std::string_view url, const std::vector<std::pair<std::string, std::string>>& origins);

}  // namespace tessaryn::testing
