// The local policy service client's envelopes, key file and decision rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "base/runtime.hpp"
#include "sidecar/policy_service_client.hpp"
#include "testing/support/freed_memory/freed_memory_check.hpp"
#include "testing/support/test_support.hpp"
#include "testing/support/virtual_clock.hpp"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;

// Builds a deterministic 32-byte key whose byte i is i, so every signature the tests compute by
// hand matches what the client computes.
SecretBytes test_key() {
  std::vector<std::uint8_t> bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return SecretBytes(bytes);
}

TEST(NativeEnvelope, MacInputAndAKnownSignature) {
  // The MAC input is a leading 1, then the key ID, nonce, issue time in milliseconds and the raw
  // JSON payload, each separated by a newline.
  EXPECT_EQ(native_mac_input("fkrld-lugzlh-eycs-l2", "n-1", 1769850301000, R"({"a":1})"),
            "1\nfkrld-lugzlh-eycs-l2\nn-1\n1769850301000\n{\"a\":1}");
  // The envelope's payload member is the base64 of the JSON text, while the signature covers the
  // JSON bytes themselves.
  const auto envelope = sign_native_envelope(test_key(), R"({"a":1})", 1769850301000, "n-1");
  EXPECT_EQ(envelope.payload, "eyJhIjoxfQ==");
  // Recomputes the tag independently with hmac_sha256 over the same MAC input, so the test does
  // not rely on sign_native_envelope to check itself.
  const auto tag = hmac_sha256(test_key().expose(), "1\nfkrld-lugzlh-eycs-l2\nn-1\n1769850301000\n{\"a\":1}");
  EXPECT_EQ(envelope.signature, base64_encode(std::span<const std::uint8_t>(tag)));
  // A 32-byte HMAC-SHA256 tag encodes to 44 base64 characters: 32 bytes fill 11 groups of three,
  // the last one short, and 11 × 4 = 44 with one padding sign.
  EXPECT_EQ(envelope.signature.size(), 44u);
  EXPECT_EQ(native_envelope_json(envelope),
            R"({"schemaVersion":1,"keyID":"fkrld-lugzlh-eycs-l2","nonce":"n-1","issuedAtMilliseconds":1769850301000,)"
            R"("payload":"eyJhIjoxfQ==","signature":")" + envelope.signature + R"("})");
}

// Round trip: encode, parse as an envelope, verify, and get back exactly the payload bytes for
// each payload and nonce pair.
TEST(NativeEnvelope, TheSentBodyIsTheSignedEnvelopeAndVerifies) {
  VirtualClock clock;
  const std::uint64_t now = current_unix_millis(clock).value();
  const SecretBytes key = test_key();
  std::string every_byte;
  // All 256 byte values, including ones that are not valid UTF-8, show that the base64 payload
  // carries arbitrary bytes.
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  std::string limit_text(native_text_max_bytes, 'q');
  // A quote at index 7 forces JSON escaping inside a payload that sits exactly at
  // native_text_max_bytes.
  limit_text[7] = '"';
  const std::string payloads[] = {"", "{}", R"({"a":1})", "ab", every_byte, limit_text};
  for (const std::string& payload : payloads) {
    for (const std::string nonce : {"n-1", "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d"}) {
      const std::string body = encode_native_envelope(key, payload, now, nonce);
      // The one-step encoder must match, byte for byte, signing followed by serializing.
      EXPECT_EQ(body, native_envelope_json(sign_native_envelope(key, payload, now, nonce))) << payload.size();
      auto envelope = parse_json_as<NativeInspectionEnvelope>(body);
      ASSERT_TRUE(envelope) << envelope.error();
      auto verified = verify_native_envelope(*envelope, key, clock);
      ASSERT_TRUE(verified) << verified.error();
      EXPECT_EQ(*verified, payload);
    }
  }
}

TEST(NativeEnvelope, VerificationRefusals) {
  VirtualClock clock;
  const std::uint64_t now = current_unix_millis(clock).value();
  const SecretBytes key = test_key();
  struct Case {
    std::function<NativeInspectionEnvelope()> make;
    std::string sentence;  // empty: accepted
  };
  const std::string payload = R"({"x":1})";
  auto signed_at = [&](std::uint64_t at) { return sign_native_envelope(key, payload, at, "n"); };
  // The accepted clock skew is inclusive at 30000 ms on either side, so now ± 30000 passes and now
  // ± 30001 is refused.
  const Case cases[] = {
      {[&] { return signed_at(now); }, ""},
      {[&] { return signed_at(now - 30000); }, ""},
      {[&] { return signed_at(now + 30000); }, ""},
      {[&] { return signed_at(now - 30001); }, "The local policy response identity is invalid."},
      {[&] { return signed_at(now + 30001); }, "The local policy response identity is invalid."},
      {[&] {
         auto e = signed_at(now);
         // A wrong key ID, a wrong schema version and a skewed time all yield the same identity
         // sentence.
         e.key_id = "other";
         return e;
       },
       "The local policy response identity is invalid."},
      {[&] {
         auto e = signed_at(now);
         e.schema_version = 2;
         return e;
       },
       "The local policy response identity is invalid."},
      {[&] {
         auto e = signed_at(now);
         e.payload = "QR==";  // stray bits: not canonical
         return e;
       },
       "The local policy response payload is invalid."},
      {[&] {
         auto e = signed_at(now);
         e.signature = "not base64";
         return e;
       },
       "The local policy response signature is invalid."},
      {[&] {
         // Signed over the base64 text instead of the JSON bytes.
         auto e = signed_at(now);
         // The tag is well formed and uses the right key, but it is taken over the base64 text
         // rather than the decoded JSON, so verification must still refuse it.
         const auto tag = hmac_sha256(key.expose(), native_mac_input(e.key_id, e.nonce, now, e.payload));
         e.signature = base64_encode(std::span<const std::uint8_t>(tag));
         return e;
       },
       "The local policy response signature is invalid."},
      {[&] {
         auto e = signed_at(now);
         // Valid base64 that decodes to 31 bytes, one short of a tag, is refused as a signature
         // error rather than a payload error.
         e.signature = base64_encode(std::string(31, 'x'));
         return e;
       },
       "The local policy response signature is invalid."},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Each case builds a fresh envelope through make(), so mutations made by one case never leak
    // into another.
    auto verified = verify_native_envelope(cases[i].make(), key, clock);
    if (cases[i].sentence.empty()) {
      ASSERT_TRUE(verified) << verified.error();
      EXPECT_EQ(*verified, payload);
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), cases[i].sentence);
    }
  }
  // A system time one second before the Unix epoch makes the current time unreadable, so even an
  // envelope signed at now is refused with the clock sentence.
  clock.set_system_time(SystemTime{} - 1s);
  EXPECT_EQ(verify_native_envelope(signed_at(now), key, clock).error(), "The system clock is invalid.");
}

TEST(NativeEnvelope, ReadingNeedsAllSixMembersOnce) {
  // Parsing checks only the shape: the empty payload and empty signature are accepted here, and
  // the extra member is ignored.
  const std::string good =
      R"({"schemaVersion":1,"keyID":"k","nonce":"n","issuedAtMilliseconds":1,"payload":"","signature":"","extra":[1]})";
  EXPECT_TRUE(parse_json_as<NativeInspectionEnvelope>(good));
  // Missing issuedAtMilliseconds, an array instead of an object, and a duplicated keyID are each
  // refused at parse time.
  EXPECT_FALSE(parse_json_as<NativeInspectionEnvelope>(R"({"schemaVersion":1,"keyID":"k","nonce":"n","payload":"","signature":""})"));
  EXPECT_FALSE(parse_json_as<NativeInspectionEnvelope>(R"([1,"k","n",1,"",""])"));
  EXPECT_FALSE(parse_json_as<NativeInspectionEnvelope>(
      R"({"schemaVersion":1,"keyID":"k","keyID":"k","nonce":"n","issuedAtMilliseconds":1,"payload":"","signature":""})"));
}

TEST(NativeDecision, ValidationRules) {
  // The builder puts every bounded field exactly at its limit: a 128-character reason code and 16
  // detector types of 64 characters each. Each one-step-over case then probes a single bound.
  auto decision = [](std::string action) {
    NativeInspectionDecision d;
    d.schema_version = 1;
    d.request_id = "r-1";
    d.action = std::move(action);
    d.reason_code = std::string(128, 'r');
    d.detector_types = std::vector<std::string>(16, std::string(64, 'd'));
    return d;
  };
  struct Case {
    std::function<NativeInspectionDecision()> make;
    bool valid;
  };
  const Case cases[] = {
      {[&] { return decision("allow"); }, true},
      {[&] {
         auto d = decision("redact");
         d.redacted_content = "[x]";
         return d;
       },
       true},
      {[&] {
         auto d = decision("requireApproval");
         d.approval_id = "a-1";
         return d;
       },
       true},
      {[&] { return decision("redact"); }, false},
      {[&] {
         // allow must not carry redacted content.
         auto d = decision("allow");
         d.redacted_content = "x";
         return d;
       },
       false},
      {[&] { return decision("requireApproval"); }, false},
      {[&] { return decision("Block"); }, false},
      {[&] {
         auto d = decision("block");
         // A 17th detector type goes past the count limit.
         d.detector_types.push_back("x");
         return d;
       },
       false},
      {[&] {
         auto d = decision("block");
         // One detector type of 65 characters goes past the length limit.
         d.detector_types[0] += "d";
         return d;
       },
       false},
      {[&] {
         auto d = decision("block");
         // A 129-character reason code goes past its limit.
         d.reason_code += "r";
         return d;
       },
       false},
      {[&] {
         auto d = decision("block");
         d.schema_version = 2;
         return d;
       },
       false},
      {[&] {
         auto d = decision("block");
         // The decision must echo the request ID the caller passes as the second argument.
         d.request_id = "r-2";
         return d;
       },
       false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Only success or failure is checked here; failure messages are not compared.
    EXPECT_EQ(validate_native_decision(cases[i].make(), "r-1").has_value(), cases[i].valid);
  }
  // Null optional members read as absent; unknown members are ignored.
  auto read = parse_json_as<NativeInspectionDecision>(
      R"({"schemaVersion":1,"requestID":"r-1","action":"allow","reasonCode":"","policyVersion":3,"policyName":null,"redactedContent":null,"new":1})");
  ASSERT_TRUE(read) << read.error();
  // Extra members such as policyVersion and new do not stop a parsed decision from passing
  // validation.
  EXPECT_TRUE(validate_native_decision(*read, "r-1"));
}

TEST(NativeRequest, PayloadsWriteTheirMembersInOrder) {
  NativeInspectionRequest text;
  text.request_id = "r";
  text.content = "hi";
  text.content_byte_count = 2;
  text.deadline = 9;
  // Members are written in a fixed order, and an absent target bundle ID is written as null rather
  // than left out.
  EXPECT_EQ(native_request_json(text).dump(),
            R"({"schemaVersion":1,"requestID":"r","source":"clipboardText","targetBundleID":null,"content":"hi","contentByteCount":2,"deadline":9})");
  NativeFileInspectionRequest file;
  file.request_id = "r";
  file.file_path = "/f";
  file.display_name = "f";
  file.size_bytes = 1;
  file.deadline = 2;
  EXPECT_EQ(native_request_json(file).dump(),
            R"({"schemaVersion":1,"requestID":"r","filePath":"/f","displayName":"f","sizeBytes":1,"deadline":2,"observationOnly":false})");
  // An outcome report writes the outcome before the request ID.
  EXPECT_EQ(native_outcome_json("r", InspectionOutcome::stale).dump(), R"({"outcome":"stale","requestID":"r"})");
}

TEST(NativeRequest, TextRequestBytesAreTheCheckedCompactJson) {
  std::string at_limit(native_text_max_bytes, 'w');
  // Replaces the first 8 bytes with a quote, a backslash, a newline, a tab, a control byte, a
  // two-byte UTF-8 sequence and DEL, which forces escapes while keeping the length at the limit.
  at_limit.replace(0, 8, "\"\\\n\t\x01\xC3\xA9\x7F");
  struct Case {
    std::string content;
    std::optional<std::string> target;
    bool encodes;
  };
  // Invalid UTF-8 (a cut sequence, an encoded surrogate, or a bad byte in the target) must make
  // encoding fail. Embedded NUL bytes and control characters must still encode.
  const Case cases[] = {
      {"hi", std::nullopt, true},
      {"q\" b\\ \b\f\n\r\t \x01\x1F \x7F \xC3\xA9 \xF0\x9F\x98\x80", "notepad.exe", true},
      {std::string("nul \0 inside", 13), "unknown.desktop.application", true},
      {at_limit, "code.exe", true},
      {"cut \xC3", std::nullopt, false},
      {"lone \xED\xA0\x80 surrogate", std::nullopt, false},
      {"fine", std::string("bad \xFF target"), false},
  };
  for (const Case& c : cases) {
    NativeInspectionRequest request;
    request.request_id = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
    request.target_bundle_id = c.target;
    request.content = c.content;
    // The byte count is the UTF-8 byte length, not a character count.
    request.content_byte_count = c.content.size();
    request.deadline = 1769850304000;
    const auto expected = dump_json_checked(native_request_json(request));
    const auto bytes = encode_native_text_request(request);
    // The client encoder and the generic checked dump must agree, both on success and on the
    // encoded bytes.
    ASSERT_EQ(bytes.has_value(), c.encodes) << c.content.substr(0, 40);
    ASSERT_EQ(expected.has_value(), c.encodes);
    if (c.encodes) {
      EXPECT_EQ(*bytes, *expected) << c.content.substr(0, 40);
    } else {
      EXPECT_EQ(bytes.error(), "The native inspection request could not be encoded.");
    }
  }
}

TEST(NativeKeyFile, OnlyAPlainFileOfThirtyTwoBytes) {
  const auto dir = testing::scratch_dir("native-key");
  auto write = [&](const std::string& name, std::size_t size) {
    // The temporary stream is flushed and closed at the end of the full expression, so the file is
    // complete before it is read.
    std::ofstream(dir / name, std::ios::binary) << std::string(size, 'k');
    return dir / name;
  };
  // Exactly 32 bytes is required: 31 and 33 are invalid, a missing path is unavailable, and a
  // directory is invalid.
  EXPECT_TRUE(read_native_ipc_secret(write("ok", 32)));
  EXPECT_EQ(read_native_ipc_secret(write("short", 31)).error(), "The local policy authentication secret is invalid.");
  EXPECT_EQ(read_native_ipc_secret(write("long", 33)).error(), "The local policy authentication secret is invalid.");
  EXPECT_EQ(read_native_ipc_secret(dir / "missing").error(), "The local policy authentication secret is unavailable.");
  std::filesystem::create_directories(dir / "directory");
  EXPECT_EQ(read_native_ipc_secret(dir / "directory").error(), "The local policy authentication secret is invalid.");
#ifndef _WIN32
  // The link points at the valid 32-byte file, so the refusal can only come from the path being a
  // symlink.
  std::filesystem::create_symlink(dir / "ok", dir / "link");
  EXPECT_EQ(read_native_ipc_secret(dir / "link").error(), "The local policy authentication secret is invalid.");
#endif
}

// The key is held for one exchange only: reading it leaves no copy in freed memory.
TEST(NativeKeyFile, ReadingLeavesNoCopyInFreedMemory) {
  const auto dir = testing::scratch_dir("native-key-freed");
  // A distinctive 32-character marker, so any copy left in freed memory can be recognised.
  constexpr std::string_view key_text = "native-key-marker-0123456789ABCD";
  static_assert(key_text.size() == native_ipc_secret_size);
  std::ofstream(dir / "key", std::ios::binary) << key_text;
  // The check is armed before the read so that every allocation made while reading is watched.
  testing::FreedMemoryCheck check({key_text});
  {
    // The key lives only inside this block, so it is destroyed before finish() inspects freed
    // memory.
    auto key = read_native_ipc_secret(dir / "key");
    ASSERT_TRUE(key) << key.error();
    EXPECT_TRUE(key->equals(std::span(reinterpret_cast<const std::uint8_t*>(key_text.data()), key_text.size())));
  }
  EXPECT_THAT(check.finish(), ::testing::IsEmpty());
}

TEST(NativeClient, RefusesBeforeTouchingKeyOrNetwork) {
  // Exercises the order of refusals: readiness first, then text length, then the key, all before
  // any network use.
  auto runtime = Runtime::current_thread(1).value();
  NativeInspectionClientCell cell;
  // A cell with no client is refused as not ready, for both inspecting and reporting.
  EXPECT_EQ(runtime->block_on(inspect_native_text(cell, "x", "t")).error(), "The local policy service is not ready.");
  EXPECT_EQ(runtime->block_on(report_native_outcome(cell, "r", InspectionOutcome::applied)).error(),
            "The local policy service is not ready.");
  // Port 1 on loopback has nobody; a key path that does not exist would say "unavailable".
  cell.client = build_native_inspection_client(1, testing::scratch_dir("native-refusals")).value();
  // Empty text is refused before the key file is looked for.
  EXPECT_EQ(runtime->block_on(inspect_native_text(cell, "", "t")).error(),
            "Clipboard text is empty or exceeds the inspection limit.");
  // Text one byte over the limit is refused by the length check.
  EXPECT_EQ(runtime->block_on(inspect_native_text(cell, std::string(native_text_max_bytes + 1, 'a'), "t")).error(),
            "Clipboard text is empty or exceeds the inspection limit.");
  // Text exactly at the limit passes the length check and fails only because the scratch directory
  // holds no key file, so no request is sent.
  EXPECT_EQ(runtime->block_on(inspect_native_text(cell, std::string(native_text_max_bytes, 'a'), "t")).error(),
            "The local policy authentication secret is unavailable.");
  // The inspect-file URL is built from the loopback address and the given port.
  EXPECT_EQ(cell.client->inspect_file_url, "http://127.0.0.1:1/v1/native/inspect-file");
}

}  // namespace
}  // namespace tessaryn
