#pragma once
// Writing JSON. Member order is the caller's: build an nlohmann::ordered_json (or a record's
// to_ordered_json) in the order a peer expects. Text is written as UTF-8, never as \u escapes
// beyond the control characters; invalid UTF-8 in a string becomes U+FFFD unless the checked
// form is used.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessaryn {

// Compact (no white space), members in the value's own order.
std::string dump_json(const nlohmann::json& value);
std::string dump_json(const nlohmann::ordered_json& value);

// As dump_json, but a string holding invalid UTF-8 is an error instead of being replaced.
Result<std::string> dump_json_checked(const nlohmann::json& value);
Result<std::string> dump_json_checked(const nlohmann::ordered_json& value);

// Canonical text: compact, the members of every object sorted by the bytes of their UTF-8
// names (a stable sort), integers in decimal, floats in their shortest form that reads back to
// the same value (1.0, 1e21, 1.5e-7: never nlohmann's "1e+21"), strings escaped only where JSON
// must, non-ASCII as UTF-8. Signatures and digests bind it.
std::string encode_canonical_json(const nlohmann::json& value);
std::string encode_canonical_json(const nlohmann::ordered_json& value);
inline std::string canonical_json(const nlohmann::json& value) {
  return encode_canonical_json(value);
}
inline std::string canonical_json(const nlohmann::ordered_json& value) {
  return encode_canonical_json(value);
}

// Two-space indentation, one member or element per line, "name": value, members sorted by
// byte order of their names, non-ASCII as UTF-8, and a line feed after the last line.
std::string dump_json_pretty_sorted(const nlohmann::json& value);

// Appends `text` as a JSON string: the two-character escapes where JSON has them, \u00XX
// (lower-case hex) for the other control characters, every other byte as it is (the caller
// passes valid UTF-8). Appends at most 2 + 6 * text.size() bytes.
void append_json_string(std::string& out, std::string_view text);
// The number of bytes append_json_string appends for `text`.
std::size_t json_string_size(std::string_view text);

// Conversions between the two member orders (sorted by name, and as inserted).
nlohmann::json to_sorted_json(const nlohmann::ordered_json& value);
nlohmann::ordered_json to_ordered_json(const nlohmann::json& value);

}  // namespace tessaryn
