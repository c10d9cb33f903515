/*
 * Serialises nlohmann JSON values to text in three styles: plain dumps through the library's
 * serializer, a canonical encoding built by hand, and a pretty sorted dump. The plain dumps share
 * dump_lossy and dump_strict, which differ only in how they treat invalid UTF-8: replaced, or
 * reported as a failed Result. The canonical path runs append_canonical recursively, which uses
 * append_canonical_string and append_canonical_double for leaves and append_json_string for
 * escaping. The convert template copies a value between the sorted and the insertion-ordered JSON
 * types.
 */
#include "base/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "base/text.hpp"

namespace tessaryn {
namespace {

constexpr char kInvalidText[] = "The JSON value holds text that is not valid UTF-8.";

// Indent -1 gives compact output. The replace handler turns each invalid UTF-8 sequence into
// U+FFFD instead of throwing, so this never fails on bad text.
template <class Json>
std::string dump_lossy(const Json& value, int indent) {
  return value.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

// The text may hold secrets or copied content (request bodies, the vault's document): it grows
// in memory that is wiped before it is freed, and is copied out once at its final size.
template <class Json>
Result<std::string> dump_strict(const Json& value) {
  using WipedText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
  WipedText text;
  try {
    // The serializer writes straight into the wiping string through an output adapter. Going
    // through dump() would build an ordinary std::string first.
    nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, WipedText>(text), ' ',
                                              nlohmann::json::error_handler_t::strict);
    writer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, 0);
  } catch (const nlohmann::json::type_error&) {
    return fail(kInvalidText);
  }
  return std::string(text.data(), text.size());
}

// Rebuilds `value` node by node as type To, keeping each node's kind and payload. Only the member
// container changes, so member order follows whatever the target type imposes.
template <class To, class From>
To convert(const From& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      To out = To::object();
      auto& members = out.template get_ref<typename To::object_t&>();
      for (auto it = value.begin(); it != value.end(); ++it) {
        // Members are visited in the source's own order. When To is nlohmann::json the map sorts
        // them again; when To is ordered_json they keep the visiting order.
        members.emplace(it.key(), convert<To>(it.value()));
      }
      return out;
    }
    case nlohmann::json::value_t::array: {
      To out = To::array();
      for (const auto& element : value) out.push_back(convert<To>(element));
      return out;
    }
    case nlohmann::json::value_t::string:
      return To(value.template get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return To(value.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return To(value.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return To(value.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return To(value.template get<double>());
    case nlohmann::json::value_t::binary:
      return To::binary(value.get_binary());
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
  }
  // Null and discarded both become null.
  return To(nullptr);
}

}  // namespace

// Both overloads keep the value's own member order, because the serializer walks the container as
// stored.
std::string dump_json(const nlohmann::json& value) { return dump_lossy(value, -1); }
std::string dump_json(const nlohmann::ordered_json& value) { return dump_lossy(value, -1); }

Result<std::string> dump_json_checked(const nlohmann::json& value) { return dump_strict(value); }
Result<std::string> dump_json_checked(const nlohmann::ordered_json& value) {
  return dump_strict(value);
}

namespace {

// Valid text is escaped as it is. Otherwise it is first repaired by utf8_lossy, so the canonical
// output always holds well-formed UTF-8 strings.
void append_canonical_string(std::string& out, const std::string& text) {
  if (is_valid_utf8(text)) {
    append_json_string(out, text);
  } else {
    append_json_string(out, utf8_lossy(text));
  }
}

// Shortest text that reads back to the same double, laid out as the JSON writer of the
// control plane lays it out: plain decimals with ".0" for whole numbers up to 16 digits before
// the point, "0.000ddd" down to five zeros, and otherwise "d.dddeX" with an unsigned or "-"
// exponent (1e21, 1.5e-7); never the "e+21" that nlohmann writes.
void append_canonical_double(std::string& out, double value) {
  // NaN and the infinities have no JSON form and become null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::array<char, 64> buffer{};
  // Scientific format with no precision gives the shortest round-trip digits with one digit before
  // the point. For example, 123.45 becomes "1.2345e+02" and 0 becomes "0e+00".
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  std::string_view text(buffer.data(), static_cast<std::size_t>(written.ptr - buffer.data()));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  // Collects the significant digits without the point: "1.2345" gives "12345".
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // The leading '+' is skipped because from_chars accepts only '-'. For example, "+02" parses as 2
  // and "-07" as -7.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // the value is 0.DIGITS x 10^point
  // Whole numbers take this branch. 1.0 gives digits "1" and point 1, so the output is "1" + ".0".
  // 1e15 gives "1" plus fifteen zeros plus ".0".
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // Scientific form with a bare exponent. 1e21 has point 22 and gives "1e21"; 1.5e-7 has point
    // -6 and gives "1.5e-7". A single digit gets no point.
    out += digits.front();
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
}

template <class Json>
void append_canonical(std::string& out, const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      // The pointers refer into `value`, which is const and outlives this call, so they stay valid
      // through the sort and the output loop.
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      // std::string orders through char_traits<char>, which compares bytes as unsigned values:
      // UTF-8 byte order.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        append_canonical_string(out, *members[i].first);
        out += ':';
        append_canonical(out, *members[i].second);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_canonical(out, element);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      append_canonical_string(out, value.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      append_canonical_double(out, value.template get<double>());
      return;
    // Binary data has no canonical JSON form and is written as null, like null and discarded.
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
  }
  out += "null";
}

}  // namespace

std::string encode_canonical_json(const nlohmann::json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

std::string encode_canonical_json(const nlohmann::ordered_json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

// nlohmann::json keeps members in a sorted map, so the library dump already yields sorted names.
// Invalid UTF-8 is replaced, as in dump_json.
std::string dump_json_pretty_sorted(const nlohmann::json& value) {
  return dump_lossy(value, 2) + "\n";
}

// Key order comes from the std::map inside nlohmann::json, whatever the source's insertion order.
nlohmann::json to_sorted_json(const nlohmann::ordered_json& value) {
  return convert<nlohmann::json>(value);
}

nlohmann::ordered_json to_ordered_json(const nlohmann::json& value) {
  return convert<nlohmann::ordered_json>(value);
}

// Copies runs of unescaped bytes in one append each. `run` marks where the current run began.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes 0x7F and above pass through unchanged, so multi-byte UTF-8 is never escaped and DEL
    // stays raw.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        constexpr char hex[] = "0123456789abcdef";
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0x0F];
      }
    }
  }
  // Flushes the run after the last escape, or the whole text when nothing needed escaping.
  out.append(text.substr(run));
  out += '"';
}

std::size_t json_string_size(std::string_view text) {
  std::size_t size = 2 + text.size();
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    const bool short_escape = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
    size += short_escape ? 1 : 5;
  }
  return size;
}

}  // namespace tessaryn
