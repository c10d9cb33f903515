#include "base/encoding.hpp"

#include <sodium.h>

#include "base/secret.hpp"

namespace tessaryn {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string encode_base64(std::span<const std::uint8_t> bytes, int variant) {
  const std::size_t encoded_size = sodium_base64_encoded_len(bytes.size(), variant);  // with NUL
  std::string text(encoded_size, '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
  text.resize(encoded_size - 1);
  return text;
}

// Whether every character belongs to the variant's alphabet ("=" where padding is allowed; where
// it may stand is the decoder's check). libsodium's decoder reads bytes from 0x80 up as letters
// of the alphabet, so two texts could give the same bytes. No branch on the characters: the text
// is often a key.
bool in_alphabet(std::string_view text, int variant) {
  const bool url = variant == sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  unsigned outside = 0;
  for (unsigned char byte : text) {
    const unsigned c = byte;
    unsigned ok = static_cast<unsigned>(c - 'A' < 26u) | static_cast<unsigned>(c - 'a' < 26u) |
                  static_cast<unsigned>(c - '0' < 10u);
    ok |= url ? static_cast<unsigned>(c == '-') | static_cast<unsigned>(c == '_')
              : static_cast<unsigned>(c == '+') | static_cast<unsigned>(c == '/') |
                    static_cast<unsigned>(c == '=');
    outside |= ok ^ 1u;
  }
  return outside == 0;
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text, int variant,
                                                std::string_view error) {
  if (text.empty()) return std::vector<std::uint8_t>{};
  if (!in_alphabet(text, variant)) return fail(std::string(error));
  // The decoder works in constant time per character, and the scratch buffer is wiped on
  // failure: both matter because the text is often a key.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t decoded_size = 0;
  const char* end = nullptr;
  const int rc = sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(),
                                   nullptr, &decoded_size, &end, variant);
  if (rc != 0 || end != text.data() + text.size()) {
    wipe(bytes);
    return fail(std::string(error));
  }
  bytes.resize(decoded_size);
  return bytes;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode_base64(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  return decode_base64(text, sodium_base64_VARIANT_ORIGINAL, "The text is not valid base64.");
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode_base64(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return decode_base64(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING,
                       "The text is not valid base64url.");
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0x0F]);
  }
  return text;
}

std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("The text is not valid lower-case hexadecimal.");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) {
      wipe(bytes);
      return fail("The text is not valid lower-case hexadecimal.");
    }
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

bool is_lower_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

}  // namespace tessaryn
