// The loopback proof signer as a client meets it: a real TCP connection on 127.0.0.1, the
// request ended by a half-close, a JSON answer or a close without a byte.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/runtime.hpp"
#include "core/status_signal.hpp"
#include "platform/fakes/fake_credential_store.hpp"
#include "trust/credential_vault.hpp"
#include "trust/proof_signer.hpp"
#include "device_trust_test_support.hpp"
#include "signer_client.hpp"
#include "testing/support/virtual_clock.hpp"

using namespace tessaryn;
namespace tt = tessaryn::testing;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using tt::empty_hash;
using tt::sign_request_text;

namespace {

// Exercises the loopback proof signer through real TCP clients: the fixture enrolls a test device
// in a fake credential store, starts an MCP_AGENT signer on a runtime with a virtual clock, and
// shuts it down in TearDown unless a test has already taken it. The signer's read and stop limits
// sleep on that virtual clock, so tests count its sleepers and advance it instead of waiting,
// while real sleeps only poll or pace a slow writer. Cases cover the exact reply and its
// signature, requests refused with an empty close and no counter used, the read, size, connection
// and stop limits, and start and stop edge cases. Most tests end with expect_served to show that
// the signer still answers.
struct SignerFixture : ::testing::Test {
  platform::FakeCredentialStore store;
  StatusChangeNotifier signal;
  CredentialVault vault{store, nullptr, signal};
  // Enrolment returns the device's public key, which the first test uses to verify the reply's
  // signature; it needs vault, so it follows it.
  Ed25519PublicKey device_key = tt::enroll_test_device(vault);
  // Handed to the signer through options.sources.clock, so every limit it arms waits for advance
  // rather than real time.
  VirtualClock clock;
  std::unique_ptr<Runtime> runtime = *Runtime::multi_thread(2, 2);
  // Null after a test moves it into shutdown_proof_signer itself; TearDown then has nothing to
  // stop.
  std::unique_ptr<DataPlaneProofSigner> signer;

  void SetUp() override {
    ProofSignerOptions options;
    options.sources.vault = &vault;
    options.sources.clock = &clock;
    auto started = start_proof_signer(runtime->executor(), "MCP_AGENT", options);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(*started);
    signer = std::move(*started);
  }
  void TearDown() override {
    if (signer) runtime->block_on(shutdown_proof_signer(std::move(signer)));
  }

  // The bootstrap secret each request must carry, copied out through expose() for building request
  // text.
  std::string token() const { return std::string(signer->bootstrap().token.expose()); }
  // Reads "<Missing credential: grant.desktop-agent.data-plane-counter>" until a proof has been
  // signed.
  std::string counter() { return tt::stored_text(vault, VaultEntry::grant_desktop_agent_data_plane_counter); }

  // Waits (really) until the signer's read limit is armed on the virtual clock.
  void wait_for_sleepers(std::size_t count) {
    // Polls for up to about 500 × 2 ms of real time, because the signer arms its limit on its own
    // threads after the connection arrives.
    for (int i = 0; i < 500 && clock.sleepers() < count; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_GE(clock.sleepers(), count);
  }

  // A good request is still answered.
  void expect_served() {
    tt::SignerClient client(signer->port());
    const std::string reply = client.exchange(sign_request_text(token()));
    auto parsed = parse_json_strict(reply);
    ASSERT_TRUE(parsed) << reply;
    EXPECT_EQ((*parsed)["schemaVersion"], 1);
    EXPECT_EQ((*parsed)["headers"].size(), 6u);
  }
};

}  // namespace

TEST_F(SignerFixture, AHalfClosedRequestGetsTheCompactReplyWithAProofOfTheSignersGrant) {
  // The token is 43 characters and the port is a real bound one, not 0.
  EXPECT_EQ(signer->bootstrap().token.size(), 43u);
  EXPECT_NE(signer->port(), 0);
  // The bootstrap JSON holds exactly the port and the token, in that order.
  EXPECT_EQ(dump_json(data_plane_proof_bootstrap_json(signer->bootstrap())),
            "{\"port\":" + std::to_string(signer->port()) + ",\"token\":\"" + token() + "\"}");

  tt::SignerClient client(signer->port());
  const std::string reply = client.exchange(sign_request_text(token()));
  auto parsed = parse_json_strict(reply);
  ASSERT_TRUE(parsed) << reply;
  const auto& headers = (*parsed)["headers"];
  const std::string timestamp = headers["x-tessaryn-proof-timestamp"];
  const std::string counter_text = headers["x-tessaryn-proof-counter"];
  const std::string nonce = headers["x-tessaryn-proof-nonce"];
  // The whole reply is compared as text: compact JSON, schemaVersion first, then the six headers
  // in alphabetical order.
  EXPECT_EQ(reply, "{\"schemaVersion\":1,\"headers\":{\"x-tessaryn-device-id\":\"dev_7f3a2c\",\"x-tessaryn-grant-id\":"
                   "\"grant_mcp_1\",\"x-tessaryn-proof-counter\":\"" +
                       counter_text + "\",\"x-tessaryn-proof-nonce\":\"" + nonce +
                       "\",\"x-tessaryn-proof-signature\":\"" + std::string(headers["x-tessaryn-proof-signature"]) +
                       "\",\"x-tessaryn-proof-timestamp\":\"" + timestamp + "\"}}");
  // The signed message is rebuilt from the service, the enrolled ids, the method, path and
  // empty_hash that the default request text is expected to carry, and the reply's own timestamp,
  // counter and nonce.
  const std::string message = data_plane_proof_message("MCP_AGENT", tt::test_device_id, tt::test_mcp_grant_id, "POST",
                                                        "/v1/events?a=2&b=1", empty_hash, timestamp, counter_text, nonce);
  auto signature = base64_decode(std::string(headers["x-tessaryn-proof-signature"]));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(ed25519_verify(device_key, message, *signature));
  // The counter used is written to the vault before the reply, so the stored text equals the one
  // just issued.
  EXPECT_EQ(counter(), counter_text);
}

TEST_F(SignerFixture, RefusedRequestsCloseWithoutAByteUseNoCounterAndTheNextClientIsServed) {
  const std::string good = sign_request_text(token());
  std::string upper_hash(empty_hash);
  // Differs from empty_hash only in its first character, now upper case.
  upper_hash[0] = 'E';
  std::string exact = good;
  // Spaces pad the good request to exactly sign_request_limit bytes (16,384 by the case note
  // below); over is the same plus one byte.
  exact.append(sign_request_limit - exact.size(), ' ');
  std::string over = exact + " ";
  const std::string cases[] = {
      sign_request_text(std::string(43, 'A')),                               // wrong token
      sign_request_text(token().substr(1)),                                  // a shorter one
      sign_request_text(token(), "POST", "\"extra\":1"),                     // unknown member
      sign_request_text(token(), "POST", "\"method\":\"GET\""),              // a member twice
      sign_request_text(token(), "POST", {}, "2"),                           // schema 2
      sign_request_text(token(), "POST", {}, "256"),                         // not an 8-bit number
      sign_request_text(token(), "POST", {}, "1.0"),                         // not an integer
      sign_request_text(token(), "get"),                                     // method case
      sign_request_text(token(), "POST", {}, "1", upper_hash),               // upper-case hex
      good + "x",                                                            // trailing text
      "[" + good + "]",                                                      // not an object
      "",                                                                    // nothing
      over,                                                                  // 16,385 bytes
  };
  // Each case uses a new connection, so one refusal can't affect the next.
  for (const std::string& bytes : cases) {
    tt::SignerClient client(signer->port());
    EXPECT_EQ(client.exchange(bytes), "") << bytes.substr(0, 120);
  }
  // None of the refused requests took a counter: the entry is still missing.
  EXPECT_EQ(counter(), "<Missing credential: grant.desktop-agent.data-plane-counter>");

  tt::SignerClient at_limit(signer->port());
  const std::string reply = at_limit.exchange(exact);
  // Exactly at the limit the whole request is read and answered.
  EXPECT_TRUE(parse_json_strict(reply)) << "16,384 bytes are read: " << reply;
  expect_served();
}

TEST_F(SignerFixture, ARequestWithoutHalfCloseIsClosedEmptyWhenTheReadLimitPasses) {
  tt::SignerClient silent(signer->port());
  // The request is complete but never half-closed, so the signer can't tell it has ended.
  silent.send(sign_request_text(token()));
  wait_for_sleepers(1);
  // One millisecond short of the read limit the sleeper is still there; the final millisecond
  // closes the connection with no reply.
  clock.advance(sign_request_read_limit - 1ms);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1ms);
  EXPECT_EQ(silent.read_all(), "");
  expect_served();
}

TEST_F(SignerFixture, IdleConnectionsNeverDelayRequestsThatAreSent) {
  // Twice as many idle connections as the signer serves at once, one of them a slow writer.
  std::vector<std::unique_ptr<tt::SignerClient>> idle;
  // Twice proof_signer_connection_limit idle connections, more than the signer serves at once.
  for (std::size_t i = 0; i < 2 * proof_signer_connection_limit; ++i) {
    idle.push_back(std::make_unique<tt::SignerClient>(signer->port()));
  }
  // One idle connection sends a partial object so that it counts as a slow writer, not merely
  // silent.
  idle.front()->send("{\"schemaVersion\":1,");
  // Real requests are answered while no read limit passes on the clock.
  for (int i = 0; i < 3; ++i) {
    auto served = std::async(std::launch::async, [&] {
      tt::SignerClient client(signer->port());
      return client.exchange(sign_request_text(token()));
    });
    // A guard against a hang, not a time the test measures.
    const bool answered = served.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "request " << i << " waited for the idle connections";
    // Runs only if the request wasn't answered within the real wait: advancing the clock past the
    // read limit frees any slot a stuck idle connection still holds.
    for (int round = 0; round < 100 && served.wait_for(10ms) != std::future_status::ready; ++round) {
      clock.advance(sign_request_read_limit);
    }
    EXPECT_TRUE(parse_json_strict(served.get())) << i;
  }
  // The idle connections that gave way were closed without a byte; the others end with their
  // clients.
  for (std::size_t i = 0; i < proof_signer_connection_limit; ++i) EXPECT_EQ(idle[i]->read_all(), "") << i;
  for (auto& client : idle) client->socket.close();
}

TEST_F(SignerFixture, ASlowWriterIsReadInPiecesWithinTheLimit) {
  tt::SignerClient slow(signer->port());
  const std::string request = sign_request_text(token());
  // Each byte arrives separately with a real pause, but the virtual clock never moves, so the read
  // limit can't pass however long this takes.
  for (char c : request) {
    slow.send(std::string_view(&c, 1));
    std::this_thread::sleep_for(100us);
  }
  slow.half_close();
  EXPECT_TRUE(parse_json_strict(slow.read_all()));
  expect_served();
}

TEST_F(SignerFixture, StoppingWaitsForABusyConnectionUpToTheLimitThenAbortsIt) {
  // A connection that never sends arms the first sleeper, its read limit.
  tt::SignerClient held(signer->port());
  wait_for_sleepers(1);
  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    runtime->block_on(shutdown_proof_signer(std::move(signer)));
    stopped = true;
  });
  // The second sleeper is the stop limit: shutdown waits on the busy connection instead of
  // returning.
  wait_for_sleepers(2);
  EXPECT_FALSE(stopped);
  // Advancing by the stop limit makes shutdown abort the held connection, which reads nothing, and
  // return.
  clock.advance(proof_signer_stop_limit);
  stopping.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(held.read_all(), "");
  // The port no longer listens.
  boost::asio::io_context io;
  tcp::socket probe(io);
  boost::system::error_code error;
  // The held socket still knows the signer's port; a refused connect shows the listener is gone.
  probe.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), held.socket.remote_endpoint().port()), error);
  EXPECT_TRUE(error);
}

TEST(ProofSignerStop, AStopAfterTheSignerEndedLeavesNothingBehindThatUsesIt) {
  platform::FakeCredentialStore store;
  StatusChangeNotifier signal;
  CredentialVault vault{store, nullptr, signal};
  tt::enroll_test_device(vault);
  auto runtime = *Runtime::current_thread(1);
  ProofSignerOptions options;
  options.sources.vault = &vault;
  auto started = start_proof_signer(runtime->executor(), "MCP_AGENT", options);
  ASSERT_TRUE(started && *started);
  std::unique_ptr<DataPlaneProofSigner> signer = std::move(*started);
  // Ends the signer's task directly, so the later stop finds nothing running.
  runtime->block_on(signer->shutdown());
  // The task has ended: this stop returns at once and its last owner frees the signer, while
  // the work the stop posted has not run yet. Running it must touch nothing freed (the
  // sanitizer build reports it otherwise).
  runtime->block_on(shutdown_proof_signer(std::move(signer)));
  // Drains the work that the stop posted, after the signer has already been freed.
  runtime->run_until_idle();
}

TEST(ProofSignerStart, NoDeviceIdStartsNothingAndAnUnknownServiceFails) {
  platform::FakeCredentialStore store;
  StatusChangeNotifier signal;
  CredentialVault vault{store, nullptr, signal};
  auto runtime = *Runtime::multi_thread(1, 1);
  ProofSignerOptions options;
  options.sources.vault = &vault;
  // Without a device id the start succeeds but yields no signer.
  auto none = start_proof_signer(runtime->executor(), "DESKTOP_AGENT", options);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  // The unknown service is rejected even with no device enrolled, so this check isn't hidden by
  // the missing device.
  auto unknown = start_proof_signer(runtime->executor(), "SIDECAR", options);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "The endpoint data-plane service is unsupported.");
  tt::enroll_test_device(vault);
  // The test enrolment gives no AI_GATEWAY grant, so that start fails once a device exists.
  auto no_grant = start_proof_signer(runtime->executor(), "AI_GATEWAY", options);
  ASSERT_FALSE(no_grant);
  EXPECT_EQ(no_grant.error(), "The endpoint service grant identity is unavailable.");
  // A null signer is accepted by the stop.
  runtime->block_on(shutdown_proof_signer(nullptr));
}

TEST(ProofToken, ComparedAsBytesThroughTheirTags) {
  // Different content, a prefix of the other or an empty token all fail; only identical bytes
  // match.
  EXPECT_TRUE(proof_token_matches("abc", "abc"));
  EXPECT_FALSE(proof_token_matches("abc", "abd"));
  EXPECT_FALSE(proof_token_matches("abc", "ab"));
  EXPECT_FALSE(proof_token_matches("abc", ""));
}
