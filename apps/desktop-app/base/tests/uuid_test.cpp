/*
 * Checks UUID creation and parsing: version 8 UUIDs built from 16 given bytes, random version 4
 * UUIDs made singly and in batches, the spellings parse_uuid accepts, its single error sentence,
 * and the one form is_canonical_uuid accepts.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/crypto.hpp"
#include "base/encoding.hpp"

namespace tessaryn {
namespace {

TEST(UuidV8, SetsVersionAndVariantBitsAndKeepsTheRest) {
  struct Case {
    std::uint8_t fill;
    std::string_view text;
  };
  // Only the version nibble and the two variant bits change. With all bytes 0xff the seventh byte
  // becomes 0x8f and the ninth 0xbf; with 0x5a they become 0x8a and 0x9a, and the ninth keeps its
  // low six bits.
  const Case cases[] = {
      {0x00, "00000000-0000-8000-8000-000000000000"},
      {0xff, "ffffffff-ffff-8fff-bfff-ffffffffffff"},
      {0x5a, "5a5a5a5a-5a5a-8a5a-9a5a-5a5a5a5a5a5a"},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 16> bytes;
    bytes.fill(c.fill);
    const Uuid id = uuid_v8(bytes);
    EXPECT_EQ(id.to_string(), c.text);
    EXPECT_EQ(id.version(), 8);
  }

  // As a device identifier is made: the first 16 bytes of a SHA-256 digest.
  const Sha256Digest digest = sha256("tessaryn-device-identity-v1\nabc");
  // The digest prefix is pinned first, so a change in sha256 or hex_encode shows up apart from one
  // in uuid_v8. Only the seventh byte changes, from 0x36 to 0x86; the ninth, 0x8c, already has the
  // variant bits.
  ASSERT_EQ(hex_encode(std::span(digest).first(16)), "27a272132b6636398cd1aa1685573074");
  EXPECT_EQ(uuid_v8(std::span(digest).first<16>()).to_string(),
            "27a27213-2b66-8639-8cd1-aa1685573074");
}

TEST(UuidV4, IsRandomWithVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid id = uuid_v4();
    EXPECT_EQ(id.version(), 4);
    // The top two bits of the ninth byte must be binary 10, and the character at index 14 of the
    // hyphenated text is the version digit.
    EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
    const std::string text = id.to_string();
    EXPECT_TRUE(is_canonical_uuid(text)) << text;
    EXPECT_EQ(text[14], '4');
    seen.insert(text);
  }
  // Sixty-four distinct values from 64 calls show that the random bits vary, not how unpredictable
  // they are.
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_TRUE(is_canonical_uuid(uuid_v4_string()));
}

TEST(ParseUuid, ReadsTheFourUsualForms) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Hyphenated or bare 32-digit text in either case, braces around the hyphenated form, and a
  // "urn:uuid:" prefix in either case all give the same lowercase canonical text.
  const std::string_view forms[] = {
      "0f8fad5b-d9cb-469f-a165-70867728950e",
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "0f8fad5bd9cb469fa16570867728950e",
      "0F8FAD5BD9CB469FA16570867728950E",
      "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "URN:UUID:0F8FAD5B-D9CB-469F-A165-70867728950E",
  };
  for (std::string_view text : forms) {
    auto id = parse_uuid(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_string(), canonical) << text;
  }
}

TEST(ParseUuid, RefusesOtherTexts) {
  // Refused texts cover surrounding spaces, one digit short or extra, a misplaced or replaced
  // hyphen, a non-hex digit, an unclosed brace, braces or the urn prefix around the bare form, and
  // braces after the prefix; each gets the same sentence.
  const std::string_view refused[] = {
      "device-1",
      "",
      " 0f8fad5b-d9cb-469f-a165-70867728950e",
      "0f8fad5b-d9cb-469f-a165-70867728950e ",
      "0f8fad5b-d9cb-469f-a165-70867728950",
      "0f8fad5bd-9cb-469f-a165-70867728950e",
      "0f8fad5b-d9cb-469f-a165_70867728950e",
      "0f8fad5g-d9cb-469f-a165-70867728950e",
      "0f8fad5bd9cb469fa16570867728950",
      "{0f8fad5b-d9cb-469f-a165-70867728950e",
      "{0f8fad5bd9cb469fa16570867728950e}",
      "urn:uuid:0f8fad5bd9cb469fa16570867728950e",
      "urn:uuid:{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "0f8fad5b-d9cb-469f-a165-70867728950e0",
  };
  for (std::string_view text : refused) {
    auto id = parse_uuid(text);
    EXPECT_FALSE(id) << text;
    if (!id) {
      EXPECT_EQ(id.error(), "The text is not a UUID.");
    }
  }
}

TEST(IsCanonicalUuid, AcceptsOnlyLowerCaseHyphenatedText) {
  EXPECT_TRUE(is_canonical_uuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(is_canonical_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(is_canonical_uuid("0f8fad5bd9cb469fa16570867728950e"));
  EXPECT_FALSE(is_canonical_uuid("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
}

}  // namespace
}  // namespace tessaryn

namespace tessaryn {
namespace {

TEST(UuidBatch, EveryOneIsAFreshVersionFourUuid) {
  // A count of zero gives an empty vector. The 64 ids are put into a std::set through Uuid's
  // ordering, so a duplicate would shrink it.
  EXPECT_TRUE(uuid_v4_batch(0).empty());
  const std::vector<Uuid> ids = uuid_v4_batch(64);
  ASSERT_EQ(ids.size(), 64u);
  std::set<Uuid> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 64u);
  for (const Uuid& id : ids) {
    EXPECT_EQ(id.version(), 4);
    EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
  }
}

}  // namespace
}  // namespace tessaryn
