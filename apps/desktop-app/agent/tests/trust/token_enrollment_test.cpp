// Token enrolment against the fake control plane: the token's form, the request body, the checks
// that fit the reply to this device, the rollback of a failed commit, and no token in the log.
#include "trust/token_enrollment.hpp"

#include <gtest/gtest.h>

#include "agent/tests/trust/enrollment_fixture.hpp"

namespace tessaryn {
namespace {

using testing::EnrollmentFixture;
using testing::FakeReply;

// The one sentence every malformed token gets, whatever check it fails.
constexpr std::string_view invalid_token = "The device enrollment token is invalid or expired.";

// The length includes the "tse_" prefix, so token_of(64) is the prefix plus 60 fill characters, 64
// in all.
std::string token_of(std::size_t length, char fill = 'a') { return "tse_" + std::string(length - 4, fill); }

struct TokenFixture : EnrollmentFixture {
  // Hands the token over as a shared SecretString and runs token enrolment on the fixture.
  Result<BrowserEnrollmentStatus> enrol(std::string token) {
    return run(enroll_with_token(ptr(), state, std::make_shared<SecretString>(token)));
  }
};

TEST(TokenEnrollment, TheTokensForm) {
  // 64 and 256 pass while 63 and 257 fail, so both length bounds are inclusive.
  for (std::size_t length : {64u, 256u}) EXPECT_TRUE(check_enrollment_token(token_of(length))) << length;
  for (std::size_t length : {63u, 257u}) EXPECT_FALSE(check_enrollment_token(token_of(length))) << length;
  // Surrounding spaces and a newline are trimmed before the checks, and the trimmed token is what
  // comes back.
  EXPECT_EQ(check_enrollment_token("  " + token_of(64) + "\n")->expose(), token_of(64));
  // A dot, an inner space, a non-ASCII character, another prefix and the prefix in upper case are
  // each refused with the same sentence.
  for (const std::string& bad : {"tse_" + std::string(59, 'a') + ".", "tse_" + std::string(29, 'a') + " " + std::string(30, 'a'),
                                 "tse_" + std::string(58, 'a') + "é", "tsx_" + std::string(60, 'a'),
                                 "TSE_" + std::string(60, 'a')}) {
    EXPECT_EQ(check_enrollment_token(bad).error(), invalid_token) << bad;
  }
}

TEST(TokenEnrollment, AGoodTokenEnrolsAndProvisionsAndIsNeverLogged) {
  TokenFixture f;
  const std::string token = token_of(80, 'k');
  f.routes.accept_tokens({token});
  // The request body checked below carries the trimmed token, not the padded one the user gave.
  auto status = f.enrol("  " + token + " ");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (BrowserEnrollmentStatus{"ACTIVE", "Desktop protection is active on this device."}));

  const auto request = f.fake.requests().at(0);
  EXPECT_EQ(request.path, "/api/endpoint-devices/enroll");
  const auto identity = load_or_create_endpoint_identity(f.vault, f.services->identity).value();
  nlohmann::json expected = {{"agentVersion", "0.4.1"},
                             {"displayName", "Tessaryn on this Windows device"},
                             {"immutableDeviceId", identity.immutable_device_id},
                             {"os", "WINDOWS"},
                             {"publicKeyAlgorithm", "ED25519"},
                             {"publicKeyPem", identity.public_key_pem},
                             {"token", token}};
  // The body is compared with the dump of this object, which orders its members by key.
  EXPECT_EQ(request.body, dump_json(expected));
  EXPECT_EQ(f.entry(VaultEntry::device_id), "device-7f3a");
  EXPECT_EQ(f.entry(VaultEntry::grant_desktop_agent), f.routes.issued_credentials().at("DESKTOP_AGENT"));
  EXPECT_EQ(f.launched.size(), 1u);
  // Neither the token nor the issued desktop credential may appear anywhere in the log.
  EXPECT_EQ(f.log_text().find(token), std::string::npos);
  EXPECT_EQ(f.log_text().find(f.routes.issued_credentials().at("DESKTOP_AGENT")), std::string::npos);

  // Enrolled: the answer comes before the token is looked at, and nothing is sent.
  EXPECT_EQ(f.enrol("not a token").error(), "This device is already connected to an Tessaryn organization.");
  // Still one enrolment: the second call was refused before the token was checked or anything was
  // sent.
  EXPECT_EQ(f.routes.enrolments(), 1u);
}

TEST(TokenEnrollment, ARefusedTokenOrAnIncompatibleReplyStoresNothing) {
  {
    TokenFixture f;
    // The control plane accepts only a different token, so a well-formed token is refused remotely
    // with the control plane's sentence.
    f.routes.accept_tokens({token_of(64, 'z')});
    EXPECT_EQ(f.enrol(token_of(64)).error(), "This endpoint authorization is invalid, expired, or already used.");
    EXPECT_FALSE(f.entry(VaultEntry::device_id));
    // A malformed token is refused locally, so the enrolment count stays at one.
    EXPECT_EQ(f.enrol("short").error(), invalid_token);
    EXPECT_EQ(f.routes.enrolments(), 1u);
  }
  // Builds an enrolment reply whose algorithm, signature version, thumbprint and service list each
  // case can vary.
  const auto reply = [](std::string algorithm, std::string version, std::string thumbprint, std::string services) {
    return R"({"deviceId":"d-1","organizationId":"org-acme-0001","approvedServices":)" + services +
           R"(,"publicKeyThumbprint":")" + thumbprint + R"(","publicKeyAlgorithm":")" + algorithm +
           R"(","serviceGrantSignatureVersion":")" + version + R"("})";
  };
  struct Case {
    std::function<std::string(const std::string&)> reply;
    std::string sentence;
  };
  const std::string incompatible = "Tessaryn returned an incompatible device enrollment.";
  const std::string grant_v1 = "tessaryn-service-grant-v1";
  // The cases, in order: another key algorithm, another signature version, the right thumbprint in
  // upper case (the comparison is case-sensitive), no DESKTOP_AGENT, an unknown service, an empty
  // list, and a device id with a dot.
  const std::vector<Case> cases{
      {[&](const std::string& t) { return reply("RSA", grant_v1, t, R"(["DESKTOP_AGENT"])"); }, incompatible},
      {[&](const std::string& t) { return reply("ED25519", "v2", t, R"(["DESKTOP_AGENT"])"); }, incompatible},
      {[&](const std::string& t) {
         std::string upper = t;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return reply("ED25519", grant_v1, upper, R"(["DESKTOP_AGENT"])");
       },
       incompatible},
      {[&](const std::string& t) { return reply("ED25519", grant_v1, t, R"(["MCP_AGENT"])"); }, incompatible},
      {[&](const std::string& t) { return reply("ED25519", grant_v1, t, R"(["DESKTOP_AGENT","OTHER"])"); }, incompatible},
      {[&](const std::string& t) { return reply("ED25519", grant_v1, t, R"([])"); }, incompatible},
      {[&](const std::string& t) {
         std::string r = reply("ED25519", grant_v1, t, R"(["DESKTOP_AGENT"])");
         return r.replace(r.find("d-1"), 3, "d.1");
       },
       "Tessaryn returned an invalid endpoint identifier."},
  };
  for (const Case& c : cases) {
    TokenFixture f;
    const auto identity = load_or_create_endpoint_identity(f.vault, f.services->identity).value();
    // The thumbprint comes from this fixture's own identity, so only the field a case varies fits
    // the reply wrongly to the device.
    const std::string body = c.reply(identity.public_key_thumbprint);
    f.fake.reply_next(FakeReply::json(200, body));
    EXPECT_EQ(f.enrol(token_of(64)).error(), c.sentence) << body;
    EXPECT_FALSE(f.entry(VaultEntry::device_id));
    EXPECT_FALSE(f.entry(VaultEntry::tenant_organization_id));
    EXPECT_FALSE(f.entry(VaultEntry::device_approved_services));
  }
}

TEST(TokenEnrollment, AFailedCommitRollsBackAndAFailedProvisioningKeepsTheEnrolment) {
  {
    TokenFixture f;
    (void)load_or_create_endpoint_identity(f.vault, f.services->identity);
    // Saves: approved services, organisation id, then the thumbprint fails.
    f.faulty.fail_save(3);
    // The approved services and organisation id were saved before the thumbprint failed, and the
    // rollback removes both; no device id is written.
    EXPECT_EQ(f.enrol(token_of(64)).error(), "The operating-system credential store is unavailable.");
    EXPECT_FALSE(f.entry(VaultEntry::device_approved_services));
    EXPECT_FALSE(f.entry(VaultEntry::tenant_organization_id));
    EXPECT_FALSE(f.entry(VaultEntry::device_id));
  }
  {
    TokenFixture f;
    // A launch failure comes after the commit, so the enrolment stays and a second attempt is told
    // the device is already connected.
    f.launch_result = fail("The packaged desktop-agent supervisor is unavailable.");
    EXPECT_EQ(f.enrol(token_of(64)).error(), "The packaged desktop-agent supervisor is unavailable.");
    EXPECT_EQ(f.entry(VaultEntry::device_id), "device-7f3a");
    EXPECT_EQ(f.enrol(token_of(64)).error(), "This device is already connected to an Tessaryn organization.");
  }
  {
    TokenFixture f;
    // A managed device is refused and pointed to device management.
    f.managed = Result<std::optional<ManagedEnrollment>>(std::nullopt);
    EXPECT_EQ(f.enrol(token_of(64)).error(), "This device is managed. Update its enrollment through device management.");
  }
}

}  // namespace
}  // namespace tessaryn
