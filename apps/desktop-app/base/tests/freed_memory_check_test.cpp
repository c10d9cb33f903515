// The freed-memory check itself: what it finds in freed blocks, in which forms, and what it
// passes over (wiped blocks, a peer's thread, frees while disarmed).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "base/encoding.hpp"
#include "base/secret.hpp"
#include "testing/support/freed_memory/freed_memory_check.hpp"
#include "testing/support/test_support.hpp"

using namespace tessaryn;
namespace tt = tessaryn::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Its five question marks give "/" in base64 at every offset, so that base64 and base64url differ.
constexpr std::string_view marker = "fm-marker-???" "??_Zq7Wk2pR";

// Keeps a freed buffer's contents from being optimised away.
const void* volatile sink = nullptr;
// Storing the pointer in a volatile global keeps the writes into a buffer from being dropped as
// dead just before it is freed.
void touch(const void* data) { sink = data; }

// One way of making and freeing a copy while a check is armed, with the form the check must then
// report.
struct Case {
  const char* name;
  std::function<void()> free_a_copy;
  const char* found;  // the form reported, or "" when nothing may be found
};

}  // namespace

// Each case runs under its own check armed with the marker, so only blocks freed inside
// free_a_copy can be reported.
TEST(FreedMemoryCheck, FindsTheMarkerInEveryFormItScansFor) {
  // The inputs hold the marker too: they are made before any check is armed and freed after.
  const std::string plain(marker);
  // Prefixes of one and two bytes put the marker at each of the three positions within base64's
  // three-byte groups, and each position encodes it differently.
  const std::string second_offset = "x" + plain + "yy";
  const std::string third_offset = "xy" + plain;
  const std::string url_input = "?>" + plain + "~~~";
  const std::string prefix = "context before ";
  // Appending to a copy of prefix makes a new block that holds the marker after other text, so the
  // check must find it mid-block.
  const auto copy_after_prefix = [&] {
    std::string copy = prefix;
    copy += marker;
    return copy;
  };
  const Case cases[] = {
      {"a string copy", [&] { std::string copy = copy_after_prefix(); touch(copy.data()); }, "plain"},
      {"UTF-16", [&] {
         std::u16string wide;
         // Reserving first keeps the widened characters in one block. Each char is widened to
         // char16_t unchanged.
         wide.reserve(marker.size());
         for (char c : marker) wide.push_back(static_cast<char16_t>(c));
         touch(wide.data());
       }, "UTF-16"},
      {"base64, first offset", [&] { std::string b = base64_encode(plain); touch(b.data()); }, "base64"},
      {"base64, second offset", [&] { std::string b = base64_encode(second_offset); touch(b.data()); }, "base64"},
      {"base64, third offset", [&] { std::string b = base64_encode(third_offset); touch(b.data()); }, "base64"},
      {"base64url", [&] { std::string b = base64url_encode(url_input); touch(b.data()); }, "base64url"},
      {"hex", [&] { std::string h = hex_encode(plain); touch(h.data()); }, "hex"},
      {"a wiped copy", [&] {
         std::string copy = copy_after_prefix();
         // The copy is wiped before it is freed, so the check must report nothing.
         wipe(copy);
       }, ""},
      {"a secret string", [&] { SecretString secret = SecretString::concat({prefix, marker}); }, ""},
      {"a peer's thread", [&] {
         std::thread([&] {
           // Blocks freed on a thread marked as a peer's are passed over, so this copy goes
           // unreported.
           tt::mark_peer_thread();
           std::string copy = copy_after_prefix();
           touch(copy.data());
         }).join();
       }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tt::FreedMemoryCheck check({marker});
    c.free_a_copy();
    const auto found = check.finish();
    // An empty found string means the case expects no report at all.
    if (*c.found == '\0') {
      EXPECT_THAT(found, IsEmpty());
    } else {
      ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
      EXPECT_THAT(found[0], HasSubstr(std::string("(") + c.found + ")"));
    }
  }
}

// A 100-character string takes a 101-byte block with its terminator. Markers are numbered from
// zero, so other is marker 1.
TEST(FreedMemoryCheck, NamesTheSizeOfTheBlockAndWhichMarker) {
  const std::string other = "second-marker-0123";
  tt::FreedMemoryCheck check({marker, other});
  {
    std::string block(100, '.');
    block.replace(10, other.size(), other);
    touch(block.data());
  }
  EXPECT_THAT(check.finish(), ElementsAre("a freed block of 101 bytes held marker 1 (plain)"));
}

TEST(FreedMemoryCheck, WhatIsFreedWhileDisarmedIsWipedAndNotReported) {
  // Allocated and freed before the check exists, so its block may be handed out again while the
  // check is armed.
  std::string* early = new std::string(marker);
  *early += " freed before the check";
  char* bytes = early->data();
  touch(bytes);
  delete early;
  tt::FreedMemoryCheck check({marker});
  // A block handed out again starts without the earlier owner's bytes.
  std::string reused(40, '\0');
  reused.resize(0);
  touch(reused.data());
  EXPECT_THAT(check.finish(), IsEmpty());
}

TEST(FreedMemoryCheck, TheCLibraryIsScannedWhereTheBuildAllowsIt) {
  if (!tt::FreedMemoryCheck::scans_c_allocator()) GTEST_SKIP() << "free is the sanitizer's or the C runtime's here";
  // The same malloc'd block holding the marker is reported only when the check is told to scan the
  // C allocator, and is then labelled C library.
  for (bool c_allocator : {false, true}) {
    tt::FreedMemoryCheck check({marker}, c_allocator);
    void* block = std::malloc(64);
    std::memcpy(block, marker.data(), marker.size());
    touch(block);
    std::free(block);
    const auto found = check.finish();
    if (c_allocator) {
      EXPECT_THAT(found, ElementsAre(HasSubstr("(C library) held marker 0 (plain)")));
    } else {
      EXPECT_THAT(found, IsEmpty());
    }
  }
}

TEST(FreedMemoryCheck, FilesAndTextsAreSearchedInTheSameForms) {
  // files_holding_markers walks subdirectories and reports each file by its path relative to dir,
  // with forward slashes.
  const auto dir = tt::scratch_dir("freed-memory-files");
  std::filesystem::create_directories(dir / "sub");
  std::string clean = "nothing here";
  // The "ab" prefix puts the marker two bytes in, so the file holds it only in base64 form.
  std::string encoded = "payload=" + base64_encode("ab" + std::string(marker));  // written while disarmed
  FILE* f = std::fopen((dir / "clean.log").string().c_str(), "wb");
  std::fwrite(clean.data(), 1, clean.size(), f);
  std::fclose(f);
  f = std::fopen((dir / "sub" / "queue.json").string().c_str(), "wb");
  std::fwrite(encoded.data(), 1, encoded.size(), f);
  std::fclose(f);
  EXPECT_THAT(tt::files_holding_markers(dir, {marker}), ElementsAre("sub/queue.json: marker 0 (base64)"));
  // The same search runs over an in-memory text, and clean.log's content holds no marker.
  EXPECT_THAT(tt::text_holding_markers(clean, {marker}), IsEmpty());
}
