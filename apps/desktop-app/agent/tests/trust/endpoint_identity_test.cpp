// The device identity kept in the vault, the grant-proof counter and the signed-message frame.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "base/encoding.hpp"
#include "base/logging.hpp"
#include "base/uuid.hpp"
#include "trust/credential_vault.hpp"
#include "trust/endpoint_identity.hpp"
#include "platform/fakes/fake_credential_store.hpp"
#include "platform/machine_guid.hpp"
#include "platform/process.hpp"
#include "core/status_signal.hpp"
#include "testing/support/test_support.hpp"

using namespace tessaryn;
using namespace std::chrono_literals;
using platform::CredentialError;
using platform::CredentialErrorKind;
using platform::FakeCredentialStore;
using Op = FakeCredentialStore::Operation;

namespace {

// Expected error sentences, compared character for character against the errors the identity and
// counter functions return.
constexpr std::string_view corrupt_identity = "The stored endpoint identity is corrupt.";
constexpr std::string_view counter_corrupt = "The endpoint proof counter is corrupt.";
constexpr std::string_view counter_exhausted = "The endpoint proof counter is exhausted.";

// What reg prints on a machine whose MachineGuid is this token.
std::string reg_report(std::string_view token) {
  // Imitates the registry tool's output: CRLF line endings, a blank first line, and the value as
  // the last space-separated word of the MachineGuid line.
  return "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n    MachineGuid    REG_SZ    " +
         std::string(token) + "\r\n\r\n";
}

// Braced, upper-case GUID form; the derived id below is computed from this exact text.
constexpr std::string_view machine_token = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
// SHA-256 of "tessaryn-endpoint-device-id-v1\n" and that token, as a version-8 UUID.
constexpr std::string_view derived_id = "d9ad0aa4-feb1-8719-bdd5-d83f9a99ded6";

// Uses real randomness and a machine report supplied by the caller. The report may be nullptr,
// which later tests treat as an unreadable platform identifier.
IdentitySources canned_sources(std::function<Result<std::string>()> report) {
  IdentitySources sources;
  sources.random = [](std::span<std::uint8_t> out) { return fill_random(out); };
  sources.machine_guid_report = std::move(report);
  return sources;
}

// Each test gets a new FakeCredentialStore, so the vault starts empty and first use always creates
// the identity.
struct IdentityFixture : ::testing::Test {
  FakeCredentialStore store;
  StatusChangeNotifier signal;
  CredentialVault vault{store, nullptr, signal};
  IdentitySources sources = canned_sources([] { return Result<std::string>(reg_report(machine_token)); });
  std::shared_ptr<MemorySink> log = std::make_shared<MemorySink>();

  void SetUp() override {
    // Logs at info level into memory, so tests can look for the derived-identity and
    // random-identity lines.
    install_logger(std::make_shared<Logger>(LogFilter::parse("info"), log));
  }
  // Clears the global logger so later tests do not keep writing into this fixture's sink.
  void TearDown() override { install_logger(nullptr); }

  // Turns a failed read into its error sentence in angle brackets, for example "<Missing
  // credential: device.private-key>", so present and missing entries compare as plain strings.
  std::string stored(VaultEntry entry) {
    auto value = vault.read(entry);
    return value ? std::string(value->expose()) : "<" + fmt_credential_store_error(value.error()) + ">";
  }
};

}  // namespace

TEST_F(IdentityFixture, FirstUseMakesTheKeyPairAndTheDerivedIdOnceAndReusesThem) {
  // First use on an empty vault creates the key pair and derives the id from the canned report.
  auto identity = load_or_create_endpoint_identity(vault, sources);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->immutable_device_id, derived_id);
  EXPECT_EQ(stored(VaultEntry::device_immutable_id), derived_id);
  EXPECT_NE(log->text().find(" INFO tessaryn_desktop_lib::endpoint_identity: Endpoint identity "
                             "derived from this machine's platform identifier.\n"),
            std::string::npos)
      << log->text();

  // The key: the 83-byte PKCS#8 document, stored as its standard base64.
  const auto key = identity->private_key.expose();
  ASSERT_EQ(key.size(), 83u);
  const std::vector<std::uint8_t> header = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                            0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  // Only the fixed 16-byte prefix is compared. The 32 seed bytes that follow it are random.
  EXPECT_TRUE(std::equal(header.begin(), header.end(), key.begin()));
  // The three bytes at offsets 48 to 50 are fixed, and the public key fills the last 32 bytes (51
  // to 82), as the SubjectPublicKeyInfo comparison below checks.
  EXPECT_EQ(key[48], 0x81);
  EXPECT_EQ(key[49], 0x21);
  EXPECT_EQ(key[50], 0x00);
  EXPECT_EQ(stored(VaultEntry::device_private_key), base64_encode(key));

  // Three lines of PEM around the 44-byte SubjectPublicKeyInfo, and its thumbprint.
  const std::string& pem = identity->public_key_pem;
  ASSERT_TRUE(pem.starts_with("-----BEGIN PUBLIC KEY-----\n")) << pem;
  ASSERT_TRUE(pem.ends_with("\n-----END PUBLIC KEY-----\n")) << pem;
  // The header "-----BEGIN PUBLIC KEY-----\n" is 27 characters and the footer is 26. What remains
  // is the base64 body, 60 characters for 44 bytes, short enough to fit on one line.
  const std::string body = pem.substr(27, pem.size() - 27 - 26);
  ASSERT_EQ(body.size(), 60u);
  auto spki = base64_decode(body);
  ASSERT_TRUE(spki);
  ASSERT_EQ(spki->size(), 44u);
  EXPECT_EQ(hex_encode(std::span(*spki).first(12)), "302a300506032b6570032100");
  // The key bits after the 12-byte SPKI prefix must be the same 32 bytes the PKCS#8 document
  // carries at offset 51.
  EXPECT_TRUE(std::equal(spki->begin() + 12, spki->end(), key.begin() + 51));
  EXPECT_EQ(identity->public_key_thumbprint, sha256_hex(*spki));

  // A signature by the key verifies with the public key the control plane receives.
  auto signature = sign_with_endpoint_key(key, "tessaryn-service-grant-v1\nPREPARE");
  ASSERT_TRUE(signature);
  // 88 characters of standard base64 hold the 64-byte Ed25519 signature: 22 quanta of 4.
  EXPECT_EQ(signature->size(), 88u);
  auto raw = base64_decode(*signature);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(ed25519_verify(std::span(*spki).subspan(12), "tessaryn-service-grant-v1\nPREPARE", *raw));

  // Resets the call record, so the replace count below covers only the second load. Zero means the
  // stored identity was reused without being rewritten.
  store.clear_calls();
  auto again = load_or_create_endpoint_identity(vault, sources);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->immutable_device_id, identity->immutable_device_id);
  EXPECT_TRUE(again->private_key.equals(key));
  EXPECT_EQ(again->public_key_pem, pem);
  EXPECT_EQ(store.count(Op::replace), 0u);
}

TEST_F(IdentityFixture, AStoredIdIsReadInEveryUuidFormAndWrittenBackInItsOwn) {
  struct Case {
    std::string stored;
    std::string expected;
  };
  // Braced, urn-prefixed, undashed, upper-case and whitespace-padded forms all become lower-case
  // dashed text. "device-1" and the unbalanced brace are not UUIDs, so the derived id replaces
  // them.
  const std::vector<Case> cases = {
      {"{0F8FAD5B-D9CB-469F-A165-70867728950E}", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"urn:uuid:0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"  0f8fad5b-d9cb-469f-a165-70867728950e\n", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"device-1", std::string(derived_id)},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e", std::string(derived_id)},
  };
  ASSERT_TRUE(load_or_create_endpoint_identity(vault, sources));  // the key exists from here on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The vault write is itself a replace, which is why the count is taken after it.
    ASSERT_TRUE(vault.write(VaultEntry::device_immutable_id, c.stored));
    const auto writes = store.count(Op::replace);
    auto identity = load_or_create_endpoint_identity(vault, sources);
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(identity->immutable_device_id, c.expected);
    EXPECT_EQ(stored(VaultEntry::device_immutable_id), c.expected);
    // Only a text that differs from its own form is written back.
    EXPECT_EQ(store.count(Op::replace) - writes, c.stored == c.expected ? 0u : 1u);
  }
}

// The first line containing "MachineGuid" (case-sensitive) decides. Its last word is the token if
// it is 8 to 128 bytes long and not made only of zeros and dashes. Trailing CR is dropped, and
// invalid UTF-8 becomes U+FFFD.
TEST(MachineGuid, TheTokenIsTheLastWordOfTheFirstMachineGuidLine) {
  struct Case {
    std::string report;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {reg_report("0f8fad5b-d9cb-469f-a165-70867728950e"), "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"MachineGuid REG_SZ abcdefgh\nMachineGuid REG_SZ second-token", "abcdefgh"},
      {"HKEY\n  MachineGuid\tREG_SZ\t1234567 \n", std::nullopt},  // 7 bytes
      {"  MachineGuid REG_SZ " + std::string(128, '1'), std::string(128, '1')},
      {"  MachineGuid REG_SZ " + std::string(129, '1'), std::nullopt},
      {reg_report("00000000-0000-0000-0000-000000000000"), std::nullopt},
      {reg_report("0000-0000"), std::nullopt},
      {reg_report("0000-000a"), "0000-000a"},
      {"  machineguid REG_SZ 0f8fad5b-d9cb-469f\n", std::nullopt},  // case-sensitive
      {"ERROR: The system was unable to find the specified registry key or value.\r\n",
       std::nullopt},
      {"", std::nullopt},
      {"  MachineGuid\n", "MachineGuid"},  // a line without a value: its last word counts
      {"  MachineGuid REG_SZ caf\xC3\xA9-1234\xff\r\n", "caf\xC3\xA9-1234\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(machine_guid_token(c.report), c.token);
  }
  // The same token always maps to the same id, so a reinstalled agent on the same machine gets the
  // same immutable id.
  EXPECT_EQ(immutable_device_id_from_token(machine_token), derived_id);
  EXPECT_EQ(immutable_device_id_from_token("4c4c4544-0042-3510-8052-b2c04f4d3732"),
            "32e8c64c-4708-8802-9d3b-093190caa428");
}

TEST_F(IdentityFixture, WithoutAUsableMachineGuidTheIdIsRandomAndSaysSo) {
  // An all-zero GUID, a failing or timed-out tool, an error report and an absent report function
  // must all fall back to a random id.
  const std::vector<std::function<Result<std::string>()>> reports = {
      [] { return Result<std::string>(reg_report("00000000-0000-0000-0000-000000000000")); },
      [] { return Result<std::string>(fail("reg.exe did not finish within 10 seconds and was stopped.")); },
      [] { return Result<std::string>("ERROR: access denied\r\n"); },
      nullptr,
  };
  std::set<std::string> ids;
  for (const auto& report : reports) {
    // Each result must be a version-4 UUID already in canonical lower-case form.
    const std::string id = derive_immutable_device_id(canned_sources(report));
    auto parsed = parse_uuid(id);
    ASSERT_TRUE(parsed) << id;
    EXPECT_EQ(parsed->version(), 4);
    EXPECT_EQ(id, parsed->to_string());
    ids.insert(id);
  }
  // Every call produced a distinct id, so the fallback draws fresh randomness each time instead of
  // caching.
  EXPECT_EQ(ids.size(), reports.size());
  const std::string warning =
      " WARN tessaryn_desktop_lib::endpoint_identity: No platform identifier was readable; this "
      "endpoint will use a random identity.\n";
  std::size_t warnings = 0;
  // Log lines carry a prefix before the level, so only the ending is matched. Exactly one warning
  // per fallback is expected.
  for (const auto& line : log->lines()) warnings += line.ends_with(warning) ? 1 : 0;
  EXPECT_EQ(warnings, reports.size());
}

TEST_F(IdentityFixture, AFailingRandomSourceStoresNoKey) {
  // Key generation fails before anything is written, so the private-key entry stays missing rather
  // than holding a partial key.
  sources.random = [](std::span<std::uint8_t>) -> Status { return fail("no entropy"); };
  auto identity = load_or_create_endpoint_identity(vault, sources);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error(), "The operating system could not generate the endpoint identity.");
  EXPECT_EQ(stored(VaultEntry::device_private_key), "<Missing credential: device.private-key>");
}

TEST_F(IdentityFixture, AStoredKeyThatIsNotTheExactDocumentIsCorruptAndLeftAlone) {
  auto pair = ed25519_generate();
  ASSERT_TRUE(pair);
  const SecretBytes good = encode_ed25519_pkcs8(*pair);
  const std::string canonical = base64_encode(good.expose());

  // The shorter seed-only document, which is a well-formed key but not the exact form the agent
  // accepts.
  std::vector<std::uint8_t> version1 = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                        0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  version1.insert(version1.end(), pair->seed.expose().begin(), pair->seed.expose().end());
  std::vector<std::uint8_t> mismatched(good.expose().begin(), good.expose().end());
  // Flips one bit of the embedded public key, so it no longer matches the seed.
  mismatched.back() ^= 0x01;
  // 83 bytes end in a quantum of two bytes, "xyz=", whose "z" carries two unused bits that
  // must be zero: setting one keeps the bytes but makes the text non-canonical.
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string loose_bits = canonical;
  // 83 bytes give 27 full quanta plus "xyz=", so this is the "z" before the single padding
  // character. XOR 1 flips the lowest of its two unused bits.
  char& last = loose_bits[loose_bits.size() - 2];
  last = alphabet[alphabet.find(last) ^ 1];

  const std::vector<std::string> keys = {
      base64_encode(version1),
      base64_encode(mismatched),
      loose_bits,
      canonical.substr(0, canonical.size() - 2),   // padding cut
      canonical + "\n",
      base64url_encode(good.expose()),
      base64_encode(std::span(good.expose()).first(82)),
  };
  // Every variant is rejected as corrupt, and the stored text is left exactly as written, not
  // overwritten by a new key.
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(vault.write(VaultEntry::device_private_key, key));
    auto identity = load_or_create_endpoint_identity(vault, sources);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error(), corrupt_identity);
    EXPECT_EQ(stored(VaultEntry::device_private_key), key);
  }
  // Signing checks the document too: a public key that does not match its seed is refused with the
  // same corrupt-identity sentence.
  auto signed_with_bad = sign_with_endpoint_key(mismatched, "message");
  ASSERT_FALSE(signed_with_bad);
  EXPECT_EQ(signed_with_bad.error(), corrupt_identity);
}

TEST_F(IdentityFixture, VaultFailuresPassThroughAsTheirSentences) {
  // The injected read failure surfaces as the vault's access-denied sentence, not the store's own
  // message.
  store.fail(Op::read, CredentialError{CredentialErrorKind::access_denied, "injected"});
  auto identity = load_or_create_endpoint_identity(vault, sources);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error(), "The operating-system credential store is locked or access was denied.");

  store.clear_failures();
  // The vault is still empty, so first use must write the key. The failing replace surfaces as the
  // unavailable-store sentence.
  store.fail(Op::replace, CredentialError{CredentialErrorKind::other, "injected"});
  identity = load_or_create_endpoint_identity(vault, sources);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error(), "The operating-system credential store is unavailable.");
}

TEST_F(IdentityFixture, TheGrantProofCounterStepsOnlyWithinItsRange) {
  struct Case {
    std::optional<std::string> stored;
    Result<std::string> expected;
    std::optional<std::string> after;  // the stored text afterwards
  };
  // A missing counter yields 1, and a leading plus and leading zeros are accepted ("+007" gives
  // 8). The cap is nineteen nines. At or above it the counter is exhausted, and values overflowing
  // 64 bits, signs, letters or spaces are corrupt. In every failing case the stored text stays
  // unchanged.
  const std::vector<Case> cases = {
      {std::nullopt, "1", "1"},
      {"41", "42", "42"},
      {"+007", "8", "8"},
      {"0", "1", "1"},
      {"9999999999999999998", "9999999999999999999", "9999999999999999999"},
      {"9999999999999999999", fail(std::string(counter_exhausted)), "9999999999999999999"},
      {"18446744073709551615", fail(std::string(counter_exhausted)), "18446744073709551615"},
      {"18446744073709551616", fail(std::string(counter_corrupt)), "18446744073709551616"},
      {"12a", fail(std::string(counter_corrupt)), "12a"},
      {"+", fail(std::string(counter_corrupt)), "+"},
      {"-1", fail(std::string(counter_corrupt)), "-1"},
      {" 41", fail(std::string(counter_corrupt)), " 41"},
      {"41 ", fail(std::string(counter_corrupt)), "41 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(missing)"));
    if (c.stored) {
      ASSERT_TRUE(vault.write(VaultEntry::device_service_grant_counter, *c.stored));
    } else {
      ASSERT_TRUE(vault.remove(VaultEntry::device_service_grant_counter));
    }
    // On success the returned value is also what was stored, so the vault always holds the last
    // value handed out.
    EXPECT_EQ(next_service_grant_counter(vault), c.expected);
    EXPECT_EQ(stored(VaultEntry::device_service_grant_counter), c.after);
  }
}

// Two threads each take 100 values from the same vault.
TEST_F(IdentityFixture, TwoTasksCountingNeverShareAValue) {
  std::vector<std::string> values[2];
  std::vector<std::thread> threads;
  for (auto& out : values) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto value = next_service_grant_counter(vault);
        ASSERT_TRUE(value) << value.error();
        out.push_back(*value);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct(values[0].begin(), values[0].end());
  distinct.insert(values[1].begin(), values[1].end());
  // 200 distinct values and a stored "200" show that reading and writing the counter happen as one
  // step across threads, starting from a missing counter.
  EXPECT_EQ(distinct.size(), 200u);
  EXPECT_EQ(stored(VaultEntry::device_service_grant_counter), "200");
}

// Four threads race on an empty vault. A single thumbprint means only one key pair was created and
// the others loaded it.
TEST_F(IdentityFixture, ConcurrentFirstUsesMakeOneKeyPair) {
  std::vector<std::string> thumbprints(4);
  std::vector<std::thread> threads;
  for (auto& out : thumbprints) {
    threads.emplace_back([&] {
      auto identity = load_or_create_endpoint_identity(vault, sources);
      ASSERT_TRUE(identity) << identity.error();
      out = identity->public_key_thumbprint;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::string>(thumbprints.begin(), thumbprints.end()).size(), 1u);
}

TEST(EnrollmentMaterial, RandomBytesAsUnpaddedBase64Url) {
  const IdentitySources sources = canned_sources(nullptr);
  // 32 random bytes in unpadded base64url take 43 characters: ten full quanta plus three
  // characters for the last two bytes.
  auto state = generate_enrollment_material(32, sources);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->size(), 43u);
  auto decoded = base64url_decode(*state);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 32u);
  auto nonce = signed_message_nonce(sources);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 32u);
  // Two nonces differ, so each call draws fresh randomness.
  EXPECT_NE(*nonce, *signed_message_nonce(sources));

  IdentitySources failing = sources;
  failing.random = [](std::span<std::uint8_t>) -> Status { return fail("no entropy"); };
  // Both enrollment material and nonces report the same sentence when randomness fails.
  for (auto result : {generate_enrollment_material(32, failing), signed_message_nonce(failing)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The operating system could not generate secure enrollment material.");
  }
}

TEST(SignedMessages, FramePiecesAndComparison) {
  // Pieces are joined with "\n" and no trailing newline. A lone context is the whole text.
  EXPECT_EQ(signed_message_text({service_grant_context, "PREPARE", "device-1", "7"}),
            "tessaryn-service-grant-v1\nPREPARE\ndevice-1\n7");
  EXPECT_EQ(signed_message_text({heartbeat_context}), "tessaryn-heartbeat-v1");
  auto time = parse_rfc3339("2026-03-01T08:15:30.250987Z");
  ASSERT_TRUE(time);
  // Fractional seconds are cut to milliseconds, not rounded: .250987 becomes .250.
  EXPECT_EQ(signed_message_timestamp(*time), "2026-03-01T08:15:30.250Z");
  // The standard SHA-256 test vector for "abc".
  EXPECT_EQ(hex_encode(sha256_digest("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  // Strings of different lengths compare unequal, even when one is a prefix of the other.
  EXPECT_FALSE(constant_time_equals("abc", "ab"));
  EXPECT_TRUE(constant_time_equals("state", "state"));
}

#if defined(_WIN32)

TEST(MachineGuid, TheRegistryToolReportsThisMachinesGuid) {
  auto report = platform::read_machine_guid_report();
  ASSERT_TRUE(report) << report.error();
  auto token = machine_guid_token(*report);
  ASSERT_TRUE(token) << *report;
  // With no sources, the function reads the real registry and derives the id from its token.
  EXPECT_EQ(derive_immutable_device_id(), immutable_device_id_from_token(*token));
}

#else

TEST(MachineGuid, TheMachineIdFileStandsInForTheRegistry) {
  const auto folder = tessaryn::testing::scratch_dir("machine-id");
  {
    // Outside Windows, the machine-id file is read in place of the registry.
    std::ofstream(folder / "machine-id") << "4c4c454400423510\n";
  }
  auto report = platform::read_machine_guid_report_from(folder / "machine-id");
  ASSERT_TRUE(report) << report.error();
  // The report built from the file parses with the same token parser as a registry report.
  EXPECT_EQ(machine_guid_token(*report), "4c4c454400423510");
  // A missing file is an error, which leads to the random-id fallback.
  EXPECT_FALSE(platform::read_machine_guid_report_from(folder / "absent"));
  std::filesystem::remove_all(folder);
}

// OpenSSL, a separate implementation, checks the document's structure, derives the public key
// from its seed (OpenSSL 3.0 reads only the version-1 form, so the seed is handed over in that
// form) and verifies a signature with the PEM the control plane receives.
TEST_F(IdentityFixture, OpenSslAgreesOnTheKeyDocumentThePublicKeyAndTheSignature) {
  // Skipped where the openssl binary is not installed.
  if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "no openssl here";
  auto identity = load_or_create_endpoint_identity(vault, sources);
  ASSERT_TRUE(identity);
  const auto key = identity->private_key.expose();
  const auto folder = tessaryn::testing::scratch_dir("openssl");
  auto write = [&](const char* name, std::span<const std::uint8_t> bytes) {
    std::ofstream out(folder / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  write("v2.der", key);
  std::vector<std::uint8_t> version1 = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                        0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  // Bytes 16 to 47 are the seed, copied behind the same prefix the corrupt-key test uses for its
  // seed-only form.
  version1.insert(version1.end(), key.begin() + 16, key.begin() + 48);
  write("v1.der", version1);
  const std::string message = "tessaryn-heartbeat-v1\ndevice-1\n42";
  write("message", std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  auto signature = sign_with_endpoint_key(key, message);
  ASSERT_TRUE(signature);
  write("signature", *base64_decode(*signature));
  {
    std::ofstream(folder / "public.pem") << identity->public_key_pem;
  }
  auto openssl = [&](std::vector<std::string> args) {
    platform::SpawnOptions options;
    options.program = "/usr/bin/openssl";
    options.args = std::move(args);
    options.stdout_mode = platform::StdioMode::Pipe;
    options.stderr_mode = platform::StdioMode::Pipe;
    // Output is captured through pipes, with a 30-second limit per command.
    return platform::run_and_capture(options, 30s);
  };
  auto structure = openssl({"asn1parse", "-inform", "DER", "-in", (folder / "v2.der").string()});
  ASSERT_TRUE(structure) << structure.error();
  EXPECT_TRUE(structure->status.success()) << structure->stderr_text;
  // The outer SEQUENCE is 81 bytes (83 minus its two header bytes), with an INTEGER 01, the
  // Ed25519 object and a 33-byte context-tagged public key.
  for (std::string_view part : {"l=  81 cons: SEQUENCE", "prim: INTEGER           :01",
                                "prim: OBJECT            :ED25519", "l=  33 prim: cont [ 1 ]"}) {
    EXPECT_NE(structure->stdout_text.find(part), std::string::npos) << structure->stdout_text;
  }
  auto public_pem = openssl({"pkey", "-inform", "DER", "-in", (folder / "v1.der").string(), "-pubout"});
  ASSERT_TRUE(public_pem) << public_pem.error();
  // OpenSSL derives the public key from the seed alone, and its PEM must match the agent's byte
  // for byte.
  EXPECT_EQ(public_pem->stdout_text, identity->public_key_pem) << public_pem->stderr_text;
  // -rawin verifies the whole message with Ed25519 directly, the way the agent signs it.
  auto verified = openssl({"pkeyutl", "-verify", "-pubin", "-inkey", (folder / "public.pem").string(),
                           "-rawin", "-in", (folder / "message").string(), "-sigfile",
                           (folder / "signature").string()});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_TRUE(verified->status.success()) << verified->stdout_text << verified->stderr_text;
  std::filesystem::remove_all(folder);
}

#endif
