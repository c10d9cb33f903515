// The recently-used list as the dialog watch reads it.
#include <gtest/gtest.h>

#include "platform/recently_used.hpp"

namespace tessaryn {
namespace {

// Only three bookmarks are expected back: local file hrefs with an empty host or localhost, one
// href each, a modified time that parses and valid escapes. Every other bookmark here is absent
// from the result: one inside a comment, one inside CDATA, another scheme, another host, a bad or
// NUL escape, a missing or unparseable time, a doubled href, an undefined entity, a '?' in the
// path, and a different element name.
TEST(RecentlyUsed, ReadsLocalFilesAndSkipsTheRest) {
  const std::string xbel = R"(<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0" xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks">
  <!-- <bookmark href="file:///commented.txt" modified="2026-01-01T00:00:00Z"> -->
  <bookmark href="file:///home/ana/Q3%20plan.xlsx" added="2026-01-01T00:00:00Z" modified="2026-01-02T10:00:00.123456Z" visited="2026-01-02T10:00:00Z">
    <info/>
    <title><![CDATA[<bookmark href="file:///planted.txt" modified="2026-01-09T00:00:00Z"/> <!-- ]]></title>
  </bookmark>
  <bookmark href='file://localhost/home/ana/caf%C3%A9&amp;co.txt' modified='2026-01-03T00:00:00Z'/>
  <bookmark href="https://example.com/x.txt" modified="2026-01-04T00:00:00Z"/>
  <bookmark href="file:///bad%ff.txt" modified="2026-01-04T00:00:00Z"/>
  <bookmark href="file:///nul%00.txt" modified="2026-01-04T00:00:00Z"/>
  <bookmark href="file://otherhost/x.txt" modified="2026-01-04T00:00:00Z"/>
  <bookmark href="file:///no-time.txt"/>
  <bookmark href="file:///bad-time.txt" modified="yesterday"/>
  <bookmark href="file:///twice.txt" href="file:///again.txt" modified="2026-01-04T00:00:00Z"/>
  <bookmark href="file:///bad&entity;.txt" modified="2026-01-04T00:00:00Z"/>
  <bookmarks href="file:///other-element.txt" modified="2026-01-04T00:00:00Z"/>
  <bookmark href="file:///q?x.txt" modified="2026-01-04T00:00:00Z"/>
  <bookmark href="file:///home/ana/&#x4E2D;.TXT" modified="2026-01-01T00:00:00Z"/>
</xbel>)";
  // Entries keep document order. Percent escapes, entities and character references become raw
  // UTF-8 bytes, and the modified text is kept as written, fractional seconds included.
  const auto entries = parse_recently_used(xbel);
  EXPECT_EQ(entries, (std::vector<RecentlyUsedEntry>{
                         {"/home/ana/Q3 plan.xlsx", "2026-01-02T10:00:00.123456Z"},
                         {"/home/ana/caf\xC3\xA9&co.txt", "2026-01-03T00:00:00Z"},
                         {"/home/ana/\xE4\xB8\xAD.TXT", "2026-01-01T00:00:00Z"},
                     }));
  // Extensions are keyed in lower case, so ".TXT" and ".txt" compete. The entry with the later
  // modified time wins over the one listed after it.
  const auto history = recently_used_history(entries);
  EXPECT_EQ(history, (std::map<std::string, std::string>{{"xlsx", "/home/ana/Q3 plan.xlsx"},
                                                          {"txt", "/home/ana/caf\xC3\xA9&co.txt"}}));
}

// Fractional seconds are compared below whole seconds, so "02Z" beats "01.5Z". A leading-dot name
// and a dotless name both fall under the empty extension, where the later entry wins the tie.
TEST(RecentlyUsed, TheNewestPickOfEachExtensionWinsAndTheListRoundTrips) {
  const std::vector<RecentlyUsedEntry> entries = {
      {"/a/one.txt", "2026-01-01T00:00:02Z"},
      {"/a/two.txt", "2026-01-01T00:00:01.5Z"},
      {"/a/three.txt", "2026-01-01T00:00:02Z"},  // a tie goes to the later entry
      {"/a/.hidden", "2026-01-01T00:00:00Z"},
      {"/a/Makefile", "2026-01-01T00:00:00Z"},
      {"/a/b c/\"q\"<&>.PDF", "2026-01-01T00:00:00Z"},
  };
  // The written list must parse back to the same entries, so quotes, angle brackets, ampersands
  // and spaces in a path survive escaping.
  const auto written = write_recently_used(entries);
  EXPECT_EQ(parse_recently_used(written), entries);
  EXPECT_EQ(recently_used_history(entries),
            (std::map<std::string, std::string>{{"", "/a/Makefile"}, {"pdf", "/a/b c/\"q\"<&>.PDF"}, {"txt", "/a/three.txt"}}));
  // Input one byte over recently_used_max_bytes gives an empty list rather than an error.
  EXPECT_TRUE(parse_recently_used(std::string(recently_used_max_bytes + 1, ' ')).empty());
}

}  // namespace
}  // namespace tessaryn
