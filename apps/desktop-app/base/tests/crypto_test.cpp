#include "base/crypto.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/sha256_blocks.hpp"

namespace tessaryn {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view text) { return hex_decode(text).value(); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// RFC 8032, section 7.1, test 1.
constexpr std::string_view rfc8032_seed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view rfc8032_public =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view rfc8032_signature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string_view input;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input;
    EXPECT_EQ(hex_encode(sha256(bytes_of(c.input))), c.digest) << c.input;
  }
}

TEST(Sha256, StreamingMatchesOneShotAcrossBlockBoundaries) {
  // One million 'a' in uneven pieces (FIPS 180 vector).
  Sha256 hasher;
  const std::string chunk(997, 'a');
  std::size_t left = 1'000'000;
  while (left > 0) {
    const std::size_t n = std::min(left, chunk.size());
    hasher.update(std::string_view(chunk).substr(0, n));
    left -= n;
  }
  EXPECT_EQ(hex_encode(hasher.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  // finish starts over; reset discards what was fed.
  hasher.update("ab");
  hasher.update(std::string_view("c"));
  EXPECT_EQ(hasher.finish(), sha256("abc"));
  hasher.update("garbage");
  hasher.reset();
  EXPECT_EQ(hex_encode(hasher.finish()), sha256_hex(""));
}

// Every length around the block and padding boundaries, whole and in uneven pieces, against the
// other library's hash and HMAC.
TEST(Sha256, MatchesLibsodiumAtEveryLengthNearTheBoundaries) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> data(300);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  std::vector<std::uint8_t> key(100);
  for (auto& b : key) b = static_cast<std::uint8_t>(random());
  for (std::size_t n = 0; n <= data.size(); ++n) {
    const std::span<const std::uint8_t> message(data.data(), n);
    Sha256Digest expected;
    crypto_hash_sha256(expected.data(), message.data(), n);
    EXPECT_EQ(sha256(message), expected) << n;
    Sha256 hasher;
    for (std::size_t at = 0; at < n; at += 1 + at % 67) hasher.update(message.subspan(at, std::min<std::size_t>(1 + at % 67, n - at)));
    EXPECT_EQ(hasher.finish(), expected) << n;

    // Keys shorter than, equal to and longer than the 64-byte block.
    for (const std::size_t key_size : {std::size_t{0}, std::size_t{32}, std::size_t{64}, std::size_t{65}, key.size()}) {
      const std::span<const std::uint8_t> k(key.data(), key_size);
      crypto_auth_hmacsha256_state state;
      crypto_auth_hmacsha256_init(&state, k.data(), k.size());
      crypto_auth_hmacsha256_update(&state, message.data(), n);
      HmacSha256Tag tag;
      crypto_auth_hmacsha256_final(&state, tag.data());
      EXPECT_EQ(hmac_sha256(k, message), tag) << n << " " << key_size;
    }
  }
}

// The processor's SHA instructions (where present) and the portable code give the same state.
TEST(Sha256, CompressionFormsAgree) {
  // "abc" padded to one block: the portable form alone gives the known digest's state.
  std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
  block[63] = 24;
  std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  detail::sha256_blocks_portable(state, block, 1);
  EXPECT_EQ(state[0], 0xba7816bfu);
  EXPECT_EQ(state[7], 0xf20015adu);

  std::mt19937 random(11);
  std::vector<std::uint8_t> blocks(64 * 9);
  for (int run = 0; run < 50; ++run) {
    for (auto& b : blocks) b = static_cast<std::uint8_t>(random());
    std::uint32_t portable[8];
    for (auto& word : portable) word = static_cast<std::uint32_t>(random());
    std::uint32_t fast[8];
    std::copy(std::begin(portable), std::end(portable), fast);
    const std::size_t count = 1 + run % 9;
    detail::sha256_blocks_portable(portable, blocks.data(), count);
    if (!detail::sha256_blocks_with_cpu_extensions(fast, blocks.data(), count)) {
      GTEST_SKIP() << "this processor has no SHA extensions";
    }
    EXPECT_TRUE(std::equal(std::begin(portable), std::end(portable), std::begin(fast))) << run;
  }
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::string_view message;
    std::string_view tag;
  };
  const Case cases[] = {
      // Test case 1.
      {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      // Test case 2: a key shorter than the digest.
      {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // Test case 6: a 131-byte key, longer than the 64-byte block, is hashed first.
      {std::vector<std::uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    const HmacSha256Tag tag = hmac_sha256(c.key, c.message);
    EXPECT_EQ(hex_encode(tag), c.tag) << c.message;
    // The same message given in parts, split anywhere (empty parts included).
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}, c.message.size() / 2, c.message.size()}) {
      EXPECT_EQ(hmac_sha256(c.key, {c.message.substr(0, at), "", c.message.substr(at)}), tag) << at;
    }
    EXPECT_TRUE(hmac_sha256_verify(c.key, bytes_of(c.message), tag));
    HmacSha256Tag altered = tag;
    altered[31] ^= 1;
    EXPECT_FALSE(hmac_sha256_verify(c.key, bytes_of(c.message), altered));
    EXPECT_FALSE(hmac_sha256_verify(c.key, bytes_of(c.message), std::span(tag).first(31)));
  }
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
  EXPECT_TRUE(constant_time_equal(std::string_view(), std::string_view()));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("xbc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("", "a"));
  const std::vector<std::uint8_t> a = {0, 1, 2};
  EXPECT_TRUE(constant_time_equal(a, std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_FALSE(constant_time_equal(a, std::vector<std::uint8_t>{0, 1, 3}));
}

TEST(Random, GivesTheRequestedCountAndFreshBytes) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto none = random_bytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto secret = random_secret_bytes(24);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 24u);
}

TEST(Ed25519, Rfc8032TestOne) {
  const auto seed = from_hex(rfc8032_seed);
  auto key = ed25519_key_pair_from_seed(seed);
  ASSERT_TRUE(key);
  EXPECT_EQ(hex_encode(key->public_key), rfc8032_public);
  EXPECT_EQ(hex_encode(ed25519_public_key_from_seed(seed).value()), rfc8032_public);

  auto signature = ed25519_sign(seed, std::string_view());
  ASSERT_TRUE(signature);
  EXPECT_EQ(hex_encode(*signature), rfc8032_signature);
  EXPECT_TRUE(ed25519_verify(key->public_key, std::string_view(), *signature));
  EXPECT_FALSE(ed25519_verify(key->public_key, "x", *signature));
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
  auto key = ed25519_generate();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->seed.size(), ed25519_seed_size);
  auto other = ed25519_generate();
  ASSERT_TRUE(other);
  EXPECT_NE(key->public_key, other->public_key);

  const std::string message = "tessaryn-heartbeat-v1\ndevice\n1";
  auto signature = ed25519_sign(key->seed.expose(), message);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(ed25519_verify(key->public_key, message, *signature));
  EXPECT_FALSE(ed25519_verify(other->public_key, message, *signature));
  Ed25519Signature altered = *signature;
  altered[0] ^= 0x80;
  EXPECT_FALSE(ed25519_verify(key->public_key, message, altered));
  // Wrong lengths are refused, not read past.
  EXPECT_FALSE(ed25519_verify(std::span(key->public_key).first(31), message, *signature));
  EXPECT_FALSE(ed25519_verify(key->public_key, message, std::span(*signature).first(63)));
  EXPECT_FALSE(ed25519_sign(std::span(key->public_key).first(31), message));
  EXPECT_FALSE(ed25519_key_pair_from_seed(std::vector<std::uint8_t>(33)));
}

TEST(Ed25519Pkcs8, RoundTripsTheVersionTwoDocument) {
  auto key = ed25519_key_pair_from_seed(from_hex(rfc8032_seed)).value();
  const SecretBytes document = encode_ed25519_pkcs8(key);
  EXPECT_EQ(hex_encode(document.expose()),
            std::string("3051020101300506032b657004220420") + std::string(rfc8032_seed) + "812100" +
                std::string(rfc8032_public));
  ASSERT_EQ(document.size(), ed25519_pkcs8_size);

  auto decoded = decode_ed25519_pkcs8(document.expose());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_TRUE(decoded->seed.equals(key.seed.expose()));
  EXPECT_EQ(decoded->public_key, key.public_key);

  // The stored form is standard base64 of the document: 112 characters for 83 bytes.
  EXPECT_EQ(base64_encode(document.expose()).size(), 112u);
}

TEST(Ed25519Pkcs8, RefusesEverythingButThatDocument) {
  const auto key = ed25519_key_pair_from_seed(from_hex(rfc8032_seed)).value();
  const SecretBytes good = encode_ed25519_pkcs8(key);
  const auto document = [&] {
    return std::vector<std::uint8_t>(good.expose().begin(), good.expose().end());
  };

  std::vector<std::vector<std::uint8_t>> bad;
  // The 48-byte version-1 form without the public key.
  auto v1 = from_hex("302e020100300506032b657004220420");
  v1.insert(v1.end(), key.seed.expose().begin(), key.seed.expose().end());
  bad.push_back(v1);
  bad.push_back({});
  auto truncated = document();
  truncated.pop_back();
  bad.push_back(truncated);
  auto longer = document();
  longer.push_back(0);
  bad.push_back(longer);
  auto version_one = document();
  version_one[4] = 0x00;  // version field
  bad.push_back(version_one);
  auto other_algorithm = document();
  other_algorithm[11] = 0x71;  // 1.3.101.113 is Ed448
  bad.push_back(other_algorithm);
  auto wrong_tag = document();
  wrong_tag[48] = 0xa1;
  bad.push_back(wrong_tag);
  auto unused_bits = document();
  unused_bits[50] = 0x01;
  bad.push_back(unused_bits);
  auto mismatched = document();
  mismatched[82] ^= 0x01;  // public key that does not belong to the seed
  bad.push_back(mismatched);

  for (std::size_t i = 0; i < bad.size(); ++i) {
    auto decoded = decode_ed25519_pkcs8(bad[i]);
    EXPECT_FALSE(decoded) << "case " << i;
    if (!decoded) {
      EXPECT_FALSE(decoded.error().empty());
    }
  }
}

TEST(Ed25519PublicKeyForms, SpkiPemAndThumbprint) {
  Ed25519PublicKey key;
  const auto raw = from_hex(rfc8032_public);
  std::copy(raw.begin(), raw.end(), key.begin());

  const auto spki = encode_ed25519_spki(key);
  EXPECT_EQ(hex_encode(spki), "302a300506032b6570032100" + std::string(rfc8032_public));
  EXPECT_EQ(decode_ed25519_spki(spki).value(), key);
  EXPECT_FALSE(decode_ed25519_spki(std::span(spki).first(43)));

  // The same text OpenSSL writes for this key: three lines, the middle one 60 characters.
  const std::string pem = ed25519_public_key_pem(key);
  EXPECT_EQ(pem,
            "-----BEGIN PUBLIC KEY-----\n"
            "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
            "-----END PUBLIC KEY-----\n");
  EXPECT_EQ(ed25519_public_key_thumbprint(key),
            "06e3fd8fda29bb60ab59557de61edb0aecdb231134be30e75b455f8e1b792fa9");
  EXPECT_EQ(ed25519_public_key_thumbprint(key), sha256_hex(spki));

  EXPECT_EQ(parse_ed25519_public_key_pem(pem).value(), key);
  EXPECT_EQ(parse_ed25519_public_key_pem(
                "-----BEGIN PUBLIC KEY-----\r\n"
                "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\r\n"
                "-----END PUBLIC KEY-----\r\n")
                .value(),
            key);
  const std::string_view refused[] = {
      "",
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
      "-----END PUBLIC KEY-----",  // no final line feed
      "-----BEGIN PRIVATE KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
      "-----END PRIVATE KEY-----\n",
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR\n"
      "-----END PUBLIC KEY-----\n",  // broken base64
      "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n",
  };
  for (std::string_view text : refused) EXPECT_FALSE(parse_ed25519_public_key_pem(text)) << text;
}

}  // namespace
}  // namespace tessaryn
