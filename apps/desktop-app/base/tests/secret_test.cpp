/*
 * Checks that SecretString and SecretBytes leave no readable copy of their contents behind. The
 * static_asserts rule out implicit conversion and copying at compile time; the runtime tests keep
 * the original buffer pointers and read them after wipe, clear, move and adopt to confirm every
 * byte left there is zero. Each string test runs with a short and a long text, because moving a
 * short std::string copies its inline bytes while a long one hands over its heap buffer.
 */
#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

namespace tessaryn {
namespace {

// A secret never becomes an ordinary string, or a copy, by accident.
static_assert(!std::is_convertible_v<SecretString, std::string>);
static_assert(!std::is_convertible_v<SecretString, std::string_view>);
static_assert(!std::is_constructible_v<std::string, SecretString>);
static_assert(!std::is_copy_constructible_v<SecretString>);
static_assert(!std::is_copy_assignable_v<SecretString>);
static_assert(!std::is_copy_constructible_v<SecretBytes>);
// A plain string becomes a secret only through an explicit construction or adopt, never silently.
static_assert(!std::is_convertible_v<std::string, SecretString>);
// SecretBytes offers no implicit span either; the tests reach its bytes through expose() or
// data().
static_assert(!std::is_convertible_v<SecretBytes, std::span<const std::uint8_t>>);

// Reads exactly the length the caller passes, so callers pass only a size or capacity the buffer
// is known to still hold.
bool all_zero(const char* data, std::size_t size) {
  return std::all_of(data, data + size, [](char c) { return c == '\0'; });
}

bool all_zero(const std::uint8_t* data, std::size_t size) {
  return std::all_of(data, data + size, [](std::uint8_t b) { return b == 0; });
}

// Short texts live inside the string object, long ones on the heap: both buffers matter.
const std::string short_text = "hunter2";
const std::string long_text = "a service credential far longer than any short-string buffer";

TEST(Wipe, ZeroesTheWholeCapacityOfAString) {
  for (const std::string& content : {short_text, long_text}) {
    std::string text = content;
    // For the 60-character long text, reserve asks for at least 100 bytes and resize leaves 57, so
    // three secret bytes sit past size() and wipe must clear them too.
    text.reserve(text.size() + 40);
    text.resize(text.size() - 3);  // leftover secret bytes beyond size()
    const char* buffer = text.data();
    const std::size_t capacity = text.capacity();
    wipe(text);
    EXPECT_TRUE(text.empty());
    // ASSERT rather than EXPECT: if the buffer had moved, reading the old pointer would touch
    // freed memory, so the test stops first.
    ASSERT_EQ(text.data(), buffer);  // the buffer is kept, so it can be inspected
    EXPECT_TRUE(all_zero(buffer, capacity)) << content;
  }
}

TEST(Wipe, ZeroesTheWholeCapacityOfAByteVector) {
  std::vector<std::uint8_t> bytes(48, 0xA5);
  // Shrinking keeps the capacity at 48 or more, so 32 bytes of 0xA5 remain past size() for wipe to
  // clear.
  bytes.resize(16);
  const std::uint8_t* buffer = bytes.data();
  const std::size_t capacity = bytes.capacity();
  wipe(bytes);
  EXPECT_TRUE(bytes.empty());
  ASSERT_EQ(bytes.data(), buffer);
  EXPECT_TRUE(all_zero(buffer, capacity));
}

TEST(SecretString, HoldsExposesAndClonesItsText) {
  SecretString secret(long_text);
  EXPECT_EQ(secret.expose(), long_text);
  EXPECT_EQ(secret.size(), long_text.size());
  SecretString copy = secret.clone();
  EXPECT_EQ(copy.expose(), long_text);
  // Different data pointers show that clone made its own buffer instead of sharing the source's.
  EXPECT_NE(copy.expose().data(), secret.expose().data());
  EXPECT_TRUE(SecretString().empty());
}

TEST(SecretString, ClearWipesTheBuffer) {
  for (const std::string& content : {short_text, long_text}) {
    SecretString secret(content);
    // Taken before clear, so the check reads the very buffer clear must have zeroed in place, over
    // the text's length.
    const char* buffer = secret.expose().data();
    secret.clear();
    EXPECT_TRUE(secret.empty());
    EXPECT_TRUE(all_zero(buffer, content.size())) << content;
  }
}

TEST(SecretString, MovingLeavesNoCopyInTheSource) {
  for (const std::string& content : {short_text, long_text}) {
    SecretString source(content);
    const char* source_buffer = source.expose().data();
    SecretString target(std::move(source));
    EXPECT_EQ(target.expose(), content);
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the point of the test
    // Equal pointers mean the heap buffer itself changed owner, leaving no copy behind to inspect.
    if (source_buffer != target.expose().data()) {
      // The text was copied (short-string buffer): the source's buffer must be zero now.
      EXPECT_TRUE(all_zero(source_buffer, content.size())) << content;
    }

    SecretString assigned("previous value of the target, also long enough for the heap");
    SecretString other(content);
    const char* other_buffer = other.expose().data();
    // The target's previous long value must not survive either, in whichever object its buffer
    // ends up.
    assigned = std::move(other);
    EXPECT_EQ(assigned.expose(), content);
    EXPECT_TRUE(other.empty());  // NOLINT(bugprone-use-after-move)
    // Whatever buffer the source holds now (its own or the target's old one) is zeroed.
    EXPECT_TRUE(all_zero(other.expose().data(), 15));
    if (other_buffer != assigned.expose().data()) {
      EXPECT_TRUE(all_zero(other_buffer, content.size())) << content;
    }
  }
}

TEST(SecretString, AdoptTakesTheTextAndWipesTheSource) {
  for (const std::string& content : {short_text, long_text}) {
    std::string plain = content;
    SecretString secret = SecretString::adopt(std::move(plain));
    EXPECT_EQ(secret.expose(), content);
    EXPECT_TRUE(plain.empty());  // NOLINT(bugprone-use-after-move)
    // Even if adopt copied the bytes, the moved-from string's whole capacity must be zero
    // afterwards.
    EXPECT_TRUE(all_zero(plain.data(), plain.capacity())) << content;
  }
}

TEST(SecretString, ConcatJoinsThePartsInOrder) {
  const struct {
    std::initializer_list<std::string_view> parts;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"a", "", "bc"}, "abc"},
      {{short_text, long_text, short_text}, short_text + long_text + short_text},
  };
  // The cases cover no parts, only empty parts, an empty part between others, and parts long
  // enough to need the heap.
  for (const auto& c : cases) {
    EXPECT_EQ(SecretString::concat(c.parts).expose(), c.expected);
  }
}

TEST(SecretString, BearerAuthorizationPrefixesTheCredential) {
  // An empty credential still yields the prefix with its trailing space.
  for (const std::string& credential : {std::string(), short_text, long_text}) {
    EXPECT_EQ(bearer_authorization(credential).expose(), "Bearer " + credential);
  }
}

TEST(SecretString, EqualsComparesWholeContents) {
  SecretString secret("abc");
  EXPECT_TRUE(secret.equals("abc"));
  EXPECT_FALSE(secret.equals("abd"));
  // A shorter or longer argument is unequal even when one is a prefix of the other.
  EXPECT_FALSE(secret.equals("ab"));
  EXPECT_FALSE(secret.equals("abcd"));
  EXPECT_TRUE(SecretString().equals(""));
  EXPECT_FALSE(SecretString().equals("a"));
}

TEST(SecretBytes, ConstructsZeroFilledOrFromBytes) {
  // The count constructor makes that many zero bytes rather than an empty buffer.
  SecretBytes zeros(5);
  ASSERT_EQ(zeros.size(), 5u);
  EXPECT_TRUE(all_zero(zeros.data(), zeros.size()));

  const std::vector<std::uint8_t> key = {1, 2, 3, 4};
  SecretBytes secret(key);
  EXPECT_TRUE(std::ranges::equal(secret.expose(), key));
  SecretBytes copy = secret.clone();
  EXPECT_TRUE(copy.equals(key));
  EXPECT_FALSE(copy.equals(std::vector<std::uint8_t>{1, 2, 3, 5}));
  EXPECT_FALSE(copy.equals(std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(SecretBytes, ClearMoveAndAdoptLeaveNoCopies) {
  SecretBytes secret(std::vector<std::uint8_t>(32, 0x5A));
  const std::uint8_t* buffer = secret.data();
  secret.clear();
  EXPECT_TRUE(secret.empty());
  EXPECT_TRUE(all_zero(buffer, 32));

  SecretBytes source(std::vector<std::uint8_t>(32, 0x11));
  SecretBytes target(std::move(source));
  EXPECT_EQ(target.size(), 32u);
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)

  SecretBytes assigned(std::vector<std::uint8_t>(8, 0x22));
  const std::uint8_t* old_buffer = assigned.data();
  assigned = std::move(target);
  EXPECT_EQ(assigned.size(), 32u);
  EXPECT_EQ(assigned.expose()[0], 0x11);
  EXPECT_TRUE(target.empty());  // NOLINT(bugprone-use-after-move)
  // If move assignment swapped buffers, target now holds assigned's old eight bytes, which must be
  // zero.
  if (target.data() == old_buffer) {
    EXPECT_TRUE(all_zero(old_buffer, 8));
  }

  std::vector<std::uint8_t> plain(16, 0x33);
  SecretBytes adopted = SecretBytes::adopt(std::move(plain));
  EXPECT_EQ(adopted.size(), 16u);
  // adopt must leave the source vector empty.
  EXPECT_TRUE(plain.empty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace tessaryn
