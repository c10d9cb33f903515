#include "base/json_writer.hpp"

#include <exception>
#include <utility>

namespace tessaryn {
namespace {

constexpr char kInvalidText[] = "The JSON value holds text that is not valid UTF-8.";

template <class Json>
std::string dump_lossy(const Json& value, int indent) {
  return value.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

template <class Json>
Result<std::string> dump_strict(const Json& value) {
  try {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    return fail(kInvalidText);
  }
}

template <class To, class From>
To convert(const From& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      To out = To::object();
      auto& members = out.template get_ref<typename To::object_t&>();
      for (auto it = value.begin(); it != value.end(); ++it) {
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
  return To(nullptr);
}

}  // namespace

std::string dump_json(const nlohmann::json& value) { return dump_lossy(value, -1); }
std::string dump_json(const nlohmann::ordered_json& value) { return dump_lossy(value, -1); }

Result<std::string> dump_json_checked(const nlohmann::json& value) { return dump_strict(value); }
Result<std::string> dump_json_checked(const nlohmann::ordered_json& value) {
  return dump_strict(value);
}

// nlohmann::json keeps members in a std::map<std::string, ...>; std::string compares through
// char_traits<char>, which orders bytes as unsigned values, so its order is already UTF-8
// byte order.
std::string encode_canonical_json(const nlohmann::json& value) { return dump_lossy(value, -1); }
std::string encode_canonical_json(const nlohmann::ordered_json& value) {
  return dump_lossy(to_sorted_json(value), -1);
}

std::string dump_json_pretty_sorted(const nlohmann::json& value) {
  return dump_lossy(value, 2) + "\n";
}

nlohmann::json to_sorted_json(const nlohmann::ordered_json& value) {
  return convert<nlohmann::json>(value);
}

nlohmann::ordered_json to_ordered_json(const nlohmann::json& value) {
  return convert<nlohmann::ordered_json>(value);
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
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
  out.append(text.substr(run));
  out += '"';
}

}  // namespace tessaryn
