// The platform HTTP transport against a real loopback server (plain http).
#include "platform/http_transport.hpp"

#include <gtest/gtest.h>

#include "testing/fake_control_plane/fake_control_plane.hpp"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;
using testing::FakeControlPlane;
using testing::FakeReply;
using testing::UnresponsiveListener;
using Mode = FakeReply::Mode;

// The 500 ms connect limit makes the refused and unreachable cases end quickly, and the 5 s total
// limit bounds any hang.
HttpClientSettings quick_settings() {
  HttpClientSettings settings;
  settings.user_agent = "Tessaryn-Test/1";
  settings.connect_timeout = 500ms;
  settings.total_timeout = 5s;
  settings.tcp_keepalive = 30s;
  return settings;
}

// Unwraps the expected that make_http_transport returns. Its error is text, which the message
// streams.
std::unique_ptr<HttpTransport> transport(HttpClientSettings settings = quick_settings()) {
  auto made = make_http_transport(settings);
  EXPECT_TRUE(made.has_value()) << made.error();
  return std::move(*made);
}

TEST(HttpTransport, SendsThePostAsGivenAndReturnsTheWholeReply) {
  FakeControlPlane fake;
  FakeReply reply = FakeReply::json(201, R"({"ok":true})");
  reply.headers.emplace_back("X-Trace", "abc");
  fake.reply_next(reply);

  const std::string url = fake.base_url() + "/api/things?x=1";
  const HttpHeaderView headers[] = {{"Content-Type", "application/json"}, {"X-Extra", "one"}};
  HttpRequest request;
  request.url = url;
  request.headers = headers;
  request.body = R"({"a":"b"})";
  auto outcome = transport()->send(request);

  // content_length 11 is the length of {"ok":true}. Header lookups on the outcome ignore case, so
  // "x-trace" finds "X-Trace".
  ASSERT_TRUE(outcome.has_value()) << outcome.error().description;
  EXPECT_EQ(outcome->status, 201);
  EXPECT_EQ(outcome->body, R"({"ok":true})");
  EXPECT_EQ(outcome->body_state, HttpBodyState::complete);
  EXPECT_EQ(outcome->content_length, 11u);
  EXPECT_EQ(outcome->header("x-trace"), "abc");
  EXPECT_EQ(outcome->header("CONTENT-TYPE"), "application/json");

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // target keeps the query string, while path stops before it.
  EXPECT_EQ(seen[0].target, "/api/things?x=1");
  EXPECT_EQ(seen[0].path, "/api/things");
  EXPECT_EQ(seen[0].body, R"({"a":"b"})");
  EXPECT_EQ(seen[0].header("User-Agent"), "Tessaryn-Test/1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The caller's Content-Type arrives exactly once, so the transport adds no second copy.
  EXPECT_EQ(seen[0].header_count("Content-Type"), 1u);
  EXPECT_EQ(seen[0].header("X-Extra"), "one");
  // The transport adds neither an Expect nor an Accept-Encoding header, so the body is sent at
  // once and comes back unencoded.
  EXPECT_FALSE(seen[0].header("Expect").has_value());
  EXPECT_FALSE(seen[0].header("Accept-Encoding").has_value());
}

TEST(HttpTransport, SendsNoContentTypeOfItsOwnAndGetWithoutBody) {
  FakeControlPlane fake;
  const std::string url = fake.base_url() + "/plain";
  auto t = transport();

  // No method is set, so this goes out as the default POST, as seen[0] confirms.
  HttpRequest post;
  post.url = url;
  post.body = "raw";
  ASSERT_TRUE(t->send(post).has_value());

  HttpRequest get;
  get.method = "GET";
  get.url = url;
  const HttpHeaderView auth[] = {{"Authorization", "Bearer not-for-logs"}};
  get.headers = auth;
  auto outcome = t->send(get);
  ASSERT_TRUE(outcome.has_value());
  // Nothing is queued on the fake, so it answers 404. A 404 is still a value, not a failure.
  EXPECT_EQ(outcome->status, 404);

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "raw");
  // A body without a caller-given Content-Type is sent with none.
  EXPECT_FALSE(seen[0].header("Content-Type").has_value());
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer not-for-logs");
}

TEST(HttpTransport, NeverFollowsARedirect) {
  FakeControlPlane fake;
  fake.reply_next(FakeReply::redirect(307, fake.base_url() + "/elsewhere"));
  const std::string url = fake.base_url() + "/start";
  HttpRequest request;
  request.url = url;
  auto outcome = transport()->send(request);
  ASSERT_TRUE(outcome.has_value());
  // The 307 and its Location come back unchanged. A single request at the fake shows that nothing
  // was followed.
  EXPECT_EQ(outcome->status, 307);
  EXPECT_EQ(outcome->header("Location"), fake.base_url() + "/elsewhere");
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST(HttpTransport, CapsTheBodyByAnnouncedLengthAndWhileStreaming) {
  // 262144 bytes is 256 KiB.
  constexpr std::size_t cap = 262144;
  struct Case {
    const char* name;
    FakeReply reply;
    HttpBodyState state;
    std::size_t max_kept;
  };
  FakeReply exact = FakeReply::of_size(200, cap);
  FakeReply over = FakeReply::of_size(200, cap + 1);
  FakeReply announced = FakeReply::of_size(200, 0);
  announced.announced_length = cap + 1;
  FakeReply chunked_exact = FakeReply::of_size(200, cap);
  chunked_exact.chunked = true;
  FakeReply chunked_over = FakeReply::of_size(200, cap + 1);
  chunked_over.chunked = true;
  FakeReply endless = FakeReply::fault(Mode::endless_body);
  // max_kept is the most the outcome may hold. An over-limit stream may keep up to cap + 1 bytes,
  // because reading one byte past the cap tells "one over" from "exact". An announced
  // Content-Length of cap + 1 is rejected before any body is kept, so 0 bytes remain. The endless
  // body is cut off at the same cap + 1 bound.
  const Case cases[] = {
      {"exact", exact, HttpBodyState::complete, cap},
      {"one over", over, HttpBodyState::too_large, cap + 1},
      {"announced over", announced, HttpBodyState::too_large, 0},
      {"chunked exact", chunked_exact, HttpBodyState::complete, cap},
      {"chunked one over", chunked_over, HttpBodyState::too_large, cap + 1},
      {"endless", endless, HttpBodyState::too_large, cap + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeControlPlane fake;
    fake.reply_next(c.reply);
    const std::string url = fake.base_url() + "/big";
    HttpRequest request;
    request.url = url;
    request.max_body_bytes = cap;
    auto outcome = transport()->send(request);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().description;
    EXPECT_EQ(outcome->status, 200);
    EXPECT_EQ(outcome->body_state, c.state);
    // LE rather than EQ, because a too_large body may keep fewer bytes than the bound. Only
    // complete bodies must hold exactly cap bytes.
    EXPECT_LE(outcome->body.size(), c.max_kept);
    if (c.state == HttpBodyState::complete) {
      EXPECT_EQ(outcome->body.size(), cap);
    }
  }
}

TEST(HttpTransport, ReportsABodyCutShortAsAFailedRead) {
  FakeControlPlane fake;
  // The reply announces 100 bytes but sends the 7 of {"a":1}. The status is still returned, with
  // body_state failed and a non-empty body_error.
  FakeReply lying = FakeReply::json(200, R"({"a":1})");
  lying.announced_length = 100;
  fake.reply_next(lying);
  const std::string url = fake.base_url() + "/short";
  HttpRequest request;
  request.url = url;
  auto outcome = transport()->send(request);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(outcome->body_state, HttpBodyState::failed);
  EXPECT_FALSE(outcome->body_error.empty());
}

// A refused connection is connect_failed with connected false, and the fake sees no connection at
// all.
TEST(HttpTransport, ARefusedConnectionIsAConnectFailure) {
  FakeControlPlane fake;
  fake.stop_listening();
  const std::string url = fake.base_url() + "/x";
  HttpRequest request;
  request.url = url;
  auto outcome = transport()->send(request);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, HttpFailureKind::connect_failed);
  EXPECT_FALSE(outcome.error().connected);
  EXPECT_EQ(fake.connection_count(), 0u);
}

// The listener never completes a connection, so the 300 ms connect limit expires. That gives
// timed_out with connected false, unlike the refusal above.
TEST(HttpTransport, NoConnectionWithinTheConnectTimeOutIsATimeOutBeforeConnecting) {
  UnresponsiveListener listener;
  HttpClientSettings settings = quick_settings();
  settings.connect_timeout = 300ms;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/x";
  HttpRequest request;
  request.url = url;
  auto outcome = transport(settings)->send(request);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, HttpFailureKind::timed_out) << outcome.error().description;
  EXPECT_FALSE(outcome.error().connected);
}

// The connection is made but no headers come within 400 ms, so the result is timed_out with
// connected true.
TEST(HttpTransport, NoReplyWithinTheTotalTimeOutIsATimeOutAfterConnecting) {
  FakeControlPlane fake;
  fake.reply_next(FakeReply::fault(Mode::stall_before_headers));
  HttpClientSettings settings = quick_settings();
  settings.total_timeout = 400ms;
  const std::string url = fake.base_url() + "/x";
  HttpRequest request;
  request.url = url;
  auto outcome = transport(settings)->send(request);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, HttpFailureKind::timed_out) << outcome.error().description;
  EXPECT_TRUE(outcome.error().connected);
}

// The fake read the request, since request_count is 1, and then closed without answering. That
// counts as other, with connected true.
TEST(HttpTransport, ACloseWithoutReplyIsAnotherFailure) {
  FakeControlPlane fake;
  fake.reply_next(FakeReply::fault(Mode::close_without_reply));
  const std::string url = fake.base_url() + "/x";
  HttpRequest request;
  request.url = url;
  auto outcome = transport()->send(request);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, HttpFailureKind::other);
  EXPECT_TRUE(outcome.error().connected);
  EXPECT_EQ(fake.request_count(), 1u);
}

// The status is already received when the body stalls, so the outcome is a value with a failed
// body and not an error. Without the 400 ms per-request limit, the test would wait the client's
// full 5 s.
TEST(HttpTransport, AStallAfterTheHeadersFailsTheBodyAtTheTotalTimeOut) {
  FakeControlPlane fake;
  FakeReply stall = FakeReply::json(200, R"({"late":true})");
  stall.mode = Mode::stall_after_headers;
  fake.reply_next(stall);
  HttpClientSettings settings = quick_settings();
  settings.total_timeout = 5s;
  const std::string url = fake.base_url() + "/x";
  HttpRequest request;
  request.url = url;
  request.total_timeout = 400ms;  // the per-request time-out wins over the client's
  auto outcome = transport(settings)->send(request);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(outcome->body_state, HttpBodyState::failed);
}

// A 100 ms pause before the headers is well inside the default 5 s total, so the reply arrives
// intact.
TEST(HttpTransport, AFiniteStallWithinTheTimeOutStillAnswers) {
  FakeControlPlane fake;
  FakeReply slow = FakeReply::json(200, "{}");
  slow.mode = Mode::stall_before_headers;
  slow.stall = 100ms;
  fake.reply_next(slow);
  const std::string url = fake.base_url() + "/x";
  HttpRequest request;
  request.url = url;
  auto outcome = transport()->send(request);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(outcome->body, "{}");
}

TEST(HttpTransport, KeepsNamesOfUnknownStatusesEmpty) {
  EXPECT_EQ(http_reason_phrase(200), "OK");
  EXPECT_EQ(http_reason_phrase(302), "Found");
  EXPECT_EQ(http_reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(http_reason_phrase(503), "Service Unavailable");
  // A status with no known name gives an empty string rather than a failure.
  EXPECT_EQ(http_reason_phrase(599), "");
}

}  // namespace
}  // namespace tessaryn
