// The loopback callback server driven by a raw TCP client: the request-head limits and time-out,
// the request-line and target checks, the permits, the reply bytes, and a vault that no bad
// request changes; a valid callback still completes after all of them.
#include "trust/authorization_callback.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "agent/tests/trust/enrollment_fixture.hpp"
#include "testing/support/freed_memory/disk_trail.hpp"
#include "testing/support/freed_memory/freed_memory_check.hpp"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

constexpr std::string_view bad_request_start = "HTTP/1.1 400 Bad Request\r\n";

// A connection the test holds open and drives by hand.
struct RawClient {
  asio::io_context io;
  tcp::socket socket{io};
  explicit RawClient(const tcp::endpoint& to, std::optional<std::string> from = std::nullopt) {
    if (from) {
      socket.open(tcp::v4());
      socket.bind(tcp::endpoint(asio::ip::make_address(*from), 0));
    }
    socket.connect(to);
  }
  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
  std::size_t available() {
    boost::system::error_code ec;
    return socket.available(ec);
  }
  // Everything until the server closes, waiting at most `limit` (real time: a guard, never
  // part of what a test checks).
  std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string reply;
    std::array<char, 4096> chunk{};
    std::function<void()> next = [&] {
      socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
        reply.append(chunk.data(), n);
        if (!ec) next();
      });
    };
    next();
    io.restart();
    io.run_for(limit);
    return reply;
  }
};

struct CallbackServer : testing::BrowserFixture {
  PendingAuthorization rec;
  tcp::endpoint at;
  CallbackServer() {
    auto status = begin("pl");
    EXPECT_TRUE(status) << (status ? "" : status.error());
    rec = record();
    at = testing::endpoint_of(rec.redirect_uri);
  }
  std::string document() { return store.stored("com.tessaryn.device.vault", "endpoint.credential-vault.v1").value_or(""); }
  std::string exchange(std::string_view request) { return testing::raw_exchange(at, request); }
  std::string query(const std::string& state) { return "code=" + std::string(96, 'c') + "&state=" + state; }
  // Waits until `n` connection tasks wait for their request head (the server's own deadline is
  // the one other sleeper).
  bool parked(std::size_t n) {
    return shell->wait_until([&] { return clock.sleepers() >= 1 + n; });
  }
};

TEST(CallbackServer, RejectsEveryMalformedRequestWithoutTouchingTheVaultAndThenCompletes) {
  CallbackServer f;
  const std::string before = f.document();
  const std::string wrong_state = f.query(std::string(43, 'x'));
  const std::string target = "/device-authorization?" + wrong_state;
  const std::vector<std::string> requests{
      "get " + target + " HTTP/1.1\r\n\r\n",
      "GET " + target + " HTTP/1.1 extra\r\n\r\n",
      "GET " + target + " HTTP/2.0\r\n\r\n",
      "GET " + target + "\r\n\r\n",
      "GET /device-authorization HTTP/1.1\r\n\r\n",
      "GET /device-authorizationX?" + wrong_state + " HTTP/1.1\r\n\r\n",
      "GET /device-authorization?" + std::string(4097 - 22, 'a') + " HTTP/1.1\r\n\r\n",
      "GET " + target + " HTTP/1.1\r\n\r\n",
      "GET /device-authorization?" + f.query(std::string(f.rec.state.expose())) + "&state=" +
          std::string(f.rec.state.expose()) + " HTTP/1.1\r\n\r\n",
      "GET /device-authorization?" + f.query(std::string(f.rec.state.expose())) + "#frag HTTP/1.1\r\n\r\n",
      "GET /device-authorization?" + f.query(std::string(f.rec.state.expose())) + "&other=1 HTTP/1.0\r\n\r\n",
      "GET " + target + "\xff HTTP/1.1\r\n\r\n",
  };
  for (const std::string& request : requests) {
    const std::string reply = f.exchange(request);
    EXPECT_TRUE(reply.starts_with(bad_request_start)) << request.substr(0, 80) << "\n" << reply;
    EXPECT_NE(reply.find("<title>Invalid request</title>"), std::string::npos);
    EXPECT_EQ(f.document(), before);
  }
  EXPECT_EQ(f.routes.exchanges(), 0u);

  // The right callback, in three pieces within the time limit; the last piece carries a byte that
  // is not UTF-8 after the blank line, which is no part of the head.
  const std::string valid = testing::get_request(testing::target_of(f.routes.approve()));
  ASSERT_TRUE(valid.ends_with("\r\n\r\n"));
  RawClient client(f.at);
  client.send(valid.substr(0, 10));
  std::this_thread::sleep_for(20ms);
  client.send(valid.substr(10, 30));
  std::this_thread::sleep_for(20ms);
  client.send(valid.substr(40) + "\xC3");
  const std::string reply = client.read_all();
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_EQ(f.entry(VaultEntry::device_id), "device-7f3a");
  EXPECT_TRUE(f.server_ended(f.rec.redirect_uri));
}

TEST(CallbackServer, TheRequestHeadLimitsAndTimeOut) {
  CallbackServer f;
  const std::string before = f.document();
  // The blank line ends exactly at byte 16384: served.
  const std::string start = "GET /device-authorization?" + f.query(std::string(43, 'x')) + " HTTP/1.1\r\nX-Pad: ";
  const std::string exact = start + std::string(16384 - start.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), 16384u);
  EXPECT_TRUE(f.exchange(exact).starts_with(bad_request_start));
  // 16384 bytes without it (and one more): closed without a reply.
  EXPECT_EQ(f.exchange(std::string(16384, 'a')), "");
  EXPECT_EQ(f.exchange(exact.substr(0, exact.size() - 4) + "p\r\n\r\n"), "");
  // A peer that stops half-way: closed without a reply once 3 s have passed.
  RawClient slow(f.at);
  slow.send("GET /device-autho");
  ASSERT_TRUE(f.parked(1));
  f.clock.advance(2999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slow.available(), 0u);
  f.clock.advance(1ms);
  EXPECT_EQ(slow.read_all(), "");
  EXPECT_EQ(f.document(), before);
  EXPECT_NE(f.log_text().find("A local authorization connection carried no request: The local authorization request "
                              "timed out."),
            std::string::npos);
  EXPECT_NE(f.log_text().find("The local authorization request is too large."), std::string::npos);
}

TEST(CallbackServer, AFifthConnectionIsServedAtOnceAndTheLongestWaitingGivesWay) {
  CallbackServer f;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawClient>(f.at));
  ASSERT_TRUE(f.parked(4));
  RawClient fifth(f.at);
  fifth.send("GET /device-authorization?" + f.query(std::string(43, 'x')) + " HTTP/1.1\r\n\r\n");
  // No time passes on the server's clock: nothing waits for an idle connection's time-out.
  EXPECT_TRUE(fifth.read_all().starts_with(bad_request_start));
  EXPECT_EQ(idle[0]->read_all(), "");
  f.clock.advance(3s);
  for (auto& client : idle) EXPECT_EQ(client->read_all(), "");
  EXPECT_NE(f.log_text().find("The local authorization request gave way to a newer connection."), std::string::npos);
}

TEST(CallbackServer, TwentyIdleConnectionsGiveWayAndTheValidCallbackCompletes) {
  CallbackServer f;
  const std::string before = f.document();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawClient>(f.at));
  RawClient valid(f.at);
  valid.send(testing::get_request(testing::target_of(f.routes.approve())));
  const std::string reply = valid.read_all();
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("Urządzenie połączone"), std::string::npos);
  // Idle connections get no reply, whether they gave way, are closed at their time-out or were
  // never accepted before the server ended.
  for (auto& client : idle) EXPECT_EQ(client->read_all(std::chrono::milliseconds(200)), "");
  EXPECT_NE(f.document(), before);
  EXPECT_EQ(f.entry(VaultEntry::device_id), "device-7f3a");
}

TEST(CallbackServer, NoRecordAnswersConflictAndStopsAndTheDeadlineEndsTheServer) {
  {
    CallbackServer f;
    ASSERT_TRUE(f.vault.remove(VaultEntry::enrollment_browser_pending));
    const std::string reply = f.exchange("GET /anything HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 409 Conflict\r\n")) << reply;
    EXPECT_TRUE(f.server_ended(f.rec.redirect_uri));
    EXPECT_FALSE(f.state.active_authorization->read());
  }
  {
    CallbackServer f;
    // Expiry in 600 s plus 120 s of grace.
    f.clock.advance(719s);
    EXPECT_TRUE(f.exchange("GET / HTTP/1.1\r\n\r\n").starts_with(bad_request_start));
    f.clock.advance(1s);
    EXPECT_TRUE(f.server_ended(f.rec.redirect_uri));
    EXPECT_NE(f.log_text().find("The local device-authorization callback expired before the browser returned."),
              std::string::npos);
  }
}

// The callback carries the authorization code: once the enrolment completes, none of our copies
// of it is left in freed memory, and neither it nor the state or the code verifier is left in the
// log (every event written), the temporary folder or the stored vault.
TEST(CallbackServer, TheCodeLeavesNoCopyInFreedMemory) {
  CallbackServer f;
  testing::DiskTrail trail("callback-freed-memory");
  const std::string url = f.routes.approve();
  const std::string request = testing::get_request(testing::target_of(url));
  const std::size_t at = url.find("code=") + 5;
  const std::string code = url.substr(at, url.find('&', at) - at);
  ASSERT_GE(code.size(), 12u);
  const std::string state(f.rec.state.expose());
  const std::string verifier(f.rec.code_verifier.expose());
  ASSERT_GE(state.size(), 12u);
  ASSERT_GE(verifier.size(), 12u);
  std::string reply;
  {
    testing::FreedMemoryCheck check({code});
    RawClient client(f.at);
    client.send(request);
    reply = client.read_all();
    EXPECT_TRUE(f.server_ended(f.rec.redirect_uri));
    EXPECT_THAT(check.finish(), ::testing::IsEmpty());
  }
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_EQ(f.entry(VaultEntry::device_id), "device-7f3a");
  EXPECT_THAT(trail.holding({code, state, verifier}), ::testing::IsEmpty());
  EXPECT_THAT(testing::text_holding_markers(f.document(), {code, state, verifier}), ::testing::IsEmpty());
}

#ifndef _WIN32
TEST(CallbackServer, AnyIpv4LoopbackPeerIsServed) {
  CallbackServer f;
  RawClient other(f.at, "127.0.0.5");
  other.send("GET /device-authorization?" + f.query(std::string(43, 'x')) + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(other.read_all().starts_with(bad_request_start));
}
#endif

TEST(CallbackReply, ExactBytesAndContentLengthInBytes) {
  const CallbackPageText& pl = callback_page_text("pl");
  const std::string reply = callback_response("200 OK", pl.success_title, pl.success_line);
  const std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"
      "<title>Urządzenie połączone</title><style>body{margin:0;background:#0b0b0d;color:#f5f5f5;font:16px "
      "system-ui;display:grid;min-height:100vh;place-items:center}main{max-width:32rem;padding:2rem;text-align:"
      "center}h1{font-size:1.5rem}p{color:#b7b7c2;line-height:1.6}</style></head><body><main><h1>Urządzenie "
      "połączone</h1><p>Możesz wrócić do Tessaryn.</p></main></body></html>";
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Security-Policy: default-src "
            "'none'; style-src 'unsafe-inline'\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
            "nosniff\r\nConnection: close\r\nContent-Length: " +
                std::to_string(page.size()) + "\r\n\r\n" + page);
  EXPECT_EQ(page.size(), 481u);  // 472 characters
  EXPECT_EQ(callback_page_text("xx").success_title, "Device connected");

  std::string_view rest = " \tGET\f/x  HTTP/1.1\r\n";
  EXPECT_EQ(next_request_token(rest), "GET");
  EXPECT_EQ(next_request_token(rest), "/x");
  EXPECT_EQ(next_request_token(rest), "HTTP/1.1");
  EXPECT_EQ(next_request_token(rest), std::nullopt);
}

}  // namespace
}  // namespace tessaryn
