/*
 * Checks parse_json_strict, which turns one JSON text into an nlohmann::json value or into an
 * error sentence that always ends in a full stop, and wipe_json_strings. The cases cover white
 * space and scalars at the top, and the texts refused outright: duplicate members, a byte-order
 * mark, text after the value, bad UTF-8 and syntax beyond strict JSON. They also cover the
 * one-based byte position in syntax errors, the nesting bound and its option, the two other modes
 * for duplicate members, how each number keeps the type its spelling implies, escapes, and wiping
 * string values. Options go in as a designated-initialiser struct with max_depth and duplicates.
 */
#include "base/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tessaryn {
namespace {

using nlohmann::json;

// Each bracket pair is one level, so depth 3 gives "[[[]]]" and depth 0 gives an empty text.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Depth 2 gives {"a":{"a":1}}. The innermost value is a scalar, so only the objects count as
// levels.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(JsonReader, ReadsAValueWithSurroundingWhiteSpace) {
  // All four JSON white-space characters appear before and after the value, and none of them may
  // count as trailing text.
  auto value = parse_json_strict(" \t\r\n{\"b\":[1,true,null,\"x\"],\"a\":{\"c\":-2}} \r\n\t ");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ((*value)["b"], json::parse(R"([1,true,null,"x"])"));
  EXPECT_EQ((*value)["a"]["c"], -2);
  // Members come out in byte order of their names.
  EXPECT_EQ(value->begin().key(), "a");
}

TEST(JsonReader, ReadsScalarsAtTheTop) {
  EXPECT_EQ(parse_json_strict("null").value(), json(nullptr));
  EXPECT_EQ(parse_json_strict("\"\xC3\xA9\"").value(), json("\xC3\xA9"));
  // The escaped surrogate pair must join into one code point, which is written out as four UTF-8
  // bytes rather than as two three-byte halves.
  EXPECT_EQ(parse_json_strict("\"\\ud83d\\ude00\"").value(), json("\xF0\x9F\x98\x80"));
  EXPECT_EQ(parse_json_strict("false").value(), json(false));
}

struct Refused {
  const char* name;
  std::string text;
  std::string sentence;  // empty: only that it fails
};

// Each text must fail. Where a sentence is given it must match exactly, and every error must be
// non-empty and end with a full stop. The texts holding NUL bytes use the length-taking string
// constructor, so the NUL is not taken as the end.
TEST(JsonReader, RefusesWhatIsNotOneStrictValue) {
  const Refused cases[] = {
      {"duplicate member", R"({"a":1,"a":2})",
       "The JSON text gives the member \"a\" twice in one object."},
      {"duplicate nested member", R"({"x":[{"k":null,"j":0,"k":null}]})",
       "The JSON text gives the member \"k\" twice in one object."},
      {"duplicate with other value type", R"({"a":{},"a":[]})", ""},
      {"duplicate spelled with an escape", R"({"a":1,"\u0061":2})",
       "The JSON text gives the member \"a\" twice in one object."},
      {"duplicate with a control character", "{\"x\\n\":1,\"x\\u000a\":2}",
       "The JSON text gives the member \"x\\n\" twice in one object."},
      {"byte-order mark", "\xEF\xBB\xBF{}", "The JSON text begins with a byte-order mark."},
      {"trailing value", "{} {}", "The JSON text continues after its value."},
      {"trailing text after scalar", "1 x", "The JSON text continues after its value."},
      {"trailing comma text", "[1],", "The JSON text continues after its value."},
      {"NUL after the value", std::string("{} \0 x", 6), "The JSON text is not valid JSON at byte 4."},
      {"raw NUL in a string", std::string("\"a\0\"", 4), ""},
      {"empty", "", "The JSON text is empty."},
      {"only white space", " \n\t\r", "The JSON text is empty."},
      {"invalid UTF-8 in a string", "\"\xC3\x28\"", "The JSON text is not valid UTF-8."},
      {"overlong UTF-8", "\"\xC0\xAF\"", "The JSON text is not valid UTF-8."},
      {"UTF-8 encoded surrogate", "\"\xED\xA0\x80\"", "The JSON text is not valid UTF-8."},
      {"truncated UTF-8", "\"\xE2\x82\"", "The JSON text is not valid UTF-8."},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", "The JSON text is not valid UTF-8."},
      {"invalid byte outside a string", "[1]\xFF", "The JSON text is not valid UTF-8."},
      {"lone high surrogate escape", R"("\ud800")", ""},
      {"lone low surrogate escape", R"("\udc00")", ""},
      {"raw control character in a string", "\"a\tb\"", ""},
      {"comment", "{} // note", ""},
      {"leading comment", "/* c */ {}", ""},
      {"trailing comma in array", "[1,]", ""},
      {"trailing comma in object", R"({"a":1,})", ""},
      {"single quotes", "['a']", ""},
      {"number too large for a double", "1e400", ""},
      {"NaN", "NaN", ""},
      {"leading zero", "01", ""},
      {"plus sign", "+1", ""},
      {"unterminated", "{\"a\":", ""},
      {"unquoted member name", "{a:1}", ""},
  };
  // An empty sentence in a case only skips the exact match. The shape checks at the end still
  // apply.
  for (const auto& c : cases) {
    auto value = parse_json_strict(c.text);
    // ASSERT stops at the first text that parses, so error() is never read from a value that holds
    // no error.
    ASSERT_FALSE(value) << c.name;
    if (!c.sentence.empty()) {
      EXPECT_EQ(value.error(), c.sentence) << c.name;
    }
    EXPECT_FALSE(value.error().empty()) << c.name;
    EXPECT_EQ(value.error().back(), '.') << c.name;
  }
}

// The x is the sixth byte counting from one, so positions are one-based. The refused "{} \0 x"
// agrees with this: its NUL is byte 4.
TEST(JsonReader, SyntaxErrorsNameTheirBytePosition) {
  auto value = parse_json_strict("[1,2,x]");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "The JSON text is not valid JSON at byte 6.");
}

// The default bound is 128 levels inclusive. nested_objects(128) reaches 128 object levels around
// the scalar 1.
TEST(JsonReader, NestsUpTo128Levels) {
  EXPECT_TRUE(parse_json_strict(nested_arrays(128)));
  EXPECT_TRUE(parse_json_strict(nested_objects(128)));
  auto arrays = parse_json_strict(nested_arrays(129));
  ASSERT_FALSE(arrays);
  EXPECT_EQ(arrays.error(), "The JSON text is nested deeper than 128 levels.");
  EXPECT_FALSE(parse_json_strict(nested_objects(129)));
  // Mixed containers count alike; the bound is checked before the text ends.
  EXPECT_FALSE(parse_json_strict("[{\"a\":" + nested_arrays(127) + "}]"));
  // Counting one array, one object and 126 arrays gives 128 levels, which is accepted. With 127
  // inner arrays it is 129 and refused.
  EXPECT_TRUE(parse_json_strict("[{\"a\":" + nested_arrays(126) + "}]"));
  EXPECT_FALSE(parse_json_strict(std::string(1'000'000, '[')));
}

TEST(JsonReader, TheDepthBoundCanBeSet) {
  // With max_depth 2, "[[1]]" fits and "[[[1]]]" does not. With 0, a scalar at the top still reads
  // because it opens no container, while "[]" is one level too many.
  EXPECT_TRUE(parse_json_strict("[[1]]", {.max_depth = 2}));
  EXPECT_FALSE(parse_json_strict("[[[1]]]", {.max_depth = 2}));
  EXPECT_TRUE(parse_json_strict("7", {.max_depth = 0}));
  EXPECT_FALSE(parse_json_strict("[]", {.max_depth = 0}));
}

// The later "a" replaces the earlier value whole, even though the two differ in type. "b" keeps
// its place.
TEST(JsonReader, KeepsTheLastOfDuplicateMembersWhenAskedTo) {
  auto value = parse_json_strict(R"({"a":{"x":1},"b":2,"a":[3]})",
                                 {.duplicates = DuplicateMembers::keep_last});
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, json::parse(R"({"a":[3],"b":2})"));
}

TEST(JsonReader, MarksDuplicateMembersWhenAskedTo) {
  // The repeated member reads as discarded; its later values are still parsed (and checked) but
  // kept nowhere, even when they hold repeats of their own.
  auto value = parse_json_strict(R"({"a":{"x":1},"b":2,"a":[3],"a":{"y":{"z":1,"z":2},"y":0},"c":{"a":1}})",
                                 {.duplicates = DuplicateMembers::mark});
  ASSERT_TRUE(value) << value.error();
  // The member stays in the object as a discarded value, not as either of its written values.
  EXPECT_TRUE(value->at("a").is_discarded());
  EXPECT_EQ(value->at("b"), 2);
  EXPECT_EQ(value->at("c"), json::parse(R"({"a":1})"));
  // The repeat's own syntax error still fails the whole parse.
  EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":[1,]})", {.duplicates = DuplicateMembers::mark}));
  // Two hundred levels inside the ignored repeat still exceed the default bound of 128, so nesting
  // is counted in discarded values too.
  EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":)" + std::string(200, '[') + std::string(200, ']') + "}",
                                 {.duplicates = DuplicateMembers::mark}));
}

// The value type comes from the spelling: no sign and no fraction gives unsigned, a minus sign
// gives signed, and a fraction, an exponent or an out-of-range integer gives a float.
TEST(JsonReader, KeepsHowEachNumberWasWritten) {
  struct Number {
    const char* text;
    json::value_t type;
  };
  const Number numbers[] = {
      {"0", json::value_t::number_unsigned},
      {"255", json::value_t::number_unsigned},
      {"18446744073709551615", json::value_t::number_unsigned},
      {"-1", json::value_t::number_integer},
      {"-9223372036854775808", json::value_t::number_integer},
      // Out of the 64-bit ranges: a float, which no integer field accepts.
      {"18446744073709551616", json::value_t::number_float},
      {"-9223372036854775809", json::value_t::number_float},
      // Integral values written with a fraction or an exponent stay floats.
      {"1.0", json::value_t::number_float},
      {"1e2", json::value_t::number_float},
      {"1E+2", json::value_t::number_float},
      {"-0", json::value_t::number_float},
      {"-0.0", json::value_t::number_float},
  };
  for (const auto& n : numbers) {
    auto value = parse_json_strict(n.text);
    ASSERT_TRUE(value) << n.text << ": " << value.error();
    EXPECT_EQ(value->type(), n.type) << n.text;
  }
  // Both extreme values read back exactly, without passing through a double.
  EXPECT_EQ(parse_json_strict("18446744073709551615")->get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_json_strict("-9223372036854775808")->get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::min());
  // "-0" is stored as a float (see the table), so its sign bit survives. It compares equal to 0.0
  // but signbit is still set.
  const double negative_zero = parse_json_strict("[-0]")->at(0).get<double>();
  EXPECT_EQ(negative_zero, 0.0);
  EXPECT_TRUE(std::signbit(negative_zero));
}

TEST(JsonReader, ReadsEscapesAndEmbeddedNul) {
  auto value = parse_json_strict(R"(["\u0000","\/","\"\\\b\f\n\r\t"])");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ((*value)[0].get<std::string>(), std::string("\0", 1));
  EXPECT_EQ((*value)[1], "/");
  EXPECT_EQ((*value)[2], "\"\\\b\f\n\r\t");
}

// Every string value is emptied, at any depth inside arrays and objects. Member names, numbers and
// the structure stay as they are.
TEST(JsonReader, WipesStringValues) {
  auto value = parse_json_strict(R"({"name":"secret","list":["a",{"k":"deep"}],"n":1})");
  ASSERT_TRUE(value);
  wipe_json_strings(*value);
  EXPECT_EQ(*value, json::parse(R"({"name":"","list":["",{"k":""}],"n":1})"));
}

}  // namespace
}  // namespace tessaryn
