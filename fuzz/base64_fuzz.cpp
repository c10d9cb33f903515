// The strict text forms of bytes: exactly one text decodes to given bytes (a decoded text is what
// encoding gives back), and any bytes survive encoding and decoding. Base64, base64url and hex;
// base64 appended to a buffer is the same text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/encoding.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tessaryn::fuzz::as_text(data, size);
  const std::span<const std::uint8_t> bytes(data, size);

  if (auto decoded = tessaryn::base64_decode(text)) FUZZ_CHECK(tessaryn::base64_encode(*decoded) == text);
  if (auto decoded = tessaryn::base64url_decode(text)) FUZZ_CHECK(tessaryn::base64url_encode(*decoded) == text);
  if (auto decoded = tessaryn::hex_decode(text)) FUZZ_CHECK(tessaryn::hex_encode(*decoded) == text);

  // The appending encoder writes what the library's encoder writes.
  std::string appended = "x";
  tessaryn::append_base64(appended, bytes);
  FUZZ_CHECK(appended.size() == 1 + tessaryn::base64_encoded_size(size) &&
             std::string_view(appended).substr(1) == tessaryn::base64_encode(bytes));

  auto standard = tessaryn::base64_decode(tessaryn::base64_encode(bytes));
  FUZZ_CHECK(standard.has_value() && std::ranges::equal(*standard, bytes));
  auto url_safe = tessaryn::base64url_decode(tessaryn::base64url_encode(bytes));
  FUZZ_CHECK(url_safe.has_value() && std::ranges::equal(*url_safe, bytes));
  const std::string hex = tessaryn::hex_encode(bytes);
  FUZZ_CHECK(tessaryn::is_lower_hex(hex, hex.size()));
  auto from_hex = tessaryn::hex_decode(hex);
  FUZZ_CHECK(from_hex.has_value() && std::ranges::equal(*from_hex, bytes));
  return 0;
}
