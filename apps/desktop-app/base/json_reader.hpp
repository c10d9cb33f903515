#pragma once
// The one way untrusted JSON text enters the program. Stricter than nlohmann's own parser:
// no byte-order mark, no member given twice, a nesting bound, valid UTF-8 only, and nothing
// but white space after the value. Integers keep how they were written: a value written with
// a fraction or an exponent (1.0, 1e2) stays a float, and so does -0, so that integer fields
// can refuse them.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessaryn {

enum class DuplicateMembers {
  refuse,     // a member given twice makes the text invalid
  keep_last,  // for other programs' files that only promise plain JSON
  // The member keeps no value: it reads as a discarded value (is_discarded()), so that a reader
  // that refuses repeats of only the members it knows can tell (JsonRecord refuses a declared one).
  mark,
};

struct JsonLimits {
  // Arrays and objects nested deeper than this are refused; a scalar has depth 0.
  std::size_t max_depth = 128;
  DuplicateMembers duplicates = DuplicateMembers::refuse;
};

// What every JSON text must be before it is parsed: no byte-order mark, valid UTF-8, not blank,
// no NUL byte. A reader with its own SAX handler checks this first, then parses with nlohmann's
// strict SAX parser.
Status check_json_text(std::string_view text);

// Parses exactly one JSON value. Never throws for bad input; the error is one sentence.
// Object members come out in ascending byte order of their names (nlohmann::json's map).
Result<nlohmann::json> parse_json_strict(std::string_view text, const JsonLimits& limits = {});

// A name or path taken from a JSON text, as it appears in an error sentence: in double quotes,
// control characters and quotes escaped, and cut short (with "...") when very long, so that
// outside input cannot forge lines or flood a log through a sentence.
std::string quote_for_sentence(std::string_view text);

// Overwrites every string value of a parsed document with zeros and empties it (member
// names are left), for documents that held secrets.
void wipe_json_strings(nlohmann::json& value);

}  // namespace tessaryn
