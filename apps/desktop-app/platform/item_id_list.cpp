/*
 * Counts the items of a shell item-ID list, checking that each item's size field keeps the walk
 * inside the bytes.
 */
#include "platform/item_id_list.hpp"

namespace tessaryn {

std::optional<std::size_t> walk_item_id_list(std::span<const std::uint8_t> bytes) {
  std::size_t offset = 0;
  std::size_t items = 0;
  for (;;) {
    if (bytes.size() - offset < 2) return std::nullopt;
    const std::size_t size = static_cast<std::size_t>(bytes[offset]) | (static_cast<std::size_t>(bytes[offset + 1]) << 8);
    if (size == 0) return items;
    // A size of at least 2 always moves the walk forward, and the upper bound keeps offset within
    // the span, so the subtraction at the loop's top never wraps.
    if (size < 2 || size > bytes.size() - offset) return std::nullopt;
    offset += size;
    ++items;
  }
}

}  // namespace tessaryn
