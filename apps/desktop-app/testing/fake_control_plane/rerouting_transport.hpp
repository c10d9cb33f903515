#pragma once
// Sends requests for given origins to other origins over a real transport, so that a client
// keeps its production URLs (origin checks, redirect rule) while its connections reach a fake
// on loopback. Plain http on both targets; for TLS on Linux use the transport's own
// connection override instead.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_transport.hpp"

namespace tessaryn::testing {

// Each pair maps an origin such as "https://app.tessaryn.com" to one such as
// "http://127.0.0.1:5000". URLs of other origins pass unchanged, or with `only_mapped` fail as
// a refused connection, so that a test can never reach past its fakes.
std::unique_ptr<HttpTransport> reroute(std::unique_ptr<HttpTransport> inner,
                                       std::vector<std::pair<std::string, std::string>> origins,
                                       bool only_mapped = false);

// The origin-mapped URL, or none when no mapped origin matches.
std::optional<std::string> rerouted_url(std::string_view url,
                                        const std::vector<std::pair<std::string, std::string>>& origins);


}  // namespace tessaryn::testing
