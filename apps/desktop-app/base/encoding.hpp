#pragma once
// Text forms of bytes: base64 (standard alphabet, padded), base64url (no padding) and
// lower-case hexadecimal. Decoders are strict: exactly one text decodes to given bytes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessaryn {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// The length of the standard, padded base64 text of `size` bytes.
std::size_t base64_encoded_size(std::size_t size);
// Appends the standard base64 text of `bytes` to `out`, in constant time per byte as
// base64_encode. Within reserved capacity `out` is never reallocated: callers building a buffer
// that must be wiped reserve the text's size, so that no unwiped copy is left behind.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);
void append_base64(std::string& out, std::string_view bytes);
// Refuses missing or extra padding, white space, other alphabets and non-zero trailing bits.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// Refuses any '=', white space, the standard alphabet's '+' and '/', and non-zero trailing bits.
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Lower-case digits only, an even count.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);
// Whether the text is exactly `digits` lower-case hexadecimal digits.
bool is_lower_hex(std::string_view text, std::size_t digits);

}  // namespace tessaryn
