/*
 * Implements the hashing, HMAC, random-source, Ed25519 signing and key-encoding functions on top
 * of libsodium. SHA-256 is a streaming state (init, update, final) driven by
 * detail::sha256_blocks, which both the one-shot and class forms and HMAC share. Functions that
 * need libsodium first pass through crypto_ready, which initialises it once per process: hashing
 * and signing abort when it is unavailable, and fill_random reports a failure instead. The DER and
 * PEM forms are built and checked against fixed byte prefixes rather than parsed as general ASN.1.
 * Secret intermediates (expanded keys, pads, inner digests, hash states) are zeroed with
 * sodium_memzero before they go out of scope.
 */
#include "base/crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/encoding.hpp"
#include "base/sha256_blocks.hpp"

namespace tessaryn {

namespace {

// Copied in front of the 32-byte seed by encode_ed25519_pkcs8 and compared byte for byte by
// decode_ed25519_pkcs8, so together with the 3-byte tag and the 32-byte public key it fixes the
// document at 16 + 32 + 3 + 32 = 83 bytes.
constexpr std::array<std::uint8_t, 16> pkcs8_prefix = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30,
                                                        0x05, 0x06, 0x03, 0x2b, 0x65, 0x70,
                                                        0x04, 0x22, 0x04, 0x20};
constexpr std::array<std::uint8_t, 3> pkcs8_public_key_tag = {0x81, 0x21, 0x00};
// The 12 bytes placed before the 32-byte public key, giving the 44-byte SubjectPublicKeyInfo.
constexpr std::array<std::uint8_t, 12> spki_prefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::string_view pem_begin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view pem_end = "-----END PUBLIC KEY-----";

// Ties the header's sizes to libsodium's own, so a mismatch fails to compile instead of
// overrunning a buffer.
static_assert(crypto_sign_SEEDBYTES == ed25519_seed_size);
static_assert(crypto_sign_PUBLICKEYBYTES == ed25519_public_key_size);
static_assert(crypto_sign_BYTES == ed25519_signature_size);

// A view over the same characters, not a copy; it lives only as long as `text`.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Used where failing is no option (hashing): without the library nothing can go on.
void require_crypto() {
  if (!crypto_ready()) std::abort();
}

// The 64-byte libsodium secret key (seed || public key), wiped when dropped.
class ExpandedKey {
 public:
  // The seed must already be 32 bytes; each caller checks the length before constructing one.
  explicit ExpandedKey(std::span<const std::uint8_t> seed) {
    crypto_sign_seed_keypair(public_key_.data(), secret_key_, seed.data());
  }
  ~ExpandedKey() { sodium_memzero(secret_key_, sizeof secret_key_); }
  ExpandedKey(const ExpandedKey&) = delete;
  ExpandedKey& operator=(const ExpandedKey&) = delete;
  const unsigned char* secret_key() const { return secret_key_; }
  const Ed25519PublicKey& public_key() const { return public_key_; }

 private:
  unsigned char secret_key_[crypto_sign_SECRETKEYBYTES];
  Ed25519PublicKey public_key_{};
};

}  // namespace

// When initialisation fails once, every later call also returns false, because the static is set
// only on the first call.
bool crypto_ready() {
  // sodium_init is itself thread-safe and idempotent; the static keeps later calls cheap.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

namespace {

// The streaming state: the chaining value, the length so far and the last partial block.
struct Sha256State {
  // Big-endian words of the running digest, updated one 64-byte block at a time.
  std::uint32_t h[8];
  // Total bytes fed so far; `length % 64` is how many bytes of `partial` are in use.
  std::uint64_t length;
  std::uint8_t partial[64];
};
// These checks let the Sha256 class keep the state in its 128-byte, 16-aligned buffer and reach it
// through state_of.
static_assert(sizeof(Sha256State) <= 128);
static_assert(alignof(Sha256State) <= 16);

// The starting chaining value that sha256_init copies in for each new message.
constexpr std::uint32_t sha256_initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

void sha256_init(Sha256State& s) {
  std::copy(std::begin(sha256_initial), std::end(sha256_initial), s.h);
  s.length = 0;
}

void sha256_update(Sha256State& s, const std::uint8_t* data, std::size_t size) {
  // Taken before `length` grows, so it counts only bytes left from earlier calls.
  std::size_t held = s.length % 64;
  s.length += size;
  // First tops up the partial block; if the new input cannot fill it, nothing is compressed yet.
  if (held != 0) {
    const std::size_t take = std::min(size, 64 - held);
    std::memcpy(s.partial + held, data, take);
    data += take;
    size -= take;
    held += take;
    if (held < 64) return;
    detail::sha256_blocks(s.h, s.partial, 1);
  }
  // Then whole blocks straight from the input, and the remainder (under 64 bytes) is kept for the
  // next call or for sha256_final.
  detail::sha256_blocks(s.h, data, size / 64);
  data += size / 64 * 64;
  size %= 64;
  if (size != 0) std::memcpy(s.partial, data, size);
}

Sha256Digest sha256_final(Sha256State& s) {
  const std::uint64_t bits = s.length * 8;
  std::size_t held = s.length % 64;
  // Appends the 0x80 marker. When it leaves more than 56 bytes used, the 8-byte length cannot fit,
  // so a second block is needed: 55 bytes of input fill exactly one final block, while 56 bytes
  // need two.
  s.partial[held++] = 0x80;
  if (held > 56) {
    std::fill(s.partial + held, s.partial + 64, std::uint8_t{0});
    detail::sha256_blocks(s.h, s.partial, 1);
    held = 0;
  }
  std::fill(s.partial + held, s.partial + 56, std::uint8_t{0});
  // The message length in bits, most significant byte first, in the last 8 bytes of the block.
  for (int i = 0; i < 8; ++i) s.partial[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  detail::sha256_blocks(s.h, s.partial, 1);
  Sha256Digest digest;
  // Each 32-bit word is written out most significant byte first, giving 32 digest bytes.
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(s.h[i] >> (24 - 8 * j));
  }
  return digest;
}

// Treats the class's raw buffer as a Sha256State; the static_asserts above make it fit.
Sha256State& state_of(unsigned char* storage) { return *reinterpret_cast<Sha256State*>(storage); }

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256State state;
  sha256_init(state);
  sha256_update(state, bytes.data(), bytes.size());
  const Sha256Digest digest = sha256_final(state);
  // The state holds the last partial block of input, which may be secret.
  sodium_memzero(&state, sizeof state);
  return digest;
}

Sha256Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_encode(sha256(bytes)); }

std::string sha256_hex(std::string_view bytes) { return sha256_hex(as_bytes(bytes)); }

Sha256::Sha256() { reset(); }

Sha256::~Sha256() { sodium_memzero(state_, sizeof state_); }

void Sha256::reset() { sha256_init(state_of(state_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  sha256_update(state_of(state_), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) { update(as_bytes(bytes)); }

Sha256Digest Sha256::finish() {
  // Finishing pads the state in place, so the wipe and reset that follow leave the object ready
  // for a new message.
  const Sha256Digest digest = sha256_final(state_of(state_));
  sodium_memzero(state_, sizeof state_);  // the last block of input
  reset();
  return digest;
}

HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> message) {
  // The bytes are reinterpreted as text so this overload can reuse the parts form with a single
  // part.
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  return hmac_sha256(key, {text});
}

HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
  return hmac_sha256(key, {message});
}

HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> parts) {
  // RFC 2104: a key longer than the block is hashed first, a shorter one padded with zeros.
  std::uint8_t pad[64] = {};
  // A 65-byte key, for example, becomes its 32-byte digest followed by 32 zeros; an empty key
  // leaves the pad all zeros.
  if (key.size() > sizeof pad) {
    Sha256Digest hashed = sha256(key);
    std::copy(hashed.begin(), hashed.end(), pad);
    sodium_memzero(hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(pad, key.data(), key.size());
  }
  // The pad now holds key XOR 0x36 for the inner hash over the pad and every part in order.
  for (std::uint8_t& b : pad) b ^= 0x36;
  Sha256State state;
  sha256_init(state);
  sha256_update(state, pad, sizeof pad);
  for (const std::string_view part : parts) sha256_update(state, as_bytes(part).data(), part.size());
  Sha256Digest inner = sha256_final(state);
  // XOR with 0x36 ^ 0x5c turns each byte k ^ 0x36 into k ^ 0x5c in place, so the key is not copied
  // again for the outer hash.
  for (std::uint8_t& b : pad) b ^= 0x36 ^ 0x5c;
  sha256_init(state);
  sha256_update(state, pad, sizeof pad);
  sha256_update(state, inner.data(), inner.size());
  const HmacSha256Tag tag = sha256_final(state);
  sodium_memzero(pad, sizeof pad);
  sodium_memzero(inner.data(), inner.size());
  sodium_memzero(&state, sizeof state);
  return tag;
}

// A tag whose length is not 32 is rejected by constant_time_equal's size check before any byte is
// compared.
bool hmac_sha256_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t> tag) {
  HmacSha256Tag expected = hmac_sha256(key, message);
  const bool equal = constant_time_equal(expected, tag);
  sodium_memzero(expected.data(), expected.size());
  return equal;
}

Status fill_random(std::span<std::uint8_t> out) {
  if (!crypto_ready()) return fail("The operating system's random source is unavailable.");
  // An empty span is a success without touching the library.
  if (!out.empty()) randombytes_buf(out.data(), out.size());
  return {};
}

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  if (auto status = fill_random(bytes); !status) return fail(status.error());
  return bytes;
}

Result<SecretBytes> random_secret_bytes(std::size_t count) {
  SecretBytes bytes(count);
  if (auto status = fill_random({bytes.data(), bytes.size()}); !status) return fail(status.error());
  return bytes;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Two empty inputs are equal without requiring the library to be ready.
  if (a.empty()) return true;
  require_crypto();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(as_bytes(a), as_bytes(b));
}

Result<Ed25519KeyPair> ed25519_generate() {
  auto seed = random_secret_bytes(ed25519_seed_size);
  if (!seed) return fail(seed.error());
  return ed25519_key_pair_from_seed(seed->expose());
}

// The public key is derived through ExpandedKey, whose 64-byte secret key is wiped when it goes
// out of scope at return.
Result<Ed25519KeyPair> ed25519_key_pair_from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != ed25519_seed_size) return fail("An Ed25519 seed must be 32 bytes long.");
  require_crypto();
  ExpandedKey expanded(seed);
  return Ed25519KeyPair{SecretBytes(seed), expanded.public_key()};
}

Result<Ed25519PublicKey> ed25519_public_key_from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != ed25519_seed_size) return fail("An Ed25519 seed must be 32 bytes long.");
  require_crypto();
  ExpandedKey expanded(seed);
  return expanded.public_key();
}

Result<Ed25519Signature> ed25519_sign(std::span<const std::uint8_t> seed,
                                      std::span<const std::uint8_t> message) {
  if (seed.size() != ed25519_seed_size) return fail("An Ed25519 seed must be 32 bytes long.");
  require_crypto();
  ExpandedKey expanded(seed);
  Ed25519Signature signature;
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       expanded.secret_key());
  return signature;
}

Result<Ed25519Signature> ed25519_sign(std::span<const std::uint8_t> seed,
                                      std::string_view message) {
  return ed25519_sign(seed, as_bytes(message));
}

// Builds libsodium's 64-byte secret key as seed followed by the stored public key, so a public key
// that does not match the seed would produce a signature that fails to verify.
Result<Ed25519Signature> ed25519_sign(const Ed25519KeyPair& key, std::string_view message) {
  if (key.seed.size() != ed25519_seed_size) return fail("An Ed25519 seed must be 32 bytes long.");
  require_crypto();
  SecretBytes secret_key(crypto_sign_SECRETKEYBYTES);
  std::copy(key.seed.expose().begin(), key.seed.expose().end(), secret_key.data());
  std::copy(key.public_key.begin(), key.public_key.end(), secret_key.data() + ed25519_seed_size);
  Ed25519Signature signature;
  const auto bytes = as_bytes(message);
  crypto_sign_detached(signature.data(), nullptr, bytes.data(), bytes.size(), secret_key.data());
  return signature;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  if (public_key.size() != ed25519_public_key_size || signature.size() != ed25519_signature_size) {
    return false;
  }
  require_crypto();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::string_view message,
                    std::span<const std::uint8_t> signature) {
  return ed25519_verify(public_key, as_bytes(message), signature);
}

SecretBytes encode_ed25519_pkcs8(const Ed25519KeyPair& key) {
  SecretBytes document(ed25519_pkcs8_size);
  std::uint8_t* out = document.data();
  out = std::copy(pkcs8_prefix.begin(), pkcs8_prefix.end(), out);
  const auto seed = key.seed.expose();
  out = std::copy(seed.begin(), seed.end(), out);
  out = std::copy(pkcs8_public_key_tag.begin(), pkcs8_public_key_tag.end(), out);
  std::copy(key.public_key.begin(), key.public_key.end(), out);
  return document;
}

// Offsets into the 83-byte document: seed at 16, tag at 48, public key at 51.
Result<Ed25519KeyPair> decode_ed25519_pkcs8(std::span<const std::uint8_t> document) {
  constexpr std::size_t seed_at = pkcs8_prefix.size();
  constexpr std::size_t tag_at = seed_at + ed25519_seed_size;
  constexpr std::size_t public_at = tag_at + pkcs8_public_key_tag.size();
  static_assert(public_at + ed25519_public_key_size == ed25519_pkcs8_size);
  const char* const not_a_key = "The key is not an Ed25519 PKCS#8 version 2 document.";

  // The length, prefix and tag must match exactly; any other PKCS#8 layout is refused.
  if (document.size() != ed25519_pkcs8_size ||
      !std::equal(pkcs8_prefix.begin(), pkcs8_prefix.end(), document.begin()) ||
      !std::equal(pkcs8_public_key_tag.begin(), pkcs8_public_key_tag.end(),
                  document.begin() + tag_at)) {
    return fail(not_a_key);
  }
  // The public key is derived from the seed again and compared with the stored one, so a document
  // pairing a seed with a foreign public key fails.
  auto key = ed25519_key_pair_from_seed(document.subspan(seed_at, ed25519_seed_size));
  if (!key) return fail(not_a_key);
  if (!std::equal(key->public_key.begin(), key->public_key.end(),
                  document.begin() + public_at)) {
    return fail("The key's public part does not belong to its private part.");
  }
  return key;
}

std::array<std::uint8_t, ed25519_spki_size> encode_ed25519_spki(const Ed25519PublicKey& key) {
  std::array<std::uint8_t, ed25519_spki_size> der{};
  auto out = std::copy(spki_prefix.begin(), spki_prefix.end(), der.begin());
  std::copy(key.begin(), key.end(), out);
  return der;
}

// Accepts only the exact 44-byte form; the remaining 32 bytes are taken as the key without further
// checks.
Result<Ed25519PublicKey> decode_ed25519_spki(std::span<const std::uint8_t> der) {
  if (der.size() != ed25519_spki_size ||
      !std::equal(spki_prefix.begin(), spki_prefix.end(), der.begin())) {
    return fail("The public key is not an Ed25519 SubjectPublicKeyInfo.");
  }
  Ed25519PublicKey key;
  std::copy(der.begin() + spki_prefix.size(), der.end(), key.begin());
  return key;
}

std::string ed25519_public_key_pem(const Ed25519PublicKey& key) {
  const std::string body = base64_encode(encode_ed25519_spki(key));
  std::string pem;
  pem.append(pem_begin).push_back('\n');
  // Wraps the base64 body at 64 characters; a 44-byte SubjectPublicKeyInfo encodes to 60
  // characters, so the result has three lines.
  for (std::size_t at = 0; at < body.size(); at += 64) {
    pem.append(body.substr(at, 64)).push_back('\n');
  }
  pem.append(pem_end).push_back('\n');
  return pem;
}

Result<Ed25519PublicKey> parse_ed25519_public_key_pem(std::string_view pem) {
  const char* const not_pem = "The public key is not an Ed25519 PEM document.";
  std::vector<std::string_view> lines;
  // Splits on line feeds. Each line, the last included, must end with one, so an empty input or a
  // trailing fragment is rejected.
  while (!pem.empty()) {
    const std::size_t end = pem.find('\n');
    if (end == std::string_view::npos) return fail(not_pem);  // the last line ends too
    std::string_view line = pem.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pem.remove_prefix(end + 1);
  }
  // At least a header, one body line and a footer, with the header and footer matching exactly.
  if (lines.size() < 3 || lines.front() != pem_begin || lines.back() != pem_end) {
    return fail(not_pem);
  }
  std::string body;
  // Body lines must be non-empty and at most 64 characters, and all but the last exactly 64.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (lines[i].empty() || lines[i].size() > 64) return fail(not_pem);
    // Only the last base64 line may be short.
    if (i + 2 < lines.size() && lines[i].size() != 64) return fail(not_pem);
    body.append(lines[i]);
  }
  // Any base64 error and any DER other than the 44-byte Ed25519 form give the same PEM error.
  auto der = base64_decode(body);
  if (!der) return fail(not_pem);
  auto key = decode_ed25519_spki(*der);
  if (!key) return fail(not_pem);
  return key;
}

// Hashes the 44-byte DER form rather than the raw key and returns 64 lower-case hexadecimal
// characters.
std::string ed25519_public_key_thumbprint(const Ed25519PublicKey& key) {
  return sha256_hex(encode_ed25519_spki(key));
}

}  // namespace tessaryn
