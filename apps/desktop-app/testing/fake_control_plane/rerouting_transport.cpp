#include "testing/fake_control_plane/rerouting_transport.hpp"

namespace tessaryn::testing {
namespace {

class ReroutingTransport final : public HttpTransport {
 public:
  ReroutingTransport(std::unique_ptr<HttpTransport> inner, std::vector<std::pair<std::string, std::string>> origins)
      : inner_(std::move(inner)), origins_(std::move(origins)) {}

  HttpOutcome send(const HttpRequest& request) override {
    const std::string url = reroute_url(request.url, origins_);
    HttpRequest rerouted = request;
    rerouted.url = url;
    return inner_->send(rerouted);
  }

 private:
  std::unique_ptr<HttpTransport> inner_;
  std::vector<std::pair<std::string, std::string>> origins_;
};

}  // namespace

std::string reroute_url(std::string_view url, const std::vector<std::pair<std::string, std::string>>& origins) {
  for (const auto& [from, to] : origins) {
    if (!url.starts_with(from)) continue;
    std::string_view rest = url.substr(from.size());
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
      return to + std::string(rest);
    }
  }
  return std::string(url);
}

std::unique_ptr<HttpTransport> reroute(std::unique_ptr<HttpTransport> inner,
                                       std::vector<std::pair<std::string, std::string>> origins) {
  return std::make_unique<ReroutingTransport>(std::move(inner), std::move(origins));
}

}  // namespace tessaryn::testing
