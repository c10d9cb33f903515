/*
 * Decodes and encodes UTF-8 one code point at a time, and builds validity checks, lossy repair,
 * UTF-16 conversion and white-space trimming on top of that. decode_utf8_at is the core: each
 * UTF-8 reader here calls it and relies on it returning one invalid U+FFFD step per maximal
 * ill-formed subpart. append_utf8 and append_utf16 then write the resulting code points out. The
 * strict and lossy conversions share one converter per direction and differ only in whether the
 * first ill-formed sequence stops it.
 */
#include "base/text.hpp"

namespace tessaryn {

namespace {

constexpr char32_t replacement_character = 0xFFFD;

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace

Utf8Step decode_utf8_at(std::string_view text, std::size_t pos) {
  // At or past the end, the default step is returned: code point 0, length 0, invalid. A caller
  // looping on length must stop before this point.
  if (pos >= text.size()) return {};
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1, true};

  // Bounds of the first continuation byte narrow the lead's range so that overlongs,
  // surrogates and values above U+10FFFF are ill-formed at their second byte.
  std::size_t needed = 0;
  // The allowed range for the next continuation byte. Only the first one after the lead is
  // narrowed; the loop resets it to 0x80–0xBF.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    // An E0 lead needs a second byte of at least 0xA0, which rules out overlong three-byte forms;
    // an ED lead allows at most 0x9F, which keeps out surrogates.
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    // An F0 lead's lower bound rules out overlong four-byte forms, and an F4 lead's upper bound
    // keeps values at or below U+10FFFF.
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
    value = lead & 0x07;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each is one replacement
    // covering one byte.
    return {replacement_character, 1, false};
  }

  std::size_t length = 1;
  for (std::size_t i = 0; i < needed; ++i) {
    // A sequence cut short by the end or by an out-of-range byte is replaced up to, but not
    // including, the offending byte, which the next call reads afresh. For example, "\xE2\x82A"
    // gives one invalid step of length 2, then "A".
    if (pos + length >= text.size()) return {replacement_character, length, false};
    const auto byte = static_cast<unsigned char>(text[pos + length]);
    if (byte < lower || byte > upper) return {replacement_character, length, false};
    lower = 0x80;
    upper = 0xBF;
    value = (value << 6) | (byte & 0x3F);
    ++length;
  }
  return {value, length, true};
}

void append_utf8(std::string& out, char32_t c) {
  // The four branches write the 1- to 4-byte forms. For example, U+20AC falls in the three-byte
  // branch and is written as E2 82 AC.
  if (is_surrogate(c) || c > 0x10FFFF) c = replacement_character;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII bytes skip the decoder call; any other lead goes through the full check.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Step step = decode_utf8_at(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  // Valid input is copied unchanged. Otherwise valid sequences are copied byte for byte, and each
  // invalid step appends the three bytes of U+FFFD.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Step step = decode_utf8_at(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      append_utf8(out, replacement_character);
    }
    pos += step.length;
  }
  return out;
}

namespace {

void append_utf16(std::u16string& out, char32_t c) {
  // Code points above U+FFFF become a surrogate pair. For example, U+1F600 minus 0x10000 is
  // 0xF600, giving 0xD83D and 0xDE00.
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// Converts UTF-8 to UTF-16; returns false at the first ill-formed sequence when strict.
bool convert_utf8(std::string_view text, std::u16string& out, bool strict) {
  // The byte count is an upper bound on the number of UTF-16 units, since no step yields more
  // units than it consumes bytes.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8_at(text, pos);
    if (!step.valid && strict) return false;
    // In lossy mode an invalid step appends its U+FFFD, and decoding resumes after the subpart it
    // covered.
    append_utf16(out, step.code_point);
    pos += step.length;
  }
  return true;
}

// The UTF-8 length of `text`, a lone surrogate counted as its replacement character.
std::size_t utf8_length_of(std::u16string_view text) {
  // The count must agree exactly with what append_utf8 writes in convert_utf16. A valid pair
  // counts 4 bytes, and any other unit from 0x800 up counts 3, lone surrogates included, because
  // their U+FFFD is 3 bytes.
  std::size_t length = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit < 0x80) {
      length += 1;
    } else if (unit < 0x800) {
      length += 2;
    } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      length += 4;
      ++i;
    } else {
      length += 3;
    }
  }
  return length;
}

// The whole length is reserved before writing: the text may be copied content, and a buffer
// that grew would leave its earlier copy behind in freed memory.
bool convert_utf16(std::u16string_view text, std::string& out, bool strict) {
  out.reserve(utf8_length_of(text));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    char32_t c = unit;
    // A high surrogate followed by a low one forms one code point and consumes both units. For
    // example, 0xD83D then 0xDE00 gives U+1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (is_surrogate(unit)) {
      if (strict) return false;
      c = replacement_character;
    }
    append_utf8(out, c);
  }
  return true;
}

}  // namespace

Result<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  if (!convert_utf8(text, out, true)) return fail("The text is not valid UTF-8.");
  return out;
}

Result<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  if (!convert_utf16(text, out, true)) return fail("The text is not valid UTF-16.");
  return out;
}

std::u16string utf8_to_utf16_lossy(std::string_view text) {
  std::u16string out;
  // The result is ignored because the converter never returns false when not strict.
  convert_utf8(text, out, false);
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  std::string out;
  convert_utf16(text, out, false);
  return out;
}

// Only A–Z change, so the bytes of multibyte UTF-8, all 0x80 or above, pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Texts of different lengths are unequal at once. Otherwise bytes are compared after ASCII
  // folding, so non-ASCII letters must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The eleven code points U+2000–U+200A, with the fourteen listed above, make the 25 of
      // White_Space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = decode_utf8_at(text, begin);
    // An ill-formed byte stops the front trim, just like a non-space character does.
    if (!step.valid || !is_unicode_white_space(step.code_point)) break;
    begin += step.length;
  }
  // Walk forward from the first kept code point, remembering where the last
  // non-white-space one ends; UTF-8 is not safely decodable backwards when ill-formed.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8_at(text, pos);
    pos += step.length;
    // end moves past each kept code point, so white space after the last one is left out. For
    // example, "  a b  " gives begin 2 and end 5, which is "a b".
    if (!step.valid || !is_unicode_white_space(step.code_point)) end = pos;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tessaryn
