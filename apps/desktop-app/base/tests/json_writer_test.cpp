/*
 * Checks the JSON writers against exact expected bytes. encode_canonical_json sorts object members
 * by the raw UTF-8 bytes of their keys at every depth, keeps array order, escapes only what JSON
 * requires and writes 64-bit integers in full decimal. dump_json keeps whatever member order the
 * container holds: insertion order for ordered_json, sorted order for json. The unchecked writers
 * turn ill-formed UTF-8 into U+FFFD, while dump_json_checked returns an error instead. The last
 * tests cover the pretty sorted form and converting between the two member orders without changing
 * any value.
 */
#include "base/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/json_reader.hpp"

namespace tessaryn {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Keys compare byte by byte. So the empty key comes first, 'Z' (0x5A) sorts before 'a' (0x61), "a"
// sorts before its extension "ab", and every multi-byte name follows all ASCII names. Lead byte EF
// sorts before F0, so U+FFFF lands ahead of U+1F600, where comparing UTF-16 code units would put
// U+1F600 first.
TEST(JsonWriter, CanonicalFormSortsKeysByUtf8Bytes) {
  ordered_json value = ordered_json::object();
  value["z"] = 1;
  value["\xC3\xA9"] = 2;          // U+00E9, bytes C3 A9: after every ASCII name
  value["\xF0\x9F\x98\x80"] = 3;  // U+1F600, bytes F0 9F 98 80
  value["\xEF\xBF\xBF"] = 4;      // U+FFFF, bytes EF BF BF: before U+1F600 in UTF-8 order
  value["Z"] = 5;
  value["a"] = 6;
  value["ab"] = 7;
  value[""] = 8;
  const std::string expected =
      "{\"\":8,\"Z\":5,\"a\":6,\"ab\":7,\"z\":1,\"\xC3\xA9\":2,\"\xEF\xBF\xBF\":4,"
      "\"\xF0\x9F\x98\x80\":3}";
  EXPECT_EQ(encode_canonical_json(value), expected);
  // Converting to a sorted json first must give the same bytes, so the canonical form does not
  // depend on which container holds the members.
  EXPECT_EQ(encode_canonical_json(to_sorted_json(value)), expected);
  EXPECT_EQ(canonical_json(value), expected);
}

TEST(JsonWriter, CanonicalFormSortsNestedObjectsAndKeepsArrayOrder) {
  ordered_json value = ordered_json::object();
  value["b"] = ordered_json::object({{"y", 1}, {"x", ordered_json::array({3, 1, 2})}});
  value["a"] = ordered_json::array({ordered_json::object({{"d", true}, {"c", nullptr}})});
  // Sorting reaches objects inside arrays and objects ("c" before "d", "x" before "y"), while the
  // array [3,1,2] keeps its order.
  EXPECT_EQ(encode_canonical_json(value), R"({"a":[{"c":null,"d":true}],"b":{"x":[3,1,2],"y":1}})");
}

TEST(JsonWriter, CanonicalFormEscapesOnlyWhatJsonNeeds) {
  json value = std::string("q\" b\\ s/ \b\f\n\r\t \x01\x1F \x7F \xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(encode_canonical_json(value),
            "\"q\\\" b\\\\ s/ \\b\\f\\n\\r\\t \\u0001\\u001f \x7F \xC3\xA9 \xF0\x9F\x98\x80\"");
}

TEST(JsonWriter, StringWriterSizeIsExactAndMatchesTheCompactForm) {
  const std::string texts[] = {"",
                               "plain text",
                               "\"",
                               "\\",
                               std::string("\b\f\n\r\t"),
                               std::string("\x00\x01\x1F", 3),
                               "\x7F \xC3\xA9 \xF0\x9F\x98\x80",
                               std::string("a\"b\\c\nd\x02e") + std::string(1000, 'z')};
  // Appending after a leading "[" shows that append_json_string adds to the buffer rather than
  // replacing it. The cases include an embedded NUL (the length-3 constructor) and a text over
  // 1000 bytes.
  for (const std::string& text : texts) {
    std::string out = "[";
    append_json_string(out, text);
    // json_string_size must predict the exact byte count, quotes included. For example, the empty
    // text writes "" (2 bytes), so out holds 3 bytes.
    EXPECT_EQ(out.size(), 1 + json_string_size(text)) << out;
    // The appended bytes must equal the compact dump of the same string, so both paths share one
    // escaping rule.
    EXPECT_EQ(out.substr(1), dump_json(json(text))) << out;
  }
}

TEST(JsonWriter, CanonicalFormWritesIntegersInDecimal) {
  json value = json::array({std::numeric_limits<std::uint64_t>::max(),
                            std::numeric_limits<std::int64_t>::min(), 0, 12, -3, 1.5});
  // The two 64-bit extremes are written exactly, with no detour through floating point, and 1.5
  // stays a fraction.
  EXPECT_EQ(encode_canonical_json(value),
            "[18446744073709551615,-9223372036854775808,0,12,-3,1.5]");
  // Integers read from text come back exactly as written.
  auto read = parse_json_strict(R"({"n":18446744073709551615,"m":-9223372036854775808})");
  ASSERT_TRUE(read);
  EXPECT_EQ(encode_canonical_json(*read), R"({"m":-9223372036854775808,"n":18446744073709551615})");
}

TEST(JsonWriter, CanonicalFormOfAPostureDocument) {
  ordered_json capabilities = ordered_json::object();
  capabilities["networkSteering"] = "EXPLICIT_PROXY";
  capabilities["requestInspection"] = true;
  capabilities["responseInspection"] = true;
  capabilities["domainDiscovery"] = true;
  capabilities["offlineEnforcement"] = true;
  capabilities["protectedPaste"] = true;
  capabilities["supportedClients"] = {"OpenAI-compatible clients", "Anthropic-compatible clients",
                                      "Managed MCP stdio clients"};
  ordered_json posture = ordered_json::object();
  posture["protectionHealthy"] = true;
  posture["policyVersion"] = std::uint64_t{12};
  posture["policySyncedAt"] = nullptr;
  posture["bypassDetected"] = false;
  posture["nativeAdapterStatus"] = "ACTIVE";
  posture["queuedEvents"] = std::uint64_t{0};
  posture["protectedPaste"] = "ACTIVE";
  ordered_json document = ordered_json::object();
  document["agentVersion"] = "0.4.1";
  document["capabilities"] = capabilities;
  document["coverageMode"] = "INSPECTED";
  document["osVersion"] = nullptr;
  document["posture"] = posture;
  // Sorting applies separately inside "capabilities" and "posture". The "supportedClients" array
  // keeps its order, and null members are written as null rather than dropped.
  EXPECT_EQ(
      encode_canonical_json(document),
      R"({"agentVersion":"0.4.1","capabilities":{"domainDiscovery":true,"networkSteering":"EXPLICIT_PROXY","offlineEnforcement":true,"protectedPaste":true,"requestInspection":true,"responseInspection":true,"supportedClients":["OpenAI-compatible clients","Anthropic-compatible clients","Managed MCP stdio clients"]},"coverageMode":"INSPECTED","osVersion":null,"posture":{"bypassDetected":false,"nativeAdapterStatus":"ACTIVE","policySyncedAt":null,"policyVersion":12,"protectedPaste":"ACTIVE","protectionHealthy":true,"queuedEvents":0}})");
}

TEST(JsonWriter, CompactFormKeepsInsertionOrder) {
  ordered_json value = ordered_json::object();
  value["phase"] = "AWAITING_BROWSER";
  value["message"] = "Open the browser \xE2\x80\x94 then return.";
  EXPECT_EQ(dump_json(value),
            "{\"phase\":\"AWAITING_BROWSER\",\"message\":\"Open the browser \xE2\x80\x94 then "
            "return.\"}");
  // json::parse into plain json stores members sorted, so the compact dump shows "a" before "b"
  // even though the text had them reversed.
  EXPECT_EQ(dump_json(json::parse(R"({"b":1,"a":[]})")), R"({"a":[],"b":1})");
}

TEST(JsonWriter, InvalidUtf8IsReplacedOrRefused) {
  ordered_json value = ordered_json::object();
  value["path"] = std::string("C:\\a\xFF\xC3z");
  // The lone FF and the truncated C3 each become one U+FFFD (EF BF BD), and the backslash is
  // doubled.
  EXPECT_EQ(dump_json(value), "{\"path\":\"C:\\\\a\xEF\xBF\xBD\xEF\xBF\xBDz\"}");
  EXPECT_EQ(encode_canonical_json(value), "{\"path\":\"C:\\\\a\xEF\xBF\xBD\xEF\xBF\xBDz\"}");
  // The checked writer refuses the same value instead of repairing it.
  auto checked = dump_json_checked(value);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "The JSON value holds text that is not valid UTF-8.");
  // This three-byte sequence is also rejected by the checked writer.
  EXPECT_FALSE(dump_json_checked(json(std::string("\xED\xA0\x80"))));
  EXPECT_EQ(dump_json_checked(json("ok")).value(), "\"ok\"");
}

TEST(JsonWriter, PrettySortedForm) {
  auto value = parse_json_strict(R"({"mcpServers":{"b":{"args":[],"env":{}},"a":{"command":"x"}},"\u00e9":1.5})");
  ASSERT_TRUE(value);
  EXPECT_EQ(dump_json_pretty_sorted(*value),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"a\": {\n"
            "      \"command\": \"x\"\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"args\": [],\n"
            "      \"env\": {}\n"
            "    }\n"
            "  },\n"
            "  \"\xC3\xA9\": 1.5\n"
            "}\n");
}

TEST(JsonWriter, ConvertsBetweenMemberOrders) {
  auto sorted = parse_json_strict(R"({"b":[{"d":1,"c":-2}],"a":"x","e":1.25})");
  ASSERT_TRUE(sorted);
  // The strictly parsed value is sorted, so the ordered copy lists a, b, e and c before d.
  ordered_json ordered = to_ordered_json(*sorted);
  EXPECT_EQ(dump_json(ordered), R"({"a":"x","b":[{"c":-2,"d":1}],"e":1.25})");
  // Converting back must compare equal, and -2 must stay an integer rather than becoming a
  // floating-point number.
  EXPECT_EQ(to_sorted_json(ordered), *sorted);
  EXPECT_TRUE(ordered["b"][0]["c"].is_number_integer());
}

}  // namespace
}  // namespace tessaryn
