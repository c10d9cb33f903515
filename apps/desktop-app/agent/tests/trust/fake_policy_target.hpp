#pragma once
// A policy-download target whose connections to the built-in ingest origin (and a test
// origin) reach a fake on loopback, over plain http on both systems, with the test anchor and
// an environment of the test's own.
#include <map>
#include <optional>
#include <string>

#include "base/constants.hpp"
#include "trust/policy_download.hpp"
#include "testing/fake_control_plane/device_trust_routes.hpp"
#include "testing/fake_control_plane/fake_control_plane.hpp"
#include "testing/fake_control_plane/rerouting_transport.hpp"

namespace tessaryn::testing {

inline constexpr std::string_view test_ingest_origin = "https://ingest.example.com";

inline PolicyDownloadTarget fake_policy_target(const FakeControlPlane& fake, Clock& clock,
                                               std::map<std::string, std::string> environment = {}) {
  PolicyDownloadTarget target;
  target.clock = &clock;
  target.trust_anchors_json = test_policy_anchor_json();
  target.environment = [environment](std::string_view name) -> std::optional<std::string> {
    auto it = environment.find(std::string(name));
    if (it == environment.end()) return std::nullopt;
    return it->second;
  };
  const std::string fake_url = fake.base_url();
  target.make_transport = [fake_url](const HttpClientSettings& settings) -> Result<std::unique_ptr<HttpTransport>> {
    auto inner = make_http_transport(settings);
    if (!inner) return inner;
    return reroute(std::move(*inner),
                   {{std::string(constants::ingest_origin), fake_url}, {std::string(test_ingest_origin), fake_url}},
                   /*only_mapped=*/true);
  };
  return target;
}

}  // namespace tessaryn::testing
