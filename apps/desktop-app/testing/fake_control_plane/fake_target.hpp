#pragma once
// A control-plane target for agent tests: the production origin and limits, with connections to
// the production hosts sent to a fake control plane on loopback. Plain http reroutes the
// platform transport (both targets); a TLS fake (Linux) keeps https end to end and trusts the
// test CA through the transport's connection override.
#include <chrono>

#include "trust/control_plane.hpp"
#include "testing/fake_control_plane/fake_control_plane.hpp"
#include "testing/fake_control_plane/rerouting_transport.hpp"

namespace tessaryn::testing {

inline ControlPlaneTarget fake_control_plane_target(const FakeControlPlane& fake, AsyncClock& clock) {
  ControlPlaneTarget target = production_control_plane_target();
  // Short enough for tests that wait them out; the retry waits run on the given clock.
  target.connect_timeout = std::chrono::milliseconds(500);
  target.request_timeout = std::chrono::milliseconds(3000);
  target.clock = &clock;
  const std::string fake_url = fake.base_url();
  const std::string fake_address = fake.address();
  const bool tls = fake_url.starts_with("https:");
  target.make_transport = [fake_url, fake_address, tls](const HttpClientSettings& settings)
      -> Result<std::unique_ptr<HttpTransport>> {
    if (tls) {
      HttpTransportTestOptions options;
      options.ca_file = test_certificates().ca_file;
      options.connect_to = {{"app.tessaryn.com:443", fake_address}, {"tessaryn.com:443", fake_address}};
      auto direct = make_http_transport(settings, options);
      if (!direct) return direct;
      return reroute(std::move(*direct),
                     {{"https://app.tessaryn.com", "https://app.tessaryn.com"}, {"https://tessaryn.com", "https://tessaryn.com"}},
                     /*only_mapped=*/true);
    }
    auto inner = make_http_transport(settings);
    if (!inner) return inner;
    return reroute(std::move(*inner), {{"https://app.tessaryn.com", fake_url}, {"https://tessaryn.com", fake_url}},
                   /*only_mapped=*/true);
  };
  return target;
}

}  // namespace tessaryn::testing
