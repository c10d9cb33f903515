#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaryn {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

struct Vector {
  std::string_view bytes;
  std::string_view base64;
  std::string_view base64url;
};

// RFC 4648, section 10, plus bytes that use the two alphabet-specific characters.
const Vector vectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {"\xfb\xff", "+/8=", "-_8"},
};

TEST(Base64, EncodesAndDecodesKnownVectors) {
  for (const Vector& v : vectors) {
    EXPECT_EQ(base64_encode(v.bytes), v.base64);
    auto decoded = base64_decode(v.base64);
    ASSERT_TRUE(decoded) << v.base64;
    EXPECT_EQ(as_text(*decoded), v.bytes);
  }
}

TEST(Base64, RefusesEveryNonCanonicalText) {
  const std::string_view refused[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding too long
      "Zm9v====",  // padding where none belongs
      "=",
      "Z",
      "Zh==",      // trailing bits not zero
      "Zm9=",      // trailing bits not zero
      "Zm9v\n",    // white space
      " Zm9v",
      "Zm 9v",
      "Zm9v\r\nYg==",
      "-_-_",      // URL-safe alphabet
      "Zg==Zg==",  // padding in the middle
      std::string_view("Zm9v\0", 5),
  };
  for (std::string_view text : refused) {
    auto decoded = base64_decode(text);
    EXPECT_FALSE(decoded) << text;
    if (!decoded) {
      EXPECT_EQ(decoded.error(), "The text is not valid base64.");
    }
  }
}

TEST(Base64Url, EncodesAndDecodesKnownVectors) {
  for (const Vector& v : vectors) {
    EXPECT_EQ(base64url_encode(v.bytes), v.base64url);
    auto decoded = base64url_decode(v.base64url);
    ASSERT_TRUE(decoded) << v.base64url;
    EXPECT_EQ(as_text(*decoded), v.bytes);
  }
  // A 24-byte nonce is 32 characters, a 32-byte token 43.
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>(24, 0xff)).size(), 32u);
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>(32, 0xff)).size(), 43u);
}

TEST(Base64Url, RefusesPaddingAndNonCanonicalTexts) {
  const std::string_view refused[] = {
      "Zg==",  // padding
      "Zm8=",
      "Zg=",
      "=",
      "Zh",    // trailing bits not zero
      "Zm9",
      "Z",     // impossible length
      "+/+/",  // standard alphabet
      "Zm9v\n",
      " Zm9v",
  };
  for (std::string_view text : refused) {
    auto decoded = base64url_decode(text);
    EXPECT_FALSE(decoded) << text;
    if (!decoded) {
      EXPECT_EQ(decoded.error(), "The text is not valid base64url.");
    }
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesStrictly) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(hex_encode(bytes), "0001abcdefff");
  EXPECT_EQ(hex_encode(std::string_view("\x7f")), "7f");
  EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(hex_decode("0001abcdefff").value(), bytes);
  EXPECT_TRUE(hex_decode("").value().empty());

  for (std::string_view text : {"ABCD", "abC0", "abc", "zz", "0x00", " 00", "00 "}) {
    auto decoded = hex_decode(text);
    EXPECT_FALSE(decoded) << text;
    if (!decoded) {
      EXPECT_EQ(decoded.error(), "The text is not valid lower-case hexadecimal.");
    }
  }
}

TEST(Hex, IsLowerHexChecksLengthAndDigits) {
  const std::string digest(64, 'a');
  EXPECT_TRUE(is_lower_hex(digest, 64));
  EXPECT_TRUE(is_lower_hex("0123456789abcdef", 16));
  EXPECT_FALSE(is_lower_hex(digest, 63));
  EXPECT_FALSE(is_lower_hex(std::string(63, 'a') + "A", 64));
  EXPECT_FALSE(is_lower_hex(std::string(63, 'a') + "g", 64));
  EXPECT_TRUE(is_lower_hex("", 0));
}

}  // namespace
}  // namespace tessaryn
