// What other programs put on the clipboard: a Unicode text block, a drop list (its paths as the
// first byte splits them) and a text/uri-list. A block's text is well-formed UTF-8 that encodes
// back to the block's units before its first NUL; lists keep their limits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "platform/clipboard.hpp"

namespace {

using tessaryn::platform::clipboard_max_path_units;
using tessaryn::platform::clipboard_max_paths;

class BytesDrop final : public tessaryn::platform::DropQuery {
 public:
  // Splits the units at each newline into paths; the loop runs to i == size so the last piece
  // counts too, e.g. u"a\n\nb" gives "a", "", "b", and empty input gives one empty path.
  explicit BytesDrop(std::u16string_view units) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= units.size(); ++i) {
      if (i == units.size() || units[i] == u'\n') {
        paths.emplace_back(units.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  std::uint32_t count() override { return static_cast<std::uint32_t>(paths.size()); }
  std::uint32_t length(std::uint32_t index) override { return static_cast<std::uint32_t>(paths[index].size()); }
  std::uint32_t read(std::uint32_t index, std::span<char16_t> buffer) override {
    // The caller's buffer must have room for at least one unit beyond the length reported, e.g. 4
    // units for a 3-unit path.
    FUZZ_CHECK(buffer.size() > paths[index].size());
    std::copy(paths[index].begin(), paths[index].end(), buffer.begin());
    return static_cast<std::uint32_t>(paths[index].size());
  }
  std::vector<std::u16string> paths;
};

// An absent list passes; a present one must keep the path limit and hold only non-empty UTF-8
// paths, so empty pieces from BytesDrop must be dropped.
void check_list(const std::optional<tessaryn::platform::ClipboardFileList>& list) {
  if (!list) return;
  FUZZ_CHECK(list->paths.size() <= clipboard_max_paths);
  for (const auto& path : list->paths) {
    FUZZ_CHECK(!path.empty());
    FUZZ_CHECK(tessaryn::is_valid_utf8(path));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto text = tessaryn::platform::parse_unicode_block(bytes)) {
    FUZZ_CHECK(tessaryn::is_valid_utf8(text->expose()));
    auto units = tessaryn::utf8_to_utf16(text->expose());
    FUZZ_CHECK(units.has_value());
    // The block's text ends at its first NUL unit: bytes 'h',0,0,0 give "h", one unit, and the
    // zero pair at bytes 2 and 3.
    FUZZ_CHECK(units->size() * 2 < size);
    FUZZ_CHECK(std::memcmp(units->data(), data, units->size() * 2) == 0);
    FUZZ_CHECK(data[units->size() * 2] == 0 && data[units->size() * 2 + 1] == 0);
  }

  // An odd trailing byte is dropped, and units take the host's byte order.
  std::u16string units(size / 2, u'\0');
  std::memcpy(units.data(), data, units.size() * 2);
  BytesDrop drop(units);
  auto drop_list = tessaryn::platform::collect_drop_list(drop);
  check_list(drop_list);
  // A drop always yields a list, marked incomplete when it has more paths than the limit.
  FUZZ_CHECK(drop_list.has_value());
  if (drop.paths.size() > clipboard_max_paths) FUZZ_CHECK(drop_list->incomplete);

  check_list(tessaryn::platform::parse_uri_list(tessaryn::fuzz::as_text(data, size)));
  return 0;
}
