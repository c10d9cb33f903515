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
    EXPECT_EQ(base64_encoded_size(v.bytes.size()), v.base64.size());
    // Appended after what a buffer holds, into the room reserved for it (text and terminator).
    std::string out = "{";
    out.reserve(out.size() + base64_encoded_size(v.bytes.size()));
    const char* before = out.data();
    append_base64(out, v.bytes);
    EXPECT_EQ(out, "{" + std::string(v.base64));
    EXPECT_EQ(out.data(), before);
    auto decoded = base64_decode(v.base64);
    ASSERT_TRUE(decoded) << v.base64;
    EXPECT_EQ(as_text(*decoded), v.bytes);
  }
}

TEST(Base64, AppendedTextEqualsTheEncodedTextForEveryByteAndLength) {
  std::string bytes;
  for (int i = 0; i < 3 * 256; ++i) bytes.push_back(static_cast<char>((i * 167 + i / 256) & 0xFF));
  for (std::size_t size = 0; size <= bytes.size(); size += size < 16 ? 1 : 61) {
    const std::string_view part = std::string_view(bytes).substr(0, size);
    std::string out;
    append_base64(out, part);
    EXPECT_EQ(out, base64_encode(part)) << size;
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

// Each text decodes to its bytes and no other text does: every byte outside the alphabet is
// refused wherever it stands, and whatever decodes encodes back to the same text.
TEST(Base64, EveryByteOutsideTheAlphabetIsRefusedAnywhere) {
  const std::string standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int value = 0; value < 256; ++value) {
    const char c = static_cast<char>(value);
    SCOPED_TRACE(value);
    if (standard.find(c) == std::string::npos && c != '=') {
      for (std::string text : {std::string("AAA") + c, c + std::string("AAA"), std::string("AA") + c + "=",
                               std::string("AAAA") + c + "A==", std::string("Zm9v") + c + "mFy"}) {
        EXPECT_FALSE(base64_decode(text)) << text;
      }
    }
    if (url.find(c) == std::string::npos) {
      for (std::string text : {std::string("AAA") + c, c + std::string("AA"), std::string("AA") + c,
                               std::string("Zm9v") + c + "mFy"}) {
        EXPECT_FALSE(base64url_decode(text)) << text;
      }
    }
  }
  EXPECT_FALSE(base64_decode("AAA\xab"));  // read as "AAA/" before
  EXPECT_FALSE(base64url_decode("AAA\xff"));

  // Two characters over every pair of bytes: a text decodes only when it is the encoding.
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      const std::string text = {static_cast<char>(first), static_cast<char>(second)};
      if (auto decoded = base64url_decode(text)) {
        EXPECT_EQ(base64url_encode(*decoded), text);
      }
      if (auto decoded = base64_decode(text + "==")) {
        EXPECT_EQ(base64_encode(*decoded), text + "==");
      }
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
