// The libcurl transport over TLS (a throw-away CA) and through a proxy from the environment.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "platform/http_transport.hpp"
#include "testing/fake_control_plane/fake_control_plane.hpp"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;
using testing::FakeControlPlane;
using testing::FakeReply;

HttpClientSettings settings() {
  HttpClientSettings s;
  s.user_agent = "Tessaryn-Test/1";
  // Generous: a TLS handshake under the sanitizers on a loaded machine takes seconds.
  s.connect_timeout = 20s;
  s.total_timeout = 30s;
  return s;
}

// Builds a new transport for each call, with optional test options such as an extra CA file or
// connection overrides, and sends a GET.
HttpOutcome get(const std::string& url, const HttpTransportTestOptions& options = {}) {
  auto transport = make_http_transport(settings(), options);
  EXPECT_TRUE(transport.has_value());
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  return (*transport)->send(request);
}

// Each block owns its own fake server, so each server's lifetime ends with its block.
TEST(HttpTransportTls, TrustsOnlyWhatItIsToldToTrust) {
  const auto certs = testing::test_certificates();
  {
    FakeControlPlane fake({.tls = true});
    fake.reply_next(FakeReply::json(200, "{}"));
    // The ca_file option adds the throw-away CA as a trust root, so the handshake succeeds.
    auto outcome = get(fake.base_url() + "/secure", {.ca_file = certs.ca_file});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().description;
    EXPECT_EQ(outcome->status, 200);
    EXPECT_EQ(outcome->body, "{}");
  }
  {
    // The system's roots do not know the test CA.
    FakeControlPlane fake({.tls = true});
    auto outcome = get(fake.base_url() + "/secure");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, HttpFailureKind::tls);
    // No request reached the fake, because the handshake failed before anything was sent.
    EXPECT_EQ(fake.request_count(), 0u);
  }
  {
    // A certificate for the right names that the test CA did not sign.
    FakeControlPlane fake({.tls = true, .foreign_certificate = true});
    auto outcome = get(fake.base_url() + "/secure", {.ca_file = certs.ca_file});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, HttpFailureKind::tls);
    EXPECT_EQ(fake.request_count(), 0u);
  }
}

TEST(HttpTransportTls, ReachesAProductionHostNameThroughAConnectionOverride) {
  FakeControlPlane fake({.tls = true});
  fake.reply_next(FakeReply::json(200, R"({"host":"ok"})"));
  HttpTransportTestOptions options{.ca_file = testing::test_certificates().ca_file,
                                   .connect_to = {{"app.tessaryn.com:443", fake.address()}}};
  auto outcome = get("https://app.tessaryn.com/api/endpoint-devices/enroll", options);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().description;
  EXPECT_EQ(outcome->status, 200);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Host"), "app.tessaryn.com");
  EXPECT_EQ(seen[0].path, "/api/endpoint-devices/enroll");
}

TEST(HttpTransportProxy, UsesTheProxyOfTheEnvironment) {
  FakeControlPlane proxy;
  proxy.reply_next(FakeReply::text(200, "via proxy"));
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  auto outcome = get("http://proxied.example/path?q=1");
  ::unsetenv("http_proxy");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().description;
  EXPECT_EQ(outcome->body, "via proxy");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Requests through a proxy carry the full URL as their target. The example host is never
  // contacted directly.
  EXPECT_EQ(seen[0].target, "http://proxied.example/path?q=1");
}

}  // namespace
}  // namespace tessaryn
