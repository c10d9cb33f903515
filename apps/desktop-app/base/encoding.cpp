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

// Writes the standard base64 text of `bytes` at `out`. First every group of three bytes is
// split into four 6-bit values, then each value is turned into its character with arithmetic
// alone, as the library's encoder does: no branch or table depends on the bytes (often a key).
// The second pass has no dependency from one character to the next, so the compiler runs it
// on vectors; the library's encoder carries its bits from character to character and is about
// five times slower on a megabyte.
void encode_base64_into(char* out, std::span<const std::uint8_t> bytes) {
  const std::size_t whole = bytes.size() / 3 * 3;
  char* at = out;
  auto split = [&at](unsigned group) {
    at[0] = static_cast<char>(group >> 18);
    at[1] = static_cast<char>((group >> 12) & 63u);
    at[2] = static_cast<char>((group >> 6) & 63u);
    at[3] = static_cast<char>(group & 63u);
    at += 4;
  };
  for (std::size_t i = 0; i < whole; i += 3)
    split((unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2]);
  const std::size_t rest = bytes.size() - whole;
  if (rest > 0) split((unsigned{bytes[whole]} << 16) | (rest == 2 ? unsigned{bytes[whole + 1]} << 8 : 0u));
  auto* text = reinterpret_cast<std::uint8_t*>(out);
  const std::size_t size = static_cast<std::size_t>(at - out);
  for (std::size_t j = 0; j < size; ++j) {
    const int value = text[j];
    int c = value + 'A';
    c += ((25 - value) >> 8) & 6;   // 26..51: 'a'..'z'
    c -= ((51 - value) >> 8) & 75;  // 52..61: '0'..'9'
    c -= ((61 - value) >> 8) & 15;  // 62: '+'
    c += ((62 - value) >> 8) & 3;   // 63: '/'
    text[j] = static_cast<std::uint8_t>(c);
  }
  // Padding for a last group of one or two bytes.
  if (rest > 0) {
    out[size - 1] = '=';
    if (rest == 1) out[size - 2] = '=';
  }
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

std::size_t base64_encoded_size(std::size_t size) {
  return sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL) - 1;
}

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t at = out.size();
  out.resize(at + base64_encoded_size(bytes.size()));
  encode_base64_into(out.data() + at, bytes);
}

void append_base64(std::string& out, std::string_view bytes) { append_base64(out, as_bytes(bytes)); }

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
