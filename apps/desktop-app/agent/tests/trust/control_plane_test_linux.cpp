// The control-plane client over TLS end to end: the production URLs, certificate checks against
// a throw-away CA, and the redirect rule across both production hosts.
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "trust/control_plane.hpp"
#include "testing/fake_control_plane/fake_control_plane.hpp"
#include "testing/fake_control_plane/fake_target.hpp"
#include "testing/support/virtual_clock.hpp"

namespace tessaryn {
namespace {

using testing::FakeControlPlane;
using testing::FakeReply;

struct Ack {
  bool accepted = false;
};
const JsonRecord<Ack>& json_record(std::type_identity<Ack>) {
  static const JsonRecord<Ack> record{{field("accepted", &Ack::accepted)}};
  return record;
}

class ControlPlaneTls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Runtime::multi_thread(1, 1);
    ASSERT_TRUE(made.has_value());
    runtime_ = std::move(*made);
  }

  ControlPlaneResult<Ack> post(FakeControlPlane& fake, std::string path) {
    ControlPlaneTarget target = testing::fake_control_plane_target(fake, clock_);
    // The connect bound covers the TLS handshake, which a loaded machine under the sanitizers can
    // take longer than the fake target's half second for; a retry would then wait on the virtual
    // clock, which nothing here moves, until the test's time ran out. These tests wait out no
    // connect timeout.
    target.connect_timeout = std::chrono::seconds(30);
    return runtime_->block_on(post_control_plane_request<Ack>(target, std::move(path), SecretString("{}")));
  }

  VirtualClock clock_;
  std::unique_ptr<Runtime> runtime_;
};

TEST_F(ControlPlaneTls, ReachesTheProductionHostsThroughTheTestCa) {
  FakeControlPlane fake({.tls = true});
  fake.reply_next(FakeReply::redirect(308, "https://tessaryn.com/api/endpoint-devices/enroll"));
  fake.reply_next(FakeReply::json(200, R"({"accepted":true})"));
  auto reply = post(fake, "/api/endpoint-devices/enroll");
  ASSERT_TRUE(reply.has_value()) << reply.error().sentence;
  EXPECT_TRUE(reply->accepted);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Host"), "app.tessaryn.com");
  EXPECT_EQ(seen[1].header("Host"), "tessaryn.com");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "{}");
}

TEST_F(ControlPlaneTls, ACertificateNotFromTheTrustedCaIsRefusedWithoutRetry) {
  FakeControlPlane fake({.tls = true, .foreign_certificate = true});
  auto reply = post(fake, "/api/endpoint-devices/enroll");
  EXPECT_EQ(reply, std::unexpected(ControlPlaneError{
                       "Tessaryn could not establish a secure connection to the sign-in service. Try again.", {}}));
  EXPECT_EQ(fake.connection_count(), 1u);
  EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
}  // namespace tessaryn
