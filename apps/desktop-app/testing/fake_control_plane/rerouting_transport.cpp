/*
 * Wraps a transport so that each request's URL is rewritten by the first matching origin pair
 * before the inner transport sends it. Unmatched URLs either pass unchanged or, with only_mapped,
 * fail as connect_failed without reaching the inner transport.
 */
#include "testing/fake_control_plane/rerouting_transport.hpp"

namespace tessaryn::testing {
namespace {

class ReroutingTransport final : public HttpTransport {
 public:
  ReroutingTransport(std::unique_ptr<HttpTransport> inner, std::vector<std::pair<std::string, std::string>> origins,
                     bool only_mapped)
      : inner_(std::move(inner)), origins_(std::move(origins)), only_mapped_(only_mapped) {}

  HttpOutcome send(const HttpRequest& request) override {
    auto mapped = rerouted_url(request.url, origins_);
    if (!mapped && only_mapped_) {
      return std::unexpected(HttpFailure{HttpFailureKind::connect_failed, false,
                                         "the test transport reaches only its fakes: " + std::string(request.url)});
    }
    const std::string url = mapped ? *mapped : std::string(request.url);
    HttpRequest rerouted = request;
    rerouted.url = url;
    return inner_->send(rerouted);
  }

 private:
  std::unique_ptr<HttpTransport> inner_;
  std::vector<std::pair<std::string, std::string>> origins_;
  bool only_mapped_;
};

}  // namespace

std::optional<std::string> rerouted_url(std::string_view url,
                                        const std::vector<std::pair<std::string, std::string>>& origins) {
  // Pairs are tried in order; the first match wins, and the remainder (path, query or fragment) is
  // appended to the target origin.
  for (const auto& [from, to] : origins) {
    if (!url.starts_with(from)) continue;
    std::string_view rest = url.substr(from.size());
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
      return to + std::string(rest);
    }
  }
  return std::nullopt;
}

std::unique_ptr<HttpTransport> reroute(std::unique_ptr<HttpTransport> inner,
                                       std::vector<std::pair<std::string, std::string>> origins, bool only_mapped) {
  return std::make_unique<ReroutingTransport>(std::move(inner), std::move(origins), only_mapped);
}

}  // namespace tessaryn::testing
