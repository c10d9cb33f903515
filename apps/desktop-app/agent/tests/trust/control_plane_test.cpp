// The control-plane client: pure origin, path and status rules, and the whole request procedure
// against a fake control plane on loopback (retry waits on a virtual clock).
#include "trust/control_plane.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "testing/fake_control_plane/fake_control_plane.hpp"
#include "testing/fake_control_plane/fake_target.hpp"
#include "testing/support/virtual_clock.hpp"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;
using testing::FakeControlPlane;
using testing::FakeReply;
using Mode = FakeReply::Mode;

constexpr std::string_view enroll_path = "/api/endpoint-devices/enroll";
constexpr std::string_view timed_out =
    "Tessaryn did not respond before the enrollment request timed out. Check your connection and try again.";
constexpr std::string_view unreachable =
    "Tessaryn could not reach the sign-in service. Check your internet connection and try again.";
constexpr std::string_view insecure =
    "Tessaryn could not establish a secure connection to the sign-in service. Try again.";
constexpr std::string_view invalid_response = "Tessaryn returned an invalid enrollment response.";
constexpr std::string_view unreadable = "Tessaryn returned an unreadable enrollment response.";
constexpr std::string_view not_enrolled = "This device is no longer enrolled with Tessaryn. Sign in again to re-enroll.";

// The shape of a grant reply: three required strings, other members ignored.
struct GrantReply {
  std::string grant_id;
  std::string service;
  std::string status;
};
const JsonRecord<GrantReply>& json_record(std::type_identity<GrantReply>) {
  static const JsonRecord<GrantReply> record{{field("grantId", &GrantReply::grant_id),
                                              field("service", &GrantReply::service),
                                              field("status", &GrantReply::status)}};
  return record;
}
constexpr std::string_view grant_json = R"({"grantId":"g-1","service":"DESKTOP_AGENT","status":"ACTIVE"})";

ControlPlaneError error(std::string_view sentence, std::optional<int> status = std::nullopt) {
  return ControlPlaneError{std::string(sentence), status};
}

// ---- origin, paths and statuses ----

TEST(ControlPlaneOrigin, ChecksTheApplicationOriginInOrder) {
  struct Case {
    std::string_view origin;
    Result<std::string> expected;
  };
  const auto bad = [](std::string_view s) { return Result<std::string>(fail(std::string(s))); };
  const auto invalid_url = bad("The Tessaryn application URL is invalid.");
  const auto no_host = bad("The Tessaryn application URL must include a host.");
  const auto loopback = bad("Production Tessaryn builds cannot use a loopback application URL.");
  const auto not_https = bad("The Tessaryn application must use HTTPS. HTTP is allowed only on this device.");
  const auto not_origin = bad("The Tessaryn application URL must be an origin without credentials or an API path.");
  const Case cases[] = {
      {"https://app.tessaryn.com", std::string("https://app.tessaryn.com")},
      {"  https://app.tessaryn.com/ \n", std::string("https://app.tessaryn.com")},
      {"https://example.org:8443", std::string("https://example.org:8443")},
      {"", invalid_url},
      {"app.tessaryn.com", invalid_url},
      {"mailto:someone", no_host},
      {"https://localhost", loopback},
      {"https://LOCALHOST:8443", loopback},
      {"http://127.0.0.1", loopback},  // loopback is checked before the scheme
      {"https://0x7f.0.0.1", loopback},
      {"https://[::1]", loopback},
      {"https://[0:0::1]/", loopback},
      {"https://127.0.0.2", std::string("https://127.0.0.2")},  // only 127.0.0.1 itself is loopback here
      {"http://app.tessaryn.com", not_https},
      {"https://user@app.tessaryn.com", not_origin},
      {"https://user:pass@app.tessaryn.com", not_origin},
      {"https://app.tessaryn.com/?", not_origin},
      {"https://app.tessaryn.com/#top", not_origin},
      {"https://app.tessaryn.com/api", not_origin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(configured_application_url(c.origin), c.expected);
  }
  EXPECT_EQ(configured_application_url(), "https://app.tessaryn.com");
  EXPECT_EQ(configured_application_url()->size(), 24u);
}

TEST(ControlPlaneOrigin, ResolvesApiPathsOnlyUnderTheOrigin) {
  const std::string enroll = "https://app.tessaryn.com/api/endpoint-devices/enroll";
  const std::string outside = "The Tessaryn API path resolved outside the configured application.";
  struct Case {
    std::string_view path;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {"/api/endpoint-devices/enroll", enroll},
      {"api/endpoint-devices/enroll", enroll},
      {"///api/endpoint-devices/enroll", fail(outside)},  // as written, a reference to the host "api"
      {"//app.tessaryn.com/x", std::string("https://app.tessaryn.com/app.tessaryn.com/x")},
      {"/api/x?state=1#frag", std::string("https://app.tessaryn.com/api/x?state=1#frag")},
      {"/api/a/../b", std::string("https://app.tessaryn.com/api/b")},
      {"//evil.example/api", fail(outside)},
      {"https://evil.example/api", fail(outside)},
      {"http://app.tessaryn.com/api", fail(outside)},
      {"https://app.tessaryn.com:8443/api", fail(outside)},
      {"\\\\evil.example\\api", fail(outside)},
      {"https://[/", fail(std::string("The Tessaryn API path is invalid."))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto url = resolve_api_url(c.path);
    const Result<std::string> href = url ? Result<std::string>(url->href()) : Result<std::string>(fail(url.error()));
    EXPECT_EQ(href, c.expected);
  }
  // The origin's own failure comes first.
  EXPECT_EQ(resolve_api_url("/api", "http://app.tessaryn.com").error(),
            "The Tessaryn application must use HTTPS. HTTP is allowed only on this device.");
}

TEST(ControlPlaneOrigin, ComparesOriginsAndNamesTheRedirectHosts) {
  auto url = [](std::string_view text) { return *Url::parse(text); };
  EXPECT_FALSE(origins_differ(url("https://app.tessaryn.com/a"), url("https://APP.tessaryn.com:443/b?c")));
  EXPECT_TRUE(origins_differ(url("https://app.tessaryn.com/"), url("http://app.tessaryn.com/")));
  EXPECT_TRUE(origins_differ(url("https://app.tessaryn.com/"), url("https://tessaryn.com/")));
  EXPECT_TRUE(origins_differ(url("https://app.tessaryn.com/"), url("https://app.tessaryn.com:444/")));

  EXPECT_EQ(control_plane_redirect_hosts(url("https://app.tessaryn.com")),
            (std::vector<std::string>{"app.tessaryn.com", "tessaryn.com"}));
  EXPECT_EQ(control_plane_redirect_hosts(url("https://intranet")), (std::vector<std::string>{"intranet"}));
}

TEST(ControlPlaneStatus, ChoosesTheSentenceByStatusAndServerText) {
  struct Case {
    int status;
    std::string_view body;
    std::string_view sentence;
  };
  const Case cases[] = {
      {401, R"({"message":"token burnt"})", "This endpoint authorization is invalid, expired, or already used."},
      {403, R"({"message":"Device blocked by policy."})", "Device blocked by policy."},
      {403, "", "Tessaryn returned HTTP 403 Forbidden during enrollment."},
      {404, R"({"error":"Unknown device."})", "Unknown device."},
      {404, R"({"message":"Gone for good.","error":"ignored"})", "Gone for good."},
      {404, R"({"message":null,"error":"Second choice."})", "Second choice."},
      {404, "", not_enrolled},
      {404, "<html>not json</html>", not_enrolled},
      {404, R"({"error":"a","error":"b"})", not_enrolled},
      {404, R"(["as","array"])", not_enrolled},
      {404, R"({"message":7})", not_enrolled},
      {404, R"({"message":""})", ""},
      {410, R"({"other":"x"})", not_enrolled},
      {409, "", "This endpoint authorization was already completed."},
      {409, R"({"error":"Already used here."})", "Already used here."},
      {429, R"({"message":"slow down"})", "Too many enrollment attempts. Wait before trying again."},
      {400, R"({"message":"Bad token format."})", "Bad token format."},
      {302, "", "Tessaryn returned HTTP 302 Found during enrollment."},
      {500, "", "Tessaryn returned HTTP 500 Internal Server Error during enrollment."},
      {503, "{}", "Tessaryn returned HTTP 503 Service Unavailable during enrollment."},
      {599, "", "Tessaryn returned HTTP 599 <unknown status code> during enrollment."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.body));
    EXPECT_EQ(control_plane_status_error(c.status, c.body), error(c.sentence, c.status));
  }
  // Nesting beyond 128 levels is no error body.
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(control_plane_status_error(404, R"({"message":"x","deep":)" + deep + "}").sentence, not_enrolled);
  EXPECT_EQ(control_plane_status_error(404, R"({"message":"x","deep":)" + deep.substr(1, 254) + "}").sentence, "x");
}

TEST(ControlPlaneStatus, TakesMessageBeforeError) {
  EXPECT_EQ(take_api_error_message(ApiErrorBody{"m", "e"}), "m");
  EXPECT_EQ(take_api_error_message(ApiErrorBody{std::nullopt, "e"}), "e");
  EXPECT_EQ(take_api_error_message(ApiErrorBody{}), std::nullopt);
  EXPECT_FALSE(parse_api_error_body("\xEF\xBB\xBF{}").has_value());  // a byte-order mark
  EXPECT_TRUE(parse_api_error_body(R"({"extra":[1,2]})").has_value());
}

TEST(ControlPlaneClient, BuildsItsSettingsAndJsonRequests) {
  auto settings = control_plane_client_settings(production_control_plane_target());
  EXPECT_EQ(settings.user_agent, "Tessaryn-Desktop/0.4.1");
  EXPECT_EQ(settings.connect_timeout, 4000ms);
  EXPECT_EQ(settings.total_timeout, 12000ms);
  EXPECT_EQ(settings.tcp_keepalive, 30s);
  EXPECT_EQ(set_client_user_agent({}).user_agent, "Tessaryn-Desktop/0.4.1");

  auto client = build_control_plane_client(production_control_plane_target());
  ASSERT_TRUE(client.has_value());
  auto request = new_http_request(*client, *resolve_api_url(enroll_path));
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://app.tessaryn.com/api/endpoint-devices/enroll");
  nlohmann::ordered_json body;
  body["z"] = 1;
  body["a"] = "b";
  set_json_body(request, body);
  EXPECT_EQ(request.body.expose(), R"({"z":1,"a":"b"})");
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].second.expose(), "application/json");

  HttpRequestBuilder typed;
  typed.headers.emplace_back("content-type", SecretString("application/vnd.x+json"));
  set_json_body(typed, SecretString("{}"));
  EXPECT_EQ(typed.headers.size(), 1u);  // the request's own type stays

  HttpRequestBuilder broken;
  set_json_body(broken, nlohmann::ordered_json("\xFF"));
  EXPECT_TRUE(broken.body_error.has_value());
}

// ---- the procedure against a fake control plane ----

// Records when each request leaves, on the test's clock.
class TimedTransport final : public HttpTransport {
 public:
  TimedTransport(std::unique_ptr<HttpTransport> inner, const Clock& clock, std::vector<SteadyTime>& times,
                 std::mutex& mutex)
      : inner_(std::move(inner)), clock_(clock), times_(times), mutex_(mutex) {}
  HttpOutcome send(const HttpRequest& request) override {
    {
      std::lock_guard lock(mutex_);
      times_.push_back(clock_.steady_now());
    }
    return inner_->send(request);
  }

 private:
  std::unique_ptr<HttpTransport> inner_;
  const Clock& clock_;
  std::vector<SteadyTime>& times_;
  std::mutex& mutex_;
};

class ControlPlaneRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = Runtime::multi_thread(2, 2);
    ASSERT_TRUE(runtime.has_value());
    runtime_ = std::move(*runtime);
    sink_ = std::make_shared<MemorySink>();
    install_logger(std::make_shared<Logger>(LogFilter::parse("warn"), sink_, clock_));
    target_ = testing::fake_control_plane_target(fake_, clock_);
    use_transport(std::move(target_.make_transport));
  }

  // Sends through `factory`, recording when each request leaves.
  void use_transport(HttpTransportFactory factory) {
    target_.make_transport = [this, factory](const HttpClientSettings& settings) -> Result<std::unique_ptr<HttpTransport>> {
      auto made = factory(settings);
      if (!made) return made;
      return std::make_unique<TimedTransport>(std::move(*made), clock_, send_times_, times_mutex_);
    };
  }
  void TearDown() override {
    install_logger(nullptr);
    runtime_->shutdown();
  }

  // Runs a task on the runtime; whenever it sleeps on the virtual clock, calls `on_wait` and
  // moves the clock to the sleeper's deadline.
  template <class T>
  T run(Task<T> task, std::function<void()> on_wait = {}) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(runtime_->executor(), std::move(task), [&promise](std::exception_ptr e, T value) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value(std::move(value));
      }
    });
    while (future.wait_for(2ms) != std::future_status::ready) {
      if (clock_.sleepers() > 0) {
        if (on_wait) on_wait();
        clock_.advance(*clock_.next_deadline() - clock_.steady_now());
      }
    }
    return future.get();
  }

  ControlPlaneResult<GrantReply> post(std::string_view path = enroll_path, std::string body = R"({"token":"t"})",
                                      std::function<void()> on_wait = {}) {
    return run(post_control_plane_request<GrantReply>(target_, std::string(path), SecretString(body)),
               std::move(on_wait));
  }

  // Where the system's HTTPS stack lacks TCP keep-alive (Wine's), the transport says so once per
  // process, in whichever test connects first: that notice is not the request's.
  std::vector<std::string> warnings() const {
    auto lines = sink_->lines();
    std::erase_if(lines, [](const std::string& line) { return line.find("TCP keep-alive could not be enabled") != std::string::npos; });
    return lines;
  }
  std::vector<std::chrono::milliseconds> attempt_offsets() {
    std::lock_guard lock(times_mutex_);
    std::vector<std::chrono::milliseconds> out;
    for (auto t : send_times_) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - start_));
    return out;
  }

  VirtualClock clock_;
  const SteadyTime start_ = clock_.steady_now();
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<MemorySink> sink_;
  FakeControlPlane fake_;
  ControlPlaneTarget target_;
  std::mutex times_mutex_;
  std::vector<SteadyTime> send_times_;
};

TEST_F(ControlPlaneRequest, PostsTheJsonBodyAndReadsTheReplyRecord) {
  fake_.route("POST", std::string(enroll_path),
              [](const testing::RecordedRequest&) { return FakeReply::json(201, R"({"grantId":"g-1","service":"DESKTOP_AGENT","status":"ACTIVE","extra":[1]})"); });
  auto reply = post(enroll_path, R"({"b":2,"a":1})");
  ASSERT_TRUE(reply.has_value()) << reply.error().sentence;
  EXPECT_EQ(reply->grant_id, "g-1");
  EXPECT_EQ(reply->service, "DESKTOP_AGENT");
  EXPECT_EQ(reply->status, "ACTIVE");

  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/endpoint-devices/enroll");
  EXPECT_EQ(seen[0].body, R"({"b":2,"a":1})");
  EXPECT_EQ(seen[0].header("User-Agent"), "Tessaryn-Desktop/0.4.1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header_count("Content-Type"), 1u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ControlPlaneRequest, ARefusedConnectionIsTriedThreeTimes) {
  fake_.stop_listening();
  auto reply = post("/api/endpoint-devices/dev-1/heartbeat", R"({"token":"tessaryn_et_SECRET-VALUE"})");
  EXPECT_EQ(reply, std::unexpected(error(unreachable)));
  EXPECT_EQ(attempt_offsets(), (std::vector<std::chrono::milliseconds>{0ms, 200ms, 800ms}));

  auto lines = warnings();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" WARN tessaryn_desktop_lib::services::control_plane: Tessaryn control-plane connection "
                          "failed; retrying path=\"/api/endpoint-devices/dev-1/heartbeat\" attempt=1 "
                          "retry_delay_ms=200 error=\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("retrying path=\"/api/endpoint-devices/dev-1/heartbeat\" attempt=2 retry_delay_ms=600 "),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("Tessaryn control-plane request failed path=\"/api/endpoint-devices/dev-1/heartbeat\" "
                          "attempts=3 error=\""),
            std::string::npos)
      << lines[2];
  for (const auto& line : lines) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

TEST_F(ControlPlaneRequest, ARefusalThenAReplyEndsWithTheReply) {
  struct Case {
    FakeReply reply;
    ControlPlaneError expected;
  };
  const Case cases[] = {
      {FakeReply::json(500, R"({"message":"Maintenance until noon."})"), error("Maintenance until noon.", 500)},
      {FakeReply::text(500, ""), error("Tessaryn returned HTTP 500 Internal Server Error during enrollment.", 500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    fake_.stop_listening();
    fake_.reply_next(c.reply);
    const std::size_t before = fake_.request_count();
    // The server comes back while the client waits to retry.
    auto reply = post(enroll_path, "{}", [this] { fake_.resume_listening(); });
    EXPECT_EQ(reply, std::unexpected(c.expected));
    EXPECT_EQ(fake_.request_count(), before + 1);
  }
  auto lines = warnings();
  ASSERT_EQ(lines.size(), 2u);  // one retry warning per case, no failure warning for a reply
  for (const auto& line : lines) EXPECT_NE(line.find("attempt=1 retry_delay_ms=200"), std::string::npos) << line;
}

TEST_F(ControlPlaneRequest, NoConnectionWithinTheConnectTimeOutIsRetriedThenTimesOut) {
  testing::UnresponsiveListener listener;
  const std::string address = "http://127.0.0.1:" + std::to_string(listener.port());
  target_.connect_timeout = 300ms;
  use_transport([address](const HttpClientSettings& settings) -> Result<std::unique_ptr<HttpTransport>> {
    auto made = make_http_transport(settings);
    if (!made) return made;
    return testing::reroute(std::move(*made), {{"https://app.tessaryn.com", address}}, true);
  });
  auto reply = post();
  EXPECT_EQ(reply, std::unexpected(error(timed_out)));
  EXPECT_EQ(attempt_offsets().size(), 3u);
  auto lines = warnings();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("request failed"), std::string::npos);
}

TEST_F(ControlPlaneRequest, FailuresAfterConnectingAreNeverRetried) {
  struct Case {
    const char* name;
    FakeReply reply;
    ControlPlaneError expected;
  };
  FakeReply stall_headers = FakeReply::fault(Mode::stall_before_headers);
  FakeReply stall_body = FakeReply::json(200, std::string(grant_json));
  stall_body.mode = Mode::stall_after_headers;
  FakeReply short_body = FakeReply::json(200, std::string(grant_json));
  short_body.announced_length = grant_json.size() + 10;
  const Case cases[] = {
      {"no reply before the time-out", stall_headers, error(timed_out)},
      {"close without reply", FakeReply::fault(Mode::close_without_reply), error(insecure)},
      {"stall after the headers", stall_body, error(unreadable, 200)},
      {"body shorter than announced", short_body, error(unreadable, 200)},
  };
  target_.request_timeout = 500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.reply_next(c.reply);
    const std::size_t before = fake_.request_count();
    EXPECT_EQ(post(), std::unexpected(c.expected));
    EXPECT_EQ(fake_.request_count(), before + 1);
  }
  // Only the two failures without a reply are logged, each once.
  auto lines = warnings();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_NE(line.find("request failed path=\"/api/endpoint-devices/enroll\" attempts=1"), std::string::npos) << line;
}

TEST_F(ControlPlaneRequest, CapsRepliesAt256KiB) {
  constexpr std::size_t limit = 262144;
  auto padded = [](std::size_t size) {
    std::string body(grant_json);
    body.append(size - body.size(), ' ');
    return body;
  };
  struct Case {
    const char* name;
    FakeReply reply;
    std::optional<ControlPlaneError> expected;  // none: success
  };
  FakeReply announced = FakeReply::json(200, "");
  announced.announced_length = limit + 1;
  FakeReply chunked_exact = FakeReply::json(200, padded(limit));
  chunked_exact.chunked = true;
  const Case cases[] = {
      {"exactly the limit", FakeReply::json(200, padded(limit)), std::nullopt},
      {"exactly the limit, chunked", chunked_exact, std::nullopt},
      {"one byte over", FakeReply::json(200, padded(limit + 1)), error(invalid_response, 200)},
      {"announced over", announced, error(invalid_response, 200)},
      {"endless", FakeReply::fault(Mode::endless_body), error(invalid_response, 200)},
      {"error reply over the limit", FakeReply::json(500, padded(limit + 1)), error(invalid_response, 500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.reply_next(c.reply);
    auto reply = post();
    if (c.expected) {
      EXPECT_EQ(reply, std::unexpected(*c.expected));
    } else {
      ASSERT_TRUE(reply.has_value()) << reply.error().sentence;
      EXPECT_EQ(reply->grant_id, "g-1");
    }
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ControlPlaneRequest, ReadsSuccessRepliesStrictly) {
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {std::string(grant_json), true},
      {R"({"grantId":"g-1","service":"DESKTOP_AGENT"})", false},                        // a required member missing
      {R"({"grantId":"g-1","grantId":"g-2","service":"S","status":"A"})", false},       // a member twice
      {R"({"grantId":"g","service":"S","status":"A","x":)" + deep_ok + "}", true},      // 128 levels
      {R"({"grantId":"g","service":"S","status":"A","x":)" + too_deep + "}", false},    // 129 levels
      {std::string(grant_json) + " {}", false},                                         // trailing text
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    fake_.reply_next(FakeReply::json(200, c.body));
    auto reply = post();
    if (c.ok) {
      EXPECT_TRUE(reply.has_value());
    } else {
      EXPECT_EQ(reply, std::unexpected(error(invalid_response, 200)));
    }
  }
}

TEST_F(ControlPlaneRequest, StatusRepliesBecomeTheirSentences) {
  struct Case {
    FakeReply reply;
    ControlPlaneError expected;
  };
  const Case cases[] = {
      {FakeReply::json(401, R"({"message":"no"})"),
       error("This endpoint authorization is invalid, expired, or already used.", 401)},
      {FakeReply::json(404, R"({"error":"Device removed."})"), error("Device removed.", 404)},
      {FakeReply::text(410, "gone"), error(not_enrolled, 410)},
      {FakeReply::json(429, "{}"), error("Too many enrollment attempts. Wait before trying again.", 429)},
      {FakeReply::json(503, "{}"), error("Tessaryn returned HTTP 503 Service Unavailable during enrollment.", 503)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    fake_.reply_next(c.reply);
    EXPECT_EQ(post(), std::unexpected(c.expected));
  }
  EXPECT_EQ(fake_.request_count(), std::size(cases));  // statuses are never retried
}

TEST_F(ControlPlaneRequest, FollowsOneRedirectToTheProductionHostsOverHttps) {
  // 302 to the apex host: followed as a GET without the body.
  fake_.reply_next(FakeReply::redirect(302, "https://tessaryn.com/api/moved?x=1"));
  fake_.reply_next(FakeReply::json(200, std::string(grant_json)));
  ASSERT_TRUE(post(enroll_path, R"({"a":1})").has_value());
  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/api/moved?x=1");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_FALSE(seen[1].header("Content-Type").has_value());

  // 307 with a relative Location: the same POST again.
  fake_.reply_next(FakeReply::redirect(307, "/api/again"));
  fake_.reply_next(FakeReply::json(200, std::string(grant_json)));
  ASSERT_TRUE(post(enroll_path, R"({"a":2})").has_value());
  seen = fake_.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].path, "/api/again");
  EXPECT_EQ(seen[3].body, R"({"a":2})");
  EXPECT_EQ(seen[3].header("Content-Type"), "application/json");
}

TEST_F(ControlPlaneRequest, AnyOtherRedirectIsHandedBackAsTheReply) {
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    ControlPlaneError expected;
    std::size_t requests;
  };
  const auto found = error("Tessaryn returned HTTP 302 Found during enrollment.", 302);
  FakeReply with_text = FakeReply::redirect(302, "https://evil.example/steal");
  with_text.headers.emplace_back("Content-Type", "application/json");
  with_text.body = R"({"message":"Moved elsewhere."})";
  const Case cases[] = {
      {"foreign host", {FakeReply::redirect(302, "https://evil.example/api")}, found, 1},
      {"foreign host with server text", {with_text}, error("Moved elsewhere.", 302), 1},
      {"plain http", {FakeReply::redirect(302, "http://app.tessaryn.com/api")}, found, 1},
      {"subdomain", {FakeReply::redirect(302, "https://x.app.tessaryn.com/api")}, found, 1},
      {"second redirect",
       {FakeReply::redirect(302, "https://app.tessaryn.com/one"), FakeReply::redirect(302, "https://app.tessaryn.com/two")},
       found, 2},
      {"no location", {FakeReply::text(302, "")}, found, 1},
      {"300 is no redirect", {FakeReply::redirect(300, "https://app.tessaryn.com/x")},
       error("Tessaryn returned HTTP 300 Multiple Choices during enrollment.", 300), 1},
  };
  std::size_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& r : c.replies) fake_.reply_next(r);
    EXPECT_EQ(post(), std::unexpected(c.expected));
    total += c.requests;
    EXPECT_EQ(fake_.request_count(), total);
  }
}

TEST_F(ControlPlaneRequest, SendsNothingWhenItCannotStart) {
  // No HTTP client.
  ControlPlaneTarget no_client = target_;
  no_client.make_transport = [](const HttpClientSettings&) -> Result<std::unique_ptr<HttpTransport>> {
    return fail("no stack");
  };
  EXPECT_EQ(run(post_control_plane_request<GrantReply>(no_client, std::string(enroll_path), SecretString("{}"))),
            std::unexpected(error("Tessaryn could not initialize a secure connection.")));

  // An origin that fails its checks.
  ControlPlaneTarget loopback = target_;
  loopback.origin = fake_.base_url();
  EXPECT_EQ(run(post_control_plane_request<GrantReply>(loopback, std::string(enroll_path), SecretString("{}"))),
            std::unexpected(error("Production Tessaryn builds cannot use a loopback application URL.")));

  // A path outside the origin.
  EXPECT_EQ(post("https://evil.example/api"),
            std::unexpected(error("The Tessaryn API path resolved outside the configured application.")));

  // A body that cannot be written as JSON.
  nlohmann::ordered_json body;
  body["token"] = std::string("\xC3");
  EXPECT_EQ(run(post_control_plane_request<GrantReply>(target_, std::string(enroll_path), body)),
            std::unexpected(error(insecure)));
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_EQ(fake_.connection_count(), 0u);
}

TEST_F(ControlPlaneRequest, LetsOperationsTreatStatusesFirst) {
  fake_.reply_next(FakeReply::json(410, R"({"message":"Device removed."})"));
  auto reply = run(send_control_plane_request(target_, "/api/endpoint-devices/d/self-revoke", SecretString("{}")));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 410);
  EXPECT_EQ(reply->body.expose(), R"({"message":"Device removed."})");

  // A 2xx reply read as any JSON document.
  fake_.reply_next(FakeReply::json(200, R"({"accepted":true})"));
  auto any = run(post_control_plane_request<nlohmann::json>(target_, "/api/endpoint-devices/d/heartbeat",
                                                            SecretString("{}")));
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ((*any)["accepted"], true);
}

}  // namespace
}  // namespace tessaryn
