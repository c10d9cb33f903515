// The reader of the desktop's recently-used list. Beyond not crashing: every entry names an
// absolute local path in valid UTF-8 without NUL, the entries written back read the same, the
// history holds only paths of entries, and the input held in a CDATA section gives no entry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/recently_used.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto entries = tessaryn::parse_recently_used(tessaryn::fuzz::as_text(data, size));
  for (const auto& entry : entries) {
    FUZZ_CHECK(!entry.path.empty() && entry.path.front() == '/');
    FUZZ_CHECK(tessaryn::is_valid_utf8(entry.path));
    FUZZ_CHECK(entry.path.find('\0') == std::string::npos);
  }
  FUZZ_CHECK(tessaryn::parse_recently_used(tessaryn::write_recently_used(entries)) == entries);
  for (const auto& [group, path] : tessaryn::recently_used_history(entries)) {
    bool found = false;
    for (const auto& entry : entries) found = found || entry.path == path;
    FUZZ_CHECK(found);
  }
  const std::string_view text = tessaryn::fuzz::as_text(data, size);
  if (text.find("]]>") == std::string_view::npos) {
    const std::string wrapped = "<xbel version=\"1.0\"><![CDATA[" + std::string(text) + "]]></xbel>";
    FUZZ_CHECK(tessaryn::parse_recently_used(wrapped).empty());
  }
  return 0;
}
