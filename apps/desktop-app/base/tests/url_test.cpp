/*
 * Checks the URL parser, its form-urlencoded helpers and the percent-encoding sets against
 * recorded expectations. Two JSON fixtures read from the source tree drive the golden tests. Each
 * URL row gives an input, an optional base and either a failure flag or the expected text of every
 * observed field. Each form row gives pairs and their encoded text. The remaining tests pin
 * details by hand: absent versus empty components, host kinds and default ports, the error
 * sentence for each kind of bad URL, repair of ill-formed UTF-8, resolution against a base, origin
 * comparison and the decoding of malformed escapes.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support/test_support.hpp"

namespace tessaryn {
namespace {

// Reads the named fixture whole, in binary mode, and parses it as JSON. A file that will not open
// records a failure naming its path; the text read is then empty, nlohmann's parse throws on it,
// and the test ends there.
nlohmann::json load_fixture(std::string_view name) {
  const auto path =
      tessaryn::testing::source_path(std::string("apps/desktop-app/base/tests/fixtures/url/") + std::string(name));
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file.is_open()) << path;
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(text.str());
}

// What Node's URL object shows of a parsed URL, field by field.
std::vector<std::pair<std::string, std::string>> observed_fields(const Url& url) {
  // Each name here is also the key of the expected value in a fixture row. "host" is the host with
  // its port and "port" is the port as text, so an absent port compares as an empty string.
  return {
      {"href", url.href()},          {"origin", url.origin()},     {"protocol", url.protocol()},
      {"username", url.username()},  {"password", url.password()}, {"host", url.host_with_port()},
      {"hostname", url.hostname()},  {"port", url.port_text()},    {"pathname", url.path()},
      {"search", url.search()},      {"hash", url.hash()},
  };
}

// A null base means the input is parsed alone. Otherwise the base is parsed first; if it fails,
// its error becomes the row's result, so a row with an unparsable base can only pass as a failure
// case.
Result<Url> parse_case(const nlohmann::json& row) {
  const std::string input = row.at("input").get<std::string>();
  if (row.at("base").is_null()) return Url::parse(input);
  const auto base = Url::parse(row.at("base").get<std::string>());
  if (!base) return base;
  return Url::parse(input, *base);
}

// Both input and base are dumped as JSON, so quotes and control bytes stay visible in the trace.
std::string describe(const nlohmann::json& row) {
  std::string text = "input " + nlohmann::json(row.at("input")).dump();
  if (!row.at("base").is_null()) text += " base " + row.at("base").dump();
  return text;
}

TEST(UrlGolden, MatchesNodeOnEveryCase) {
  const nlohmann::json fixture = load_fixture("url_cases.json");
  const auto& cases = fixture.at("cases");
  // Fewer than 150 rows points to a truncated or wrong fixture, and the test stops before
  // comparing anything.
  ASSERT_GE(cases.size(), 150u);
  std::size_t compared = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(describe(row));
    const auto url = parse_case(row);
    // A failure row that parses anyway is reported with its href and skipped; one that fails must
    // still carry a non-empty error sentence.
    if (row.at("failure").get<bool>()) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << (url ? url->href() : "");
      if (url.has_value()) continue;
      EXPECT_FALSE(url.error().empty());
    } else {
      // A success row that fails to parse is reported with its error and skipped, so fields are
      // compared only on parsed URLs.
      EXPECT_TRUE(url.has_value()) << url.error();
      if (!url.has_value()) continue;
      for (const auto& [name, value] : observed_fields(*url)) {
        EXPECT_EQ(value, row.at(name).get<std::string>()) << name;
      }
    }
    // Only rows that reach this point are counted, so rows skipped above also pull the count below
    // 150 and fail the final check.
    ++compared;
  }
  EXPECT_GE(compared, 150u);
}

// Serializing and parsing again gives the same URL, for every URL the table accepts.
TEST(UrlGolden, SerializationParsesBackToItself) {
  const nlohmann::json fixture = load_fixture("url_cases.json");
  for (const auto& row : fixture.at("cases")) {
    // Failure rows are skipped. Each accepted URL's href is parsed again with no base, so it must
    // be absolute, and its href and origin must come back unchanged.
    if (row.at("failure").get<bool>()) continue;
    SCOPED_TRACE(describe(row));
    const auto url = parse_case(row);
    ASSERT_TRUE(url.has_value());
    const auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->href(), url->href());
    EXPECT_EQ(again->origin(), url->origin());
  }
}

TEST(FormGolden, ParsesLikeUrlSearchParams) {
  const nlohmann::json fixture = load_fixture("form_cases.json");
  // Each output is an array of two-element arrays, read as name and value in order; the parsed
  // fields must match in both content and order.
  for (const auto& row : fixture.at("parse")) {
    const std::string input = row.at("input").get<std::string>();
    SCOPED_TRACE(input);
    std::vector<FormField> expected;
    for (const auto& pair : row.at("output")) {
      expected.push_back({pair.at(0).get<std::string>(), pair.at(1).get<std::string>()});
    }
    EXPECT_EQ(parse_form_urlencoded(input), expected);
  }
}

TEST(FormGolden, SerializesLikeUrlSearchParams) {
  const nlohmann::json fixture = load_fixture("form_cases.json");
  // The encoded text must match the fixture exactly and also parse back to the same pairs, which
  // checks the escaping in both directions.
  for (const auto& row : fixture.at("serialize")) {
    std::vector<FormField> fields;
    for (const auto& pair : row.at("input")) {
      fields.push_back({pair.at(0).get<std::string>(), pair.at(1).get<std::string>()});
    }
    SCOPED_TRACE(row.at("input").dump());
    const std::string text = serialize_form_urlencoded(fields);
    EXPECT_EQ(text, row.at("output").get<std::string>());
    EXPECT_EQ(parse_form_urlencoded(text), fields);  // and it reads back
  }
}

TEST(UrlComponents, TellAbsentFromEmpty) {
  // This URL has an opaque host, an empty path and no port, query, fragment or credentials. The
  // next URL adds "@", "/", "?" and "#" to show each of those becoming present but empty.
  const auto bare = Url::parse("tessaryn://device-authorization");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->scheme(), "tessaryn");
  EXPECT_EQ(bare->host(), "device-authorization");
  EXPECT_EQ(bare->host_kind(), HostKind::opaque);
  EXPECT_EQ(bare->path(), "");
  EXPECT_FALSE(bare->has_opaque_path());
  EXPECT_FALSE(bare->port().has_value());
  // Empty because this scheme has no default port, unlike https with 443 below.
  EXPECT_FALSE(bare->port_or_default().has_value());
  EXPECT_FALSE(bare->query().has_value());
  EXPECT_FALSE(bare->fragment().has_value());
  EXPECT_FALSE(bare->has_credentials());

  const auto markers = Url::parse("tessaryn://@device-authorization/?#");
  ASSERT_TRUE(markers);
  EXPECT_EQ(markers->path(), "/");
  EXPECT_EQ(markers->query(), "");
  EXPECT_EQ(markers->fragment(), "");
  EXPECT_EQ(markers->search(), "");
  EXPECT_EQ(markers->hash(), "");
  EXPECT_EQ(markers->username(), "");
  // The empty userinfo before "@" is dropped from href, while the empty query and fragment markers
  // stay.
  EXPECT_EQ(markers->href(), "tessaryn://device-authorization/?#");
  // serialize(true) leaves the fragment out, so only "#" goes; the "?" of the empty query stays.
  EXPECT_EQ(markers->serialize(true), "tessaryn://device-authorization/?");

  // Without "//" after the scheme there is no host, and everything after the colon is kept as an
  // opaque path.
  const auto hostless = Url::parse("mailto:a@b");
  ASSERT_TRUE(hostless);
  EXPECT_FALSE(hostless->host().has_value());
  EXPECT_EQ(hostless->host_kind(), HostKind::none);
  EXPECT_TRUE(hostless->has_opaque_path());
  EXPECT_EQ(hostless->path(), "a@b");

  // Three slashes give an empty authority: the host is present but empty, a different kind from
  // none.
  const auto empty_host = Url::parse("sc:///x");
  ASSERT_TRUE(empty_host);
  EXPECT_EQ(empty_host->host(), "");
  EXPECT_EQ(empty_host->host_kind(), HostKind::empty);
}

TEST(UrlComponents, PortsAndHostKinds) {
  struct Case {
    const char* input;
    HostKind kind;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> port_or_default;
  };
  // An explicit port equal to the scheme's default is dropped: https at 443 and the IPv6 row at
  // 80. One that differs is kept: wss at 80, or any port on "sc". Defaults exist only for the
  // special schemes shown (443, 80, 21), none for file, and "0x7f.1" is read as an IPv4 address.
  const std::vector<Case> cases = {
      {"https://app.tessaryn.com", HostKind::domain, std::nullopt, 443},
      {"https://app.tessaryn.com:443", HostKind::domain, std::nullopt, 443},
      {"http://127.0.0.1:53412/x", HostKind::ipv4, 53412, 53412},
      {"http://0x7f.1/", HostKind::ipv4, std::nullopt, 80},
      {"http://[::1]:80/", HostKind::ipv6, std::nullopt, 80},
      {"wss://h:80", HostKind::domain, 80, 80},
      {"ftp://h", HostKind::domain, std::nullopt, 21},
      {"sc://h:80", HostKind::opaque, 80, 80},
      {"file:///x", HostKind::empty, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host_kind(), c.kind);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->port_or_default(), c.port_or_default);
  }
}

TEST(UrlErrors, NameWhatIsWrong) {
  struct Case {
    const char* input;
    const char* sentence;
  };
  // "65536" is one past the largest 16-bit port, "8o" contains a letter, "1.2.3.4.5" has five
  // parts and "[1::2::3]" uses "::" twice. A punycode label ending in "-" and a host with
  // non-ASCII bytes between its letters both give the generic invalid-host sentence.
  const std::vector<Case> cases = {
      {"", "The URL has no scheme and no base to resolve it against."},
      {"/device-authorization", "The URL has no scheme and no base to resolve it against."},
      {"http://", "The URL's host is missing."},
      {"http://user@/x", "The URL's host is missing."},
      {"http://h:65536/", "The URL's port is invalid."},
      {"http://h:8o/", "The URL's port is invalid."},
      {"http://a b/", "The URL's host is invalid."},
      {"http://1.2.3.4.5/", "The URL's IPv4 address is invalid."},
      {"http://[1::2::3]/", "The URL's IPv6 address is invalid."},
      {"https://xn--abc-.example/", "The URL's host is invalid."},
      {"https://a\xE2\x80\x8D" "b.example/", "The URL's host is invalid."},
  };
  for (const Case& c : cases) {
    const auto url = Url::parse(c.input);
    ASSERT_FALSE(url.has_value()) << c.input;
    EXPECT_EQ(url.error(), c.sentence) << c.input;
  }
}

TEST(UrlParse, RepairsIllFormedUtf8AsTheStandardSeesScalarValues) {
  // For the non-special scheme "sc", each ill-formed subpart becomes the percent-encoded
  // replacement character. "\xED\xA0\x80" gives three: "\xA0" is above the upper bound that
  // decode_utf8_at sets for an "\xED" lead, so "\xED" stands alone, and the two bytes after it are
  // each invalid leads. An http host with such bytes is refused instead.
  const auto url = Url::parse("sc://h\xFF/p\xC3?q\xED\xA0\x80#f\x80");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "sc://h%EF%BF%BD/p%EF%BF%BD?q%EF%BF%BD%EF%BF%BD%EF%BF%BD#f%EF%BF%BD");
  EXPECT_FALSE(Url::parse("http://h\xFF/").has_value());
}

TEST(UrlParse, ResolvesAgainstABase) {
  const auto base = Url::parse("https://app.tessaryn.com/");
  ASSERT_TRUE(base);
  // A relative path is joined onto the base's directory. The scheme-relative reference below
  // replaces the host, so its result is no longer same-origin with the base.
  const auto api = base->resolve("api/endpoint-devices/enroll");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->href(), "https://app.tessaryn.com/api/endpoint-devices/enroll");
  EXPECT_TRUE(same_origin(*api, *base));

  const auto escaped = base->resolve("//evil.example/x");
  ASSERT_TRUE(escaped);
  EXPECT_FALSE(same_origin(*escaped, *base));

  // href keeps the query as written, "+" and "%41" included; only form decoding turns "+" into a
  // space and "%41" into "A".
  const auto callback = Url::parse("/device-authorization?code=a+b&state=%41",
                                   *Url::parse("http://127.0.0.1:53412/device-authorization"));
  ASSERT_TRUE(callback);
  EXPECT_EQ(callback->href(), "http://127.0.0.1:53412/device-authorization?code=a+b&state=%41");
  const auto fields = parse_form_urlencoded(callback->query().value());
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0], (FormField{"code", "a b"}));
  EXPECT_EQ(fields[1], (FormField{"state", "A"}));
}

TEST(SameOrigin, ComparesTupleOriginsOnly) {
  const auto a = Url::parse("https://app.tessaryn.com/x");
  const auto b = Url::parse("HTTPS://APP.tessaryn.com:443/y?z");
  const auto c = Url::parse("https://app.tessaryn.com:8443/x");
  const auto d = Url::parse("http://app.tessaryn.com/x");
  const auto e = Url::parse("tessaryn://device-authorization");
  ASSERT_TRUE(a && b && c && d && e);
  // Origins compare scheme, host and port after normalization: letter case in the scheme and host,
  // an explicit default port, the path and the query make no difference, while another port or
  // scheme does.
  EXPECT_TRUE(same_origin(*a, *b));
  EXPECT_FALSE(same_origin(*a, *c));
  EXPECT_FALSE(same_origin(*a, *d));
  // An opaque origin is not the same origin even as itself, and it serializes as "null".
  EXPECT_FALSE(same_origin(*e, *e));  // opaque origins equal nothing
  EXPECT_EQ(e->origin(), "null");
}

TEST(PercentEncode, EachSetEncodesItsOwnCharacters) {
  // Every printable ASCII character plus a space, and one non-ASCII letter.
  std::string all;
  // Each set's expected string below shows which of these characters it escapes. Every set escapes
  // the control bytes 0x00, 0x1F and 0x7F, and decoding any set's output gives back the input.
  for (char c = 0x20; c < 0x7F; ++c) all.push_back(c);
  all += "\xC3\xA9";
  struct Case {
    PercentEncodeSet set;
    const char* encoded;
  };
  const std::vector<Case> cases = {
      {PercentEncodeSet::c0_control,
       " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~%C3%A9"},
      {PercentEncodeSet::fragment,
       "%20!%22#$%&'()*+,-./0123456789:;%3C=%3E?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_%60abcdefghijklmnopqrstuvwxyz{|}~%C3%A9"},
      {PercentEncodeSet::query,
       "%20!%22%23$%&'()*+,-./0123456789:;%3C=%3E?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~%C3%A9"},
      {PercentEncodeSet::special_query,
       "%20!%22%23$%&%27()*+,-./0123456789:;%3C=%3E?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~%C3%A9"},
      {PercentEncodeSet::path,
       "%20!%22%23$%&'()*+,-./0123456789:;%3C=%3E%3F@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_%60abcdefghijklmnopqrstuvwxyz%7B|%7D~%C3%A9"},
      {PercentEncodeSet::userinfo,
       "%20!%22%23$%&'()*+,-.%2F0123456789%3A%3B%3C%3D%3E%3F%40ABCDEFGHIJKLMNOPQRSTUVWXYZ%5B%5C%5D%5E_%60abcdefghijklmnopqrstuvwxyz%7B%7C%7D~%C3%A9"},
      {PercentEncodeSet::component,
       "%20!%22%23%24%25%26'()*%2B%2C-.%2F0123456789%3A%3B%3C%3D%3E%3F%40ABCDEFGHIJKLMNOPQRSTUVWXYZ%5B%5C%5D%5E_%60abcdefghijklmnopqrstuvwxyz%7B%7C%7D~%C3%A9"},
      {PercentEncodeSet::form_urlencoded,
       "%20%21%22%23%24%25%26%27%28%29*%2B%2C-.%2F0123456789%3A%3B%3C%3D%3E%3F%40ABCDEFGHIJKLMNOPQRSTUVWXYZ%5B%5C%5D%5E_%60abcdefghijklmnopqrstuvwxyz%7B%7C%7D%7E%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.set));
    EXPECT_EQ(percent_encode(all, c.set), c.encoded);
    EXPECT_EQ(percent_encode(std::string("\0\x1F\x7F", 3), c.set), "%00%1F%7F");
    EXPECT_EQ(percent_decode(c.encoded), all);
  }
  // With the third argument true, a space becomes "+" instead of "%20"; form_urlencode does the
  // same for a whole value.
  EXPECT_EQ(percent_encode("a b", PercentEncodeSet::form_urlencoded, true), "a+b");
  EXPECT_EQ(form_urlencode("Chat App"), "Chat+App");
  // Ill-formed input is repaired before it is encoded, so a lone "\xFF" comes out as the encoded
  // replacement character.
  EXPECT_EQ(percent_encode("\xFF", PercentEncodeSet::path), "%EF%BF%BD");
}

TEST(PercentDecode, KeepsMalformedEscapes) {
  // Hex digits are read in either case. A "%" not followed by two hex digits is kept as it is, and
  // decoding can yield NUL and bytes that are not valid UTF-8.
  EXPECT_EQ(percent_decode("%41%4a%4A"), "AJJ");
  EXPECT_EQ(percent_decode("%"), "%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  // The first "%" is followed by "%", so it stays; the "%41" after it decodes to "A".
  EXPECT_EQ(percent_decode("%%41"), "%A");
  EXPECT_EQ(percent_decode("%g1%1g"), "%g1%1g");
  EXPECT_EQ(percent_decode("a+b"), "a+b");  // "+" is only a space in form decoding
  EXPECT_EQ(percent_decode("%00%FF"), std::string("\0\xFF", 2));
}

}  // namespace
}  // namespace tessaryn
