#include "base/json_reader.hpp"

#include <sodium.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/secret.hpp"

namespace tessaryn {
namespace {

using nlohmann::json;

bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // overlong
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // overlong
      if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

// The lexer's buffer grows as it reads a string; a text may hold secrets or copied content, so
// every buffer it outgrows, and the last one, is wiped before it is freed. Only the lexing uses
// this type; the document is an ordinary nlohmann::json.
using LexedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using LexedJson = nlohmann::basic_json<std::map, std::vector, LexedString>;

// Builds the document from nlohmann's SAX events, refusing what its own DOM parser lets
// through. Containers are filled in place; a pointer to an open container stays valid
// because its parent is not touched until the container closes.
class StrictDomBuilder {
 public:
  explicit StrictDomBuilder(const JsonLimits& limits) : limits_(limits) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(json::number_integer_t value) {
    // Only a literal written with a minus sign arrives here (non-negative ones come as
    // unsigned), so 0 can only be "-0": keep it a float like JSON's other negative zero.
    if (value == 0) return put(json(-0.0));
    return put(json(value));
  }
  bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
  template <class Text>
  bool number_float(json::number_float_t value, const Text& /*text*/) {
    return put(json(value));
  }
  // Copied at its final size: the document holds the one copy its owner may wipe.
  bool string(LexedString& value) { return put(json(std::string(value.data(), value.size()))); }
  bool binary(LexedJson::binary_t& /*value*/) { return fail("The JSON text holds binary data."); }

  bool start_object(std::size_t /*elements*/) { return open(json::value_t::object); }
  bool start_array(std::size_t /*elements*/) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(LexedString& lexed) {
    const std::string name(lexed.data(), lexed.size());
    auto& members = stack_.back()->get_ref<json::object_t&>();
    auto [it, inserted] = members.try_emplace(name);
    if (!inserted) {
      if (limits_.duplicates == DuplicateMembers::refuse) {
        return fail("The JSON text gives the member " + quote_for_sentence(name) +
                    " twice in one object.");
      }
      if (limits_.duplicates == DuplicateMembers::mark) {
        // The repeated value is still parsed (it may hold errors), but into a slot of its own
        // that outlives the parse and is never part of the document.
        it->second = json(json::value_t::discarded);
        pending_ = &repeated_.emplace_back();
        return true;
      }
      it->second = nullptr;
    }
    pending_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*error*/) {
    if (complete_) {
      error_ = "The JSON text continues after its value.";
    } else {
      error_ = "The JSON text is not valid JSON at byte " + std::to_string(position) + ".";
    }
    return false;
  }

  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string sentence) {
    error_ = std::move(sentence);
    return false;
  }

  json* slot() {
    json* top = stack_.back();
    if (top->is_array()) {
      auto& elements = top->get_ref<json::array_t&>();
      elements.emplace_back();
      return &elements.back();
    }
    return std::exchange(pending_, nullptr);
  }

  bool put(json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      complete_ = true;
      return true;
    }
    *slot() = std::move(value);
    return true;
  }

  bool open(json::value_t type) {
    if (stack_.size() >= limits_.max_depth) {
      return fail("The JSON text is nested deeper than " + std::to_string(limits_.max_depth) +
                  " levels.");
    }
    json* target = stack_.empty() ? &root_ : slot();
    *target = json(type);
    stack_.push_back(target);
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  const JsonLimits& limits_;
  json root_;
  std::deque<json> repeated_;  // a deque: the values being built in it keep their addresses
  std::vector<json*> stack_;
  json* pending_ = nullptr;
  bool complete_ = false;
  std::string error_;
};

void wipe_string(std::string& text) {
  sodium_memzero(text.data(), text.capacity());
  text.clear();
}

}  // namespace

std::string quote_for_sentence(std::string_view text) {
  constexpr std::size_t kLongest = 120;
  bool cut = false;
  if (text.size() > kLongest) {
    std::size_t end = kLongest;
    // Back off to the start of a UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
    cut = true;
  }
  std::string quoted = json(std::string(text))
                           .dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
  if (cut) quoted.insert(quoted.size() - 1, "...");
  return quoted;
}

Status check_json_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail("The JSON text begins with a byte-order mark.");
  }
  if (!is_valid_utf8(text)) return fail("The JSON text is not valid UTF-8.");
  bool blank = true;
  for (char c : text) {
    if (!is_json_white_space(c)) {
      blank = false;
      break;
    }
  }
  if (blank) return fail("The JSON text is empty.");
  // nlohmann's lexer takes a NUL byte for the end of the input, which would let anything
  // after it through; raw NUL is never valid JSON (inside a string it must be escaped).
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("The JSON text is not valid JSON at byte " + std::to_string(nul + 1) + ".");
  }
  return {};
}

Result<nlohmann::json> parse_json_strict(std::string_view text, const JsonLimits& limits) {
  if (auto checked = check_json_text(text); !checked) return fail(std::move(checked.error()));
  StrictDomBuilder builder(limits);
  try {
    if (!LexedJson::sax_parse(text.begin(), text.end(), &builder, LexedJson::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false)) {
      return fail(builder.error().empty() ? "The JSON text could not be read." : builder.error());
    }
  } catch (const std::exception&) {
    return fail("The JSON text could not be read.");
  }
  return builder.take();
}

void wipe_json_strings(nlohmann::json& value) {
  // Iterative, so that a deep document cannot exhaust the stack.
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json* current = pending.back();
    pending.pop_back();
    if (current->is_string()) {
      wipe_string(current->get_ref<std::string&>());
    } else if (current->is_structured()) {
      for (auto& child : *current) pending.push_back(&child);
    }
  }
}

}  // namespace tessaryn
