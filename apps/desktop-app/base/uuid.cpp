#include "base/uuid.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/crypto.hpp"
#include "base/encoding.hpp"

namespace tessaryn {

namespace {

constexpr std::string_view urn_prefix = "urn:uuid:";

int hex_digit_any_case(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string Uuid::to_string() const {
  const std::string hex = hex_encode(bytes);
  std::string text;
  text.reserve(36);
  text.append(hex, 0, 8).push_back('-');
  text.append(hex, 8, 4).push_back('-');
  text.append(hex, 12, 4).push_back('-');
  text.append(hex, 16, 4).push_back('-');
  text.append(hex, 20, 12);
  return text;
}

namespace {

void mark_v4(Uuid& id) {
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
}

}  // namespace

Uuid uuid_v4() {
  Uuid id;
  if (!fill_random(id.bytes)) std::abort();
  mark_v4(id);
  return id;
}

std::vector<Uuid> uuid_v4_batch(std::size_t count) {
  std::vector<Uuid> ids(count);
  if (count == 0) return ids;
  std::vector<std::uint8_t> bytes(count * 16);
  if (!fill_random(bytes)) std::abort();
  for (std::size_t i = 0; i < count; ++i) {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i * 16), 16, ids[i].bytes.begin());
    mark_v4(ids[i]);
  }
  return ids;
}

std::string uuid_v4_string() { return uuid_v4().to_string(); }

Uuid uuid_v8(std::span<const std::uint8_t, 16> bytes) {
  Uuid id;
  std::copy(bytes.begin(), bytes.end(), id.bytes.begin());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x80);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

Result<Uuid> parse_uuid(std::string_view text) {
  const char* const not_uuid = "The text is not a UUID.";
  if (text.size() > urn_prefix.size() && ascii_iequals(text.substr(0, urn_prefix.size()), urn_prefix)) {
    text.remove_prefix(urn_prefix.size());
    if (text.size() != 36) return fail(not_uuid);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return fail(not_uuid);

  Uuid id;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && is_hyphen_position(i)) {
      if (text[i] != '-') return fail(not_uuid);
      continue;
    }
    const int value = hex_digit_any_case(text[i]);
    if (value < 0) return fail(not_uuid);
    id.bytes[nibble / 2] = static_cast<std::uint8_t>(id.bytes[nibble / 2] << 4 | value);
    ++nibble;
  }
  return id;
}

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_hyphen_position(i)) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace tessaryn
