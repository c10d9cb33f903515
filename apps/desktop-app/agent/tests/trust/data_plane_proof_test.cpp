// Data-plane proofs made in process: the canonical request target, the shared counter, the
// signed lines and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/support/virtual_clock.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "core/status_signal.hpp"
#include "platform/fakes/fake_credential_store.hpp"
#include "trust/credential_vault.hpp"
#include "trust/data_plane_proof.hpp"
#include "device_trust_test_support.hpp"

using namespace tessaryn;
namespace tt = tessaryn::testing;
using namespace std::chrono_literals;

namespace {

// A 64-character lowercase hex body hash that every request here sends; the contract test turns it
// into one uppercase digit or 63 characters to show both are refused.
constexpr std::string_view empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Error text for any path that canonical_proof_target refuses; a signing request with a bad path
// returns this same text.
constexpr std::string_view path_invalid = "The endpoint proof path is invalid.";
constexpr std::string_view contract_invalid = "The endpoint proof request contract is invalid.";

// Treats the count as milliseconds from the SystemTime epoch, so the fixture clock reads
// 1700000000000 ms, and that number becomes the counter when nothing larger is stored.
SystemTime at_millis(std::int64_t ms) { return SystemTime(std::chrono::milliseconds(ms)); }

// Members start in declaration order, so vault is built on the fake store before
// enroll_test_device enrols into it and returns the key that verifies signatures.
struct ProofFixture : ::testing::Test {
  platform::FakeCredentialStore store;
  StatusChangeNotifier signal;
  CredentialVault vault{store, nullptr, signal};
  VirtualClock clock{at_millis(1'700'000'000'000)};
  Ed25519PublicKey device_key = tt::enroll_test_device(vault);

  // Fills only the vault and the clock; every signing call in these tests takes its stored
  // identity, grant and counter from this vault and its time from this clock.
  ProofSources sources() {
    ProofSources s;
    s.vault = &vault;
    s.clock = &clock;
    return s;
  }
  // Returns the stored counter text; a missing entry reads back as "<Missing credential: ...>",
  // which the refusal tests compare against.
  std::string counter() { return tt::stored_text(vault, VaultEntry::grant_desktop_agent_data_plane_counter); }
};

}  // namespace

// Each case maps a raw path to its canonical target, or to refusal. Dot segments and encoded dots
// are removed. Backslashes act as slashes. Query pairs are sorted by name and then value, and
// empty pairs are dropped. %20 becomes '+'. Non-ASCII bytes, '~' and '!' are percent-encoded in
// uppercase. A bare key gains '='. Fragments, relative or empty paths and "//" starts are refused.
TEST(ProofTarget, PathsNormaliseOnThePlaceholderOriginAndQueriesSortAndEncodeAgain) {
  struct Case {
    std::string_view path;
    std::string_view target;  // empty: refused
  };
  // 4097 characters are refused while 4096 are accepted unchanged, which fixes the length limit at
  // 4096.
  const std::string too_long = "/" + std::string(4096, 'a');
  const std::string longest = "/" + std::string(4095, 'a');
  const Case cases[] = {
      {"/a/./b/../c?b=2&a=1&a=0", "/a/c?a=0&a=1&b=2"},
      {"/p?x=a%20b", "/p?x=a+b"},
      {"/p?", "/p"},
      {"/p?&", "/p"},
      {"/p?&&a=1&", "/p?a=1"},
      {"/v1/policy", "/v1/policy"},
      {"/a\\b/%2e%2E/c", "/a/c"},
      {"/caf\xc3\xa9 x?q=\xc3\xa9&q=a", "/caf%C3%A9%20x?q=a&q=%C3%A9"},
      {"/p?b&a=&a=*-._~!", "/p?a=&a=*-._%7E%21&b="},
      {"/p?x=1+2", "/p?x=1+2"},
      {"/..", "/"},
      {"/p#f", ""},
      {"/p#", ""},
      {"//host/p", ""},
      {"p", ""},
      {"", ""},
      {"/\\host/p", "//host/p"},
      {too_long, ""},
      {longest, longest},
  };
  for (const Case& c : cases) {
    auto target = canonical_proof_target(c.path);
    if (c.target.empty()) {
      ASSERT_FALSE(target) << c.path << " -> " << *target;
      EXPECT_EQ(target.error(), path_invalid);
    } else {
      ASSERT_TRUE(target) << c.path << ": " << target.error();
      EXPECT_EQ(*target, c.target) << c.path;
    }
  }
}

// The signed message is ten newline-joined lines: a version tag, service, device id, grant id,
// method, canonical target, body hash, timestamp, counter and nonce. The signature covers the
// sorted query "a=1&b=2", not the order the caller sent.
TEST_F(ProofFixture, AProofSignsTheTenLinesWithTheDeviceKeyAndTheHeadersCarryThem) {
  auto headers = sign_data_plane_request("MCP_AGENT", "POST", "/v1/mcp?b=2&a=1", empty_hash, sources());
  ASSERT_TRUE(headers) << headers.error();
  std::vector<std::string> names;
  for (const auto& [name, value] : *headers) names.push_back(name);
  // The six header names come back in this order, which is alphabetical.
  EXPECT_EQ(names, (std::vector<std::string>{"x-tessaryn-device-id", "x-tessaryn-grant-id", "x-tessaryn-proof-counter",
                                             "x-tessaryn-proof-nonce", "x-tessaryn-proof-signature",
                                             "x-tessaryn-proof-timestamp"}));
  EXPECT_EQ(headers->at("x-tessaryn-device-id"), tt::test_device_id);
  EXPECT_EQ(headers->at("x-tessaryn-grant-id"), tt::test_mcp_grant_id);
  EXPECT_EQ(headers->at("x-tessaryn-proof-timestamp"), "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(headers->at("x-tessaryn-proof-counter"), "1700000000000");
  // The nonce is 32 characters and the signature 88 base64 characters; the signature is decoded
  // below and checked against the enrolled device key.
  EXPECT_EQ(headers->at("x-tessaryn-proof-nonce").size(), 32u);
  EXPECT_EQ(headers->at("x-tessaryn-proof-signature").size(), 88u);

  const std::string message =
      "tessaryn-data-plane-v1\nMCP_AGENT\n" + std::string(tt::test_device_id) + "\n" + std::string(tt::test_mcp_grant_id) +
      "\nPOST\n/v1/mcp?a=1&b=2\n" + std::string(empty_hash) + "\n2023-11-14T22:13:20.000Z\n1700000000000\n" +
      headers->at("x-tessaryn-proof-nonce");
  EXPECT_EQ(data_plane_proof_message("MCP_AGENT", tt::test_device_id, tt::test_mcp_grant_id, "POST", "/v1/mcp?a=1&b=2",
                                     empty_hash, "2023-11-14T22:13:20.000Z", "1700000000000",
                                     headers->at("x-tessaryn-proof-nonce")),
            message);
  auto signature = base64_decode(headers->at("x-tessaryn-proof-signature"));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(ed25519_verify(device_key, message, *signature));
  // Signing also persists the counter it used, so the next proof must go above it.
  EXPECT_EQ(counter(), "1700000000000");
}

// The counter is max(stored + 1, clock ms). Examples: 41 gives 1700000000000, and 1800000000000
// gives 1800000000001. A leading '+' parses, but a trailing space, letters, a minus sign or a
// value past 18446744073709551615 count as corrupt. A stored 999999999999999998 yields
// 999999999999999999, while 999999999999999999 itself is exhausted.
TEST_F(ProofFixture, TheCounterIsTheLargerOfStoredPlusOneAndTheClockAndStopsBelowTenToTheEighteenth) {
  struct Case {
    std::optional<std::string_view> stored;
    std::string_view expected;  // a counter, or the sentence
  };
  const Case cases[] = {
      {std::nullopt, "1700000000000"},
      {"41", "1700000000000"},
      {"1800000000000", "1800000000001"},
      {"+1800000000000", "1800000000001"},
      {"abc", "The endpoint data-plane counter is corrupt."},
      {"41 ", "The endpoint data-plane counter is corrupt."},
      {"-1", "The endpoint data-plane counter is corrupt."},
      {"18446744073709551616", "The endpoint data-plane counter is corrupt."},
      {"999999999999999998", "999999999999999999"},
      {"999999999999999999", "The endpoint data-plane counter is exhausted."},
      {"18446744073709551615", "The endpoint data-plane counter is exhausted."},
  };
  for (const Case& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(vault.write(VaultEntry::grant_desktop_agent_data_plane_counter, *c.stored));
    } else {
      ASSERT_TRUE(vault.remove(VaultEntry::grant_desktop_agent_data_plane_counter));
    }
    auto headers = sign_data_plane_request("DESKTOP_AGENT", "GET", "/v1/policy", empty_hash, sources());
    if (headers) {
      EXPECT_EQ(headers->at("x-tessaryn-proof-counter"), c.expected) << c.stored.value_or("(none)");
      EXPECT_EQ(counter(), c.expected);
    } else {
      EXPECT_EQ(headers.error(), c.expected) << c.stored.value_or("(none)");
      // A refused counter is left as it was.
      EXPECT_EQ(counter(), *c.stored);
    }
  }
}

// DESKTOP_AGENT and MCP_AGENT share one counter, so a second proof in the same millisecond takes
// stored + 1. Once the clock moves 5 ms, its 1700000000005 beats 1700000000002, and the clock wins
// again.
TEST_F(ProofFixture, TwoProofsInOneMillisecondGetConsecutiveCounters) {
  auto first = sign_data_plane_request("DESKTOP_AGENT", "GET", "/v1/policy", empty_hash, sources());
  auto second = sign_data_plane_request("MCP_AGENT", "GET", "/v1/policy", empty_hash, sources());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->at("x-tessaryn-proof-counter"), "1700000000000");
  EXPECT_EQ(second->at("x-tessaryn-proof-counter"), "1700000000001");
  clock.advance(5ms);
  auto third = sign_data_plane_request("DESKTOP_AGENT", "GET", "/v1/policy", empty_hash, sources());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->at("x-tessaryn-proof-counter"), "1700000000005");
}

// Contract checks refuse a lowercase method, HEAD, an uppercase hash digit or a short hash before
// any counter is touched, which the check after the loop confirms.
TEST_F(ProofFixture, ContractAndIdentityFailuresHaveTheirSentencesAndUseNoCounter) {
  struct Case {
    std::string_view service;
    std::string_view method;
    std::string_view path;
    std::string body_hash;
    std::string_view sentence;
  };
  std::string upper = std::string(empty_hash);
  upper[10] = 'C';
  const Case cases[] = {
      {"DESKTOP_AGENT", "get", "/v1/policy", std::string(empty_hash), contract_invalid},
      {"DESKTOP_AGENT", "HEAD", "/v1/policy", std::string(empty_hash), contract_invalid},
      {"DESKTOP_AGENT", "GET", "/v1/policy", upper, contract_invalid},
      {"DESKTOP_AGENT", "GET", "/v1/policy", std::string(empty_hash.substr(1)), contract_invalid},
      {"DESKTOP_AGENT", "GET", "/v1/policy#x", std::string(empty_hash), path_invalid},
      {"desktop_agent", "GET", "/v1/policy", std::string(empty_hash), "The endpoint data-plane service is unsupported."},
  };
  for (const Case& c : cases) {
    auto headers = sign_data_plane_request(c.service, c.method, c.path, c.body_hash, sources());
    ASSERT_FALSE(headers) << c.method << " " << c.path;
    EXPECT_EQ(headers.error(), c.sentence);
  }
  EXPECT_EQ(counter(), "<Missing credential: grant.desktop-agent.data-plane-counter>");

  // Later cases run on the same vault one after another. Each step removes or spoils one more
  // entry, so every error shows which check comes first: the grant identity, then the stored
  // private key, then the device id.
  ASSERT_TRUE(vault.remove(VaultEntry::grant_ai_gateway_id));
  auto no_grant = sign_data_plane_request("AI_GATEWAY", "GET", "/v1/policy", empty_hash, sources());
  EXPECT_EQ(no_grant.error(), "The endpoint service grant identity is unavailable.");
  // Overwrites the private key with a value the signer cannot use as a key, which surfaces as the
  // corrupt-identity sentence.
  ASSERT_TRUE(vault.write(VaultEntry::device_private_key, "bm90IGEga2V5"));
  auto corrupt = sign_data_plane_request("DESKTOP_AGENT", "GET", "/v1/policy", empty_hash, sources());
  EXPECT_EQ(corrupt.error(), "The stored endpoint identity is corrupt.");
  ASSERT_TRUE(vault.remove(VaultEntry::device_id));
  auto unenrolled = sign_data_plane_request("DESKTOP_AGENT", "GET", "/v1/policy", empty_hash, sources());
  EXPECT_EQ(unenrolled.error(), "Missing credential: device.id");
}

// An identity loaded earlier is not trusted when signing. sign_proof_request reads the device id
// again and refuses once a second vault on the same store has cleared it. It also writes no
// counter back, so the clearing is not undone.
TEST_F(ProofFixture, AVaultWhoseDeviceWentAwayMeanwhileIsNeitherSignedForNorWrittenBack) {
  // The identity was loaded while enrolled (a signer's view); another process then signs the
  // device out, and a third enrols another device.
  auto identity = load_service_grant_identity(tt::test_device_id, "DESKTOP_AGENT", sources());
  ASSERT_TRUE(identity) << identity.error();
  StatusChangeNotifier other_signal;
  CredentialVault other(store, nullptr, other_signal);
  ASSERT_TRUE(other.clear());

  // The request targets the same path and hash as the other tests, so only the vanished device can
  // cause the refusal.
  SignRequest request{1, SecretString(), "GET", "/v1/policy", std::string(empty_hash)};
  auto refused = sign_proof_request(*identity, request, sources());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Missing credential: device.id");
  EXPECT_EQ(tt::stored_text(other, VaultEntry::device_id), "<Missing credential: device.id>");
  EXPECT_EQ(tt::stored_text(other, VaultEntry::device_private_key), "<Missing credential: device.private-key>");
  EXPECT_EQ(tt::stored_text(other, VaultEntry::grant_desktop_agent_data_plane_counter),
            "<Missing credential: grant.desktop-agent.data-plane-counter>");

  // A different device id now exists, yet the old identity is still refused and the cleared
  // counter stays absent.
  ASSERT_TRUE(other.write(VaultEntry::device_id, "dev_other"));
  EXPECT_FALSE(sign_proof_request(*identity, request, sources()));
  EXPECT_EQ(tt::stored_text(other, VaultEntry::grant_desktop_agent_data_plane_counter),
            "<Missing credential: grant.desktop-agent.data-plane-counter>");
}
