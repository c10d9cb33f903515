#pragma once
// UUIDs (RFC 9562): random version 4, version 8 from given bytes, and their text forms.
#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessaryn {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 8-4-4-4-12 lower-case hexadecimal digits joined by hyphens (36 characters).
  std::string to_string() const;
  // The version nibble (the high half of byte 6).
  int version() const { return bytes[6] >> 4; }
  auto operator<=>(const Uuid&) const = default;
};

// A fresh random version-4 UUID. The random source failing is fatal (the process ends):
// identifiers are needed where no failure can be reported.
Uuid uuid_v4();
std::string uuid_v4_string();
// `count` fresh random version-4 UUIDs from one draw of the random source (as fatal as above).
std::vector<Uuid> uuid_v4_batch(std::size_t count);

// The version-8 UUID made from 16 bytes: byte 6 becomes (byte 6 & 0x0F) | 0x80 and byte 8
// becomes (byte 8 & 0x3F) | 0x80; every other byte is kept.
Uuid uuid_v8(std::span<const std::uint8_t, 16> bytes);

// Reads the four usual text forms, hexadecimal digits in either case: 32 digits; 8-4-4-4-12
// with hyphens; the same in braces; the same after "urn:uuid:". No white space is skipped.
Result<Uuid> parse_uuid(std::string_view text);

// Whether the text is already the lower-case hyphenated form.
bool is_canonical_uuid(std::string_view text);

}  // namespace tessaryn
