// Browser enrolment against the fake control plane: the start with its gates, PKCE and stored
// record, the browser played by the test through the loopback callback and through a link of
// the agent's scheme, the checks of the callback, and no secret in any log line.
#include "trust/browser_enrollment.hpp"

#include <gtest/gtest.h>

#include "agent/tests/trust/enrollment_fixture.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "trust/authorization_callback.hpp"
#include "trust/token_enrollment.hpp"
#include "testing/support/virtual_clock.hpp"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;
using testing::BrowserFixture;
using testing::EnrollmentFixture;
using testing::FakeReply;

constexpr std::string_view awaiting = "Complete endpoint authorization in your browser.";
constexpr std::string_view active = "Desktop protection is active on this endpoint.";

TEST(BrowserEnrollment, TheLoopbackCallbackCompletesAnAuthorizationAndNoSecretIsLogged) {
  BrowserFixture f;
  f.routes.set_approved_services({"DESKTOP_AGENT", "MCP_AGENT"});
  auto status = f.begin("de");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (BrowserEnrollmentStatus{"AWAITING_BROWSER", std::string(awaiting)}));

  // The request: members in byte order, the PKCE challenge of the stored verifier.
  const auto request = f.fake.requests().at(0);
  EXPECT_EQ(request.path, "/api/endpoint-devices/browser-authorization");
  const std::vector<std::string> names{"agentVersion", "approvedServices", "codeChallenge", "codeChallengeMethod",
                                       "displayName",  "immutableDeviceId", "locale",        "os",
                                       "publicKeyAlgorithm", "publicKeyPem", "redirectUri", "state"};
  std::size_t at = 0;
  for (const std::string& name : names) {
    const std::size_t found = request.body.find("\"" + name + "\":", at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
  const PendingAuthorization record = f.record();
  const auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["codeChallenge"], base64url_encode(sha256(record.code_verifier.expose())));
  EXPECT_EQ(body["approvedServices"], nlohmann::json({"DESKTOP_AGENT", "MCP_AGENT", "AI_GATEWAY"}));
  EXPECT_EQ(body["locale"], "de");
  EXPECT_EQ(body["state"], record.state.expose());
  EXPECT_EQ(record.state.size(), 43u);
  EXPECT_EQ(record.code_verifier.size(), 43u);
  EXPECT_EQ(record.locale, "de");
  EXPECT_EQ(record.created_at, "2026-01-31T09:05:01Z");
  EXPECT_TRUE(record.redirect_uri.starts_with("http://127.0.0.1:")) << record.redirect_uri;
  EXPECT_TRUE(record.redirect_uri.ends_with("/device-authorization"));
  EXPECT_EQ(body["redirectUri"], record.redirect_uri);
  EXPECT_EQ(f.shell->opened_urls(),
            std::vector<std::string>{"https://app.tessaryn.com/device/authorize?request=" + record.request_id});
  EXPECT_EQ(f.state.active_authorization->read(), record.request_id);

  // The browser returns to the loopback listener.
  const std::string callback = f.routes.approve();
  const std::string reply =
      testing::raw_exchange(testing::endpoint_of(record.redirect_uri), testing::get_request(testing::target_of(callback)));
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("<h1>Gerät verbunden</h1><p>Sie können zu Tessaryn zurückkehren.</p>"), std::string::npos);

  EXPECT_EQ(f.entry(VaultEntry::device_id), "device-7f3a");
  EXPECT_EQ(f.entry(VaultEntry::tenant_organization_id), "org-acme-0001");
  EXPECT_EQ(f.entry(VaultEntry::device_approved_services), R"(["DESKTOP_AGENT","MCP_AGENT"])");
  EXPECT_FALSE(f.entry(VaultEntry::enrollment_browser_pending));
  const auto issued = f.routes.issued_credentials();
  EXPECT_EQ(f.entry(VaultEntry::grant_desktop_agent), issued.at("DESKTOP_AGENT"));
  EXPECT_EQ(f.entry(VaultEntry::grant_mcp_agent), issued.at("MCP_AGENT"));
  EXPECT_EQ(f.launched, std::vector<std::string>{"org-acme-0001"});
  const auto events = f.enrolment_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, browser_enrollment_status_json({"ACTIVE", std::string(active)}));
  EXPECT_TRUE(f.shell->window("main")->visible);
  EXPECT_TRUE(f.shell->window("main")->focused);

  ASSERT_TRUE(f.server_ended(record.redirect_uri)) << f.log_text();
  EXPECT_TRUE(f.shell->wait_until([&] { return !f.state.active_authorization->read(); }));

  // Nothing secret in any log line.
  const std::string log = f.log_text();
  const std::string code = callback.substr(callback.find("code=") + 5, 96);
  for (std::string_view secret : {record.state.expose(), record.code_verifier.expose(), std::string_view(code),
                                  std::string_view(issued.at("DESKTOP_AGENT")), std::string_view(issued.at("MCP_AGENT"))}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST(BrowserEnrollment, ALinkOfTheAgentsSchemeCompletesItAndEndsTheLoopbackServer) {
  BrowserFixture f;
  ASSERT_TRUE(f.begin());
  const PendingAuthorization record = f.record();
  EXPECT_TRUE(f.run(complete_browser_enrollment(f.ptr(), f.shell, f.routes.approve(true))));
  EXPECT_EQ(f.entry(VaultEntry::device_id), "device-7f3a");
  ASSERT_EQ(f.enrolment_events().size(), 1u);

  // A second hand-over of the same link finds the authorization over.
  auto again = f.run(complete_browser_enrollment(f.ptr(), f.shell, f.routes.approve(true)));
  EXPECT_EQ(again.error(), "This device authorization is no longer active.");
  EXPECT_EQ(f.enrolment_events().back().payload,
            browser_enrollment_status_json({"ERROR", "This device authorization is no longer active."}));

  // The enrolment ended the loopback server, which no longer listens.
  EXPECT_TRUE(f.server_ended(record.redirect_uri));
  EXPECT_TRUE(f.shell->wait_until([&] { return !f.state.active_authorization->read(); }));
}

TEST(BrowserEnrollment, ATokenEnrolmentEndsAPendingBrowserAuthorizationWhoseLateCallbackChangesNothing) {
  for (const bool loopback : {true, false}) {
    SCOPED_TRACE(loopback ? "loopback" : "agent's scheme");
    BrowserFixture f;
    ASSERT_TRUE(f.begin());
    const PendingAuthorization record = f.record();
    const std::string callback = f.routes.approve(!loopback);

    f.routes.set_device_id("device-by-token");
    auto enrolled = f.run(enroll_with_token(f.ptr(), f.state, std::make_shared<SecretString>("tse_" + std::string(60, 't'))));
    ASSERT_TRUE(enrolled) << enrolled.error();
    EXPECT_FALSE(f.entry(VaultEntry::enrollment_browser_pending));
    EXPECT_TRUE(f.server_ended(record.redirect_uri));

    // The browser comes back late: the token enrolment stays as it is.
    if (loopback) {
      EXPECT_TRUE(testing::raw_exchange(testing::endpoint_of(record.redirect_uri),
                                        testing::get_request(testing::target_of(callback)))
                      .starts_with("connect failed"));
    } else {
      EXPECT_EQ(f.run(complete_browser_enrollment(f.ptr(), f.shell, callback)).error(),
                "This device authorization is no longer active.");
    }
    EXPECT_EQ(f.routes.exchanges(), 0u);
    EXPECT_EQ(f.entry(VaultEntry::device_id), "device-by-token");
    EXPECT_EQ(f.entry(VaultEntry::tenant_organization_id), "org-acme-0001");
  }
}

TEST(BrowserEnrollment, ACompletionOnAnEnrolledDeviceIsRefusedAndEndsTheRecord) {
  BrowserFixture f;
  ASSERT_TRUE(f.begin());
  const std::string callback = f.routes.approve(true);
  // An enrolment that left the record behind (as releases before this one did).
  const std::string pending = std::string(f.entry(VaultEntry::enrollment_browser_pending).value());
  f.enrol_directly();
  ASSERT_TRUE(f.vault.write(VaultEntry::enrollment_browser_pending, pending));
  auto completed = f.run(complete_browser_enrollment(f.ptr(), f.shell, callback));
  EXPECT_EQ(completed.error(),
            "This endpoint is already connected to an Tessaryn organization. Browser enrollment was not applied.");
  EXPECT_EQ(f.enrolment_events().back().payload,
            browser_enrollment_status_json({"ERROR", completed.error()}));
  EXPECT_EQ(f.routes.exchanges(), 0u);
  EXPECT_FALSE(f.entry(VaultEntry::enrollment_browser_pending));
  EXPECT_EQ(f.entry(VaultEntry::device_id), "device-7f3a");
}

TEST(BrowserEnrollment, ARefusalEndsTheAuthorizationWithItsSentence) {
  BrowserFixture f;
  ASSERT_TRUE(f.begin());
  auto refused = f.run(complete_browser_enrollment(f.ptr(), f.shell, f.routes.refuse("access_denied", std::nullopt, true)));
  EXPECT_EQ(refused.error(), "Endpoint authorization was not completed.");
  EXPECT_FALSE(f.entry(VaultEntry::enrollment_browser_pending));
  EXPECT_EQ(f.enrolment_events().back().payload,
            browser_enrollment_status_json({"ERROR", "Endpoint authorization was not completed."}));
  EXPECT_FALSE(f.entry(VaultEntry::device_id));
}

TEST(BrowserEnrollment, APressWithinNinetySecondsReopensTheSamePage) {
  BrowserFixture f;
  ASSERT_TRUE(f.begin());
  const std::string first = f.record().request_id;
  f.clock.advance(30s);
  auto second = f.begin();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->phase, "AWAITING_BROWSER");
  EXPECT_EQ(f.fake.request_count(), 1u);
  ASSERT_EQ(f.shell->opened_urls().size(), 2u);
  EXPECT_EQ(f.shell->opened_urls()[0], f.shell->opened_urls()[1]);

  f.clock.advance(60s);
  ASSERT_TRUE(f.begin());
  EXPECT_EQ(f.fake.request_count(), 2u);
  EXPECT_NE(f.record().request_id, first);
}

TEST(BrowserEnrollment, GatesBeforeAnyAuthorization) {
  {
    BrowserFixture f;
    f.managed = Result<std::optional<ManagedEnrollment>>(std::nullopt);
    EXPECT_EQ(f.begin().error(), "This endpoint is managed. Update its enrollment through device management.");
  }
  {
    BrowserFixture f;
    f.store.fail(platform::FakeCredentialStore::Operation::replace,
                 platform::CredentialError{platform::CredentialErrorKind::access_denied, "x"});
    EXPECT_EQ(f.begin().error(),
              "Tessaryn cannot store endpoint credentials on this device. The operating-system credential store is "
              "locked or access was denied.");
  }
  {
    BrowserFixture f;
    f.enrol_directly();
    ASSERT_TRUE(f.vault.write(VaultEntry::grant_desktop_agent, "tessaryn_sk_" + std::string(40, 'k')));
    EXPECT_EQ(f.begin().error(), "This endpoint is already connected to an Tessaryn organization.");
  }
  {
    // Enrolled but not provisioned: provisioning, no browser.
    BrowserFixture f;
    f.enrol_directly();
    EXPECT_EQ(f.begin().value(), (BrowserEnrollmentStatus{"ACTIVE", std::string(active)}));
    EXPECT_TRUE(f.shell->opened_urls().empty());
    EXPECT_TRUE(f.entry(VaultEntry::grant_desktop_agent));
  }
  {
    BrowserFixture f;
    ASSERT_TRUE(f.vault.write(VaultEntry::tenant_organization_id, "org-acme-0001"));
    EXPECT_EQ(f.begin().error(),
              "The stored endpoint identity is incomplete. Revoke this endpoint in Tessaryn before enrolling it again.");
  }
  {
    // A device id whose key is gone: the binding is cleared and a new authorization starts.
    BrowserFixture f;
    ASSERT_TRUE(f.vault.write(VaultEntry::device_id, "device-old"));
    ASSERT_TRUE(f.vault.write(VaultEntry::tenant_organization_id, "org-old-0001"));
    ASSERT_TRUE(f.vault.write(VaultEntry::device_immutable_id, "6b1c1e9e-0000-4000-8000-000000000000"));
    auto status = f.begin();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->phase, "AWAITING_BROWSER");
    EXPECT_FALSE(f.entry(VaultEntry::device_id));
    EXPECT_FALSE(f.entry(VaultEntry::tenant_organization_id));
    EXPECT_EQ(f.entry(VaultEntry::device_immutable_id), "6b1c1e9e-0000-4000-8000-000000000000");
    EXPECT_TRUE(f.entry(VaultEntry::device_private_key));
    EXPECT_NE(f.log_text().find("starting authenticated recovery"), std::string::npos);
  }
}

TEST(BrowserEnrollment, RepliesThatFailTheirChecksStoreNothing) {
  struct Case {
    std::string reply;
    std::string sentence;
  };
  const auto reply = [](std::string method, std::string id, std::string path, std::string expires) {
    return R"({"authorizationRequestId":")" + id + R"(","browserPath":")" + path + R"(","expiresAt":")" + expires +
           R"(","codeChallengeMethod":")" + method + R"("})";
  };
  const std::string ok = "2026-01-31T09:15:01Z";
  const std::vector<Case> cases{
      {reply("plain", "r1", "/a", ok), "Tessaryn returned an invalid browser authorization response."},
      {reply("S256", "", "/a", ok), "Tessaryn returned an invalid browser authorization response."},
      {reply("S256", "r1", "/a", "2026-01-31T09:04:30Z"), "Tessaryn returned an invalid browser authorization response."},
      {reply("S256", "r1", "//evil.example/a", ok), "Tessaryn returned an unsafe browser authorization path."},
      {reply("S256", "r1", "a", ok), "Tessaryn returned an unsafe browser authorization path."},
      {reply("S256", "r1", "/\\\\evil.example/a", ok), "Tessaryn returned an unsafe browser authorization path."},
      {R"({"authorizationRequestId":"r1"})", "Tessaryn returned an invalid enrollment response."},
  };
  for (const Case& c : cases) {
    BrowserFixture f;
    f.fake.reply_next(FakeReply::json(200, c.reply));
    EXPECT_EQ(f.begin().error(), c.sentence) << c.reply;
    EXPECT_FALSE(f.entry(VaultEntry::enrollment_browser_pending)) << c.reply;
    EXPECT_TRUE(f.shell->opened_urls().empty());
  }
  // 20 s after expiry still counts, and a path with a query stays on the origin.
  BrowserFixture f;
  f.fake.reply_next(FakeReply::json(200, reply("S256", "r1", "/connect?x=1", "2026-01-31T09:04:41Z")));
  ASSERT_TRUE(f.begin());
  EXPECT_EQ(f.shell->opened_urls(), std::vector<std::string>{"https://app.tessaryn.com/connect?x=1"});
}

TEST(BrowserEnrollment, TheIpv6LoopbackServesWhenIpv4CannotBeBound) {
  BrowserFixture f;
  f.services->refuse_loopback_bind = [](std::string_view address) { return address == "127.0.0.1:0"; };
  auto status = f.begin();
  if (!status && status.error().starts_with("Tessaryn could not open a secure local authorization callback")) {
    GTEST_SKIP() << "no IPv6 loopback here: " << status.error();
  }
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(f.record().redirect_uri.starts_with("http://[::1]:"));
  EXPECT_NE(f.log_text().find("The local authorization callback could not bind 127.0.0.1:0: "), std::string::npos);
}

TEST(AuthorizationCallback, ChecksTheCallbackAgainstThePendingRecord) {
  PendingAuthorization record;
  record.request_id = "r1";
  record.state = SecretString(std::string(43, 's'));
  record.code_verifier = SecretString(std::string(43, 'v'));
  record.expires_at = "2026-01-31T09:10:00Z";
  record.redirect_uri = "http://127.0.0.1:5000/device-authorization";
  const SystemTime now = VirtualClock::default_start;
  const std::string state = std::string(43, 's');
  const std::string loop = "http://127.0.0.1:5000/device-authorization?";
  const std::string scheme = "tessaryn://device-authorization?";
  struct Case {
    std::string url;
    std::string outcome;  // "code", "refusal: ..." or the failure
  };
  const std::vector<Case> cases{
      {loop + "code=" + std::string(80, 'c') + "&state=" + state, "code"},
      {loop + "code=" + std::string(160, 'c') + "&state=" + state, "code"},
      {scheme + "code=" + std::string(80, 'c') + "&state=" + state, "code"},
      {"tessaryn://device-authorization/?code=" + std::string(80, 'c') + "&state=" + state,
       "The device callback is invalid."},
      {loop + "code=" + std::string(79, 'c') + "&state=" + state, "The endpoint callback is incomplete."},
      {loop + "code=" + std::string(161, 'c') + "&state=" + state, "The endpoint callback is incomplete."},
      {loop + "code=" + std::string(80, 'c') + "&state=" + std::string(42, 's'),
       "The endpoint callback does not contain a valid state value."},
      {loop + "code=" + std::string(80, 'c') + "&state=" + std::string(43, 't'),
       "The endpoint callback did not match this enrollment request."},
      {loop + "code=" + std::string(80, 'c') + "&state=" + state + "&extra=1",
       "The endpoint callback contains unsupported fields."},
      {loop + "state=" + state + "&state=" + state, "The endpoint callback contains duplicate fields."},
      {loop + "code=" + std::string(80, 'c') + "&state=" + state + "#f", "The device callback is invalid."},
      {"http://user@127.0.0.1:5000/device-authorization?state=" + state, "The device callback is invalid."},
      {"http://127.0.0.1:5001/device-authorization?state=" + state, "The device callback is invalid."},
      {loop + "error=access_denied&state=" + state, "refusal: Endpoint authorization was not completed."},
      {loop + "error=x&error_description=" + std::string(240, 'd') + "&state=" + state,
       "refusal: " + std::string(240, 'd')},
      {loop + "error=x&error_description=" + std::string(241, 'd') + "&state=" + state,
       "refusal: Endpoint authorization was not completed."},
      {loop + "error=x&code=" + std::string(80, 'c') + "&state=" + state, "The endpoint callback is incomplete."},
      {loop + "state=" + state, "The endpoint callback is incomplete."},
  };
  for (const Case& c : cases) {
    auto outcome = parse_authorization_callback(c.url, record, now);
    std::string seen;
    if (!outcome) {
      seen = outcome.error();
    } else if (std::holds_alternative<AuthorizationCode>(*outcome)) {
      seen = "code";
    } else {
      seen = "refusal: " + std::get<AuthorizationRefusal>(*outcome).message;
    }
    EXPECT_EQ(seen, c.outcome) << c.url;
  }
  // 25 s after the expiry it still counts; 31 s after, it has expired.
  const std::string good = loop + "code=" + std::string(80, 'c') + "&state=" + state;
  record.expires_at = format_rfc3339(now - 25s, 0);
  EXPECT_TRUE(parse_authorization_callback(good, record, now));
  record.expires_at = format_rfc3339(now - 31s, 0);
  EXPECT_EQ(parse_authorization_callback(good, record, now).error(),
            "This endpoint authorization has expired. Start enrollment again.");
}

TEST(AuthorizationCallback, LocalesAndPendingRecords) {
  EXPECT_EQ(pick_callback_locale("de"), "de");
  EXPECT_EQ(pick_callback_locale("DE"), "en");
  EXPECT_EQ(pick_callback_locale("pt"), "en");
  EXPECT_EQ(pick_callback_locale(std::nullopt), "en");

  auto minimal = deserialize_pending_authorization(
      R"({"requestId":"r","state":"s","codeVerifier":"v","browserUrl":"u","expiresAt":"e"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->redirect_uri, "tessaryn://device-authorization");
  EXPECT_EQ(minimal->locale, "en");
  EXPECT_EQ(minimal->created_at, "");
  for (std::string_view bad :
       {R"({"requestId":"r","state":"s","codeVerifier":"v","browserUrl":"u"})",
        R"({"requestId":"r","state":"s","codeVerifier":"v","browserUrl":"u","expiresAt":"e","x":1})",
        R"({"requestId":"r","requestId":"r","state":"s","codeVerifier":"v","browserUrl":"u","expiresAt":"e"})",
        R"(["r","s","v","u","e"])"}) {
    EXPECT_FALSE(deserialize_pending_authorization(bad)) << bad;
  }
  PendingAuthorization record = std::move(*minimal);
  EXPECT_EQ(serialize_pending_authorization(record).value(),
            R"({"requestId":"r","state":"s","codeVerifier":"v","browserUrl":"u","expiresAt":"e","redirectUri":"tessaryn://device-authorization","locale":"en","createdAt":""})");
}

}  // namespace
}  // namespace tessaryn
