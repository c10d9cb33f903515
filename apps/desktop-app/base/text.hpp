#pragma once
// Text helpers shared by every module: UTF-8 <-> UTF-16 conversion, UTF-8 checks,
// ASCII-only case folding and the one white-space trim.
//
// Strings are UTF-8 in std::string; UTF-16 is std::u16string (char16_t), so the same
// code runs on both targets whatever wchar_t is. The Windows layer reinterprets its
// wchar_t buffers as char16_t at the boundary.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessaryn {

// One step of UTF-8 decoding: the code point at a position and how many bytes it took.
// An ill-formed sequence decodes as U+FFFD covering its maximal subpart (the longest
// prefix of a well-formed sequence, at least one byte), as the WHATWG/Unicode
// decoders do, so callers that substitute get exactly one U+FFFD per maximal subpart.
struct Utf8Step {
  char32_t code_point = 0;
  std::size_t length = 0;  // bytes consumed, >= 1 unless at the end
  bool valid = false;      // false when code_point is a substitution for bad bytes
};

// Decodes the sequence starting at `pos` (pos < text.size()).
Utf8Step decode_utf8_at(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a scalar value; surrogates and values above U+10FFFF
// are appended as U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Repairs ill-formed UTF-8: each maximal subpart becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Strict conversions refuse ill-formed input with one sentence.
Result<std::u16string> utf8_to_utf16(std::string_view text);
Result<std::string> utf16_to_utf8(std::u16string_view text);

// Lossy conversions: ill-formed UTF-8 maximal subparts and unpaired surrogates
// become U+FFFD.
std::u16string utf8_to_utf16_lossy(std::string_view text);
std::string utf16_to_utf8_lossy(std::u16string_view text);

// ASCII-only case folding: bytes outside A-Z / a-z (UTF-8 included) are unchanged.
char ascii_lower(char c);
char ascii_upper(char c);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// The 25 code points of Unicode White_Space.
bool is_unicode_white_space(char32_t code_point);

// Removes Unicode White_Space at both ends of UTF-8 text. Ill-formed bytes are not
// white space, so they stop the trim. The result views the argument.
std::string_view trim(std::string_view text);

}  // namespace tessaryn
