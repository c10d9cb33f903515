// The real program (its test-hooks build) under Wine: browser enrolment through the
// authorization's loopback callback server and token enrolment, with the grant steps' proofs
// checked by the fake control plane over plain http on loopback, and the credentials committed to
// Credential Manager.
#include <gtest/gtest.h>

#include "agent/tests/app/installed_agent.hpp"

namespace tessaryn {
namespace {

using testing::InstalledAgent;

TEST(RealProgram, BrowserEnrolmentCompletesThroughTheLoopbackCallback) {
  InstalledAgent device;
  testing::enrol_through_loopback_callback(device);
}

TEST(RealProgram, TokenEnrolmentRefusesAnUnknownTokenAndEnrolsWithAGoodOne) {
  InstalledAgent device;
  testing::enrol_with_a_refused_then_a_good_token(device);
}

}  // namespace
}  // namespace tessaryn
