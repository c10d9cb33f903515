#pragma once
// SHA-256, HMAC-SHA-256, Ed25519 and the system's random source, with the DER and PEM forms
// the device key travels in. Every function is safe to call from any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace tessaryn {

// Sets the library up once; false when it cannot start (then nothing here may be used). Every
// function below calls it itself.
bool crypto_ready();

// ---- SHA-256 ----
inline constexpr std::size_t sha256_size = 32;
using Sha256Digest = std::array<std::uint8_t, sha256_size>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
// Lower-case hexadecimal digest (64 characters).
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// Streaming SHA-256 for input that does not fit in memory at once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();  // the state holds the last partial block of input: wiped
  Sha256(const Sha256&) = default;
  Sha256& operator=(const Sha256&) = default;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // Returns the digest and starts over.
  Sha256Digest finish();
  void reset();

 private:
  alignas(16) unsigned char state_[128];
};

// ---- HMAC-SHA-256 (RFC 2104; keys of any length) ----
using HmacSha256Tag = std::array<std::uint8_t, 32>;

HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::string_view message);
// The tag of the parts' concatenation, without building it (a large message is not copied).
HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> parts);
// Recomputes the tag and compares in constant time; a tag of another length is false.
bool hmac_sha256_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t> tag);

// ---- Random source and comparison ----
Status fill_random(std::span<std::uint8_t> out);
Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);
Result<SecretBytes> random_secret_bytes(std::size_t count);

// Different lengths are false at once; equal lengths compare every byte without an early exit.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool constant_time_equal(std::string_view a, std::string_view b);

// ---- Ed25519 ----
inline constexpr std::size_t ed25519_seed_size = 32;
inline constexpr std::size_t ed25519_public_key_size = 32;
inline constexpr std::size_t ed25519_signature_size = 64;
using Ed25519PublicKey = std::array<std::uint8_t, ed25519_public_key_size>;
using Ed25519Signature = std::array<std::uint8_t, ed25519_signature_size>;

struct Ed25519KeyPair {
  SecretBytes seed;  // 32 bytes: the private key
  Ed25519PublicKey public_key{};
};

// A fresh key pair from the system's random source.
Result<Ed25519KeyPair> ed25519_generate();
// Fails only when the seed is not 32 bytes.
Result<Ed25519KeyPair> ed25519_key_pair_from_seed(std::span<const std::uint8_t> seed);
Result<Ed25519PublicKey> ed25519_public_key_from_seed(std::span<const std::uint8_t> seed);
Result<Ed25519Signature> ed25519_sign(std::span<const std::uint8_t> seed,
                                      std::span<const std::uint8_t> message);
Result<Ed25519Signature> ed25519_sign(std::span<const std::uint8_t> seed, std::string_view message);
// Wrong lengths of key or signature are false.
// With a key pair whose public key is known to belong to its seed (one read by
// decode_ed25519_pkcs8 or made here): signs without deriving the public key again.
Result<Ed25519Signature> ed25519_sign(const Ed25519KeyPair& key, std::string_view message);
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::string_view message,
                    std::span<const std::uint8_t> signature);

// PKCS#8 version 2 (RFC 5958 OneAsymmetricKey, RFC 8410 Ed25519) with seed and public key:
// 30 51 02 01 01 30 05 06 03 2b 65 70 04 22 04 20 || seed || 81 21 00 || public key.
inline constexpr std::size_t ed25519_pkcs8_size = 83;
SecretBytes encode_ed25519_pkcs8(const Ed25519KeyPair& key);
// Accepts only exactly that document, and only when its public key belongs to its seed.
Result<Ed25519KeyPair> decode_ed25519_pkcs8(std::span<const std::uint8_t> document);

// SubjectPublicKeyInfo: 30 2a 30 05 06 03 2b 65 70 03 21 00 || public key.
inline constexpr std::size_t ed25519_spki_size = 44;
std::array<std::uint8_t, ed25519_spki_size> encode_ed25519_spki(const Ed25519PublicKey& key);
Result<Ed25519PublicKey> decode_ed25519_spki(std::span<const std::uint8_t> der);
// RFC 7468 "PUBLIC KEY" text; every line, the last included, ends with a line feed.
std::string ed25519_public_key_pem(const Ed25519PublicKey& key);
// Reads that form back (a CR before each line feed is allowed).
Result<Ed25519PublicKey> parse_ed25519_public_key_pem(std::string_view pem);
// SHA-256 of the SubjectPublicKeyInfo in lower-case hexadecimal.
std::string ed25519_public_key_thumbprint(const Ed25519PublicKey& key);

}  // namespace tessaryn
