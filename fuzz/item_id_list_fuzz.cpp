// The walk over a registry item-ID list. Beyond not crashing: an accepted list stays accepted cut
// right after its terminator and is refused cut one byte shorter; every item it counted has a size
// of at least 2.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/item_id_list.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto items = tessaryn::walk_item_id_list(bytes);
  if (!items) return 0;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < *items; ++i) {
    const std::size_t item = bytes[offset] | (static_cast<std::size_t>(bytes[offset + 1]) << 8);
    FUZZ_CHECK(item >= 2);
    offset += item;
  }
  FUZZ_CHECK(offset + 2 <= size && bytes[offset] == 0 && bytes[offset + 1] == 0);
  FUZZ_CHECK(tessaryn::walk_item_id_list(bytes.first(offset + 2)) == items);
  FUZZ_CHECK(!tessaryn::walk_item_id_list(bytes.first(offset + 1)));
  return 0;
}
