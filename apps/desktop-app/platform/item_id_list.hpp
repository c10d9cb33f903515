#pragma once
// Shell item-ID lists as the Open/Save dialog history stores them: a chain of items, each
// starting with its 16-bit little-endian size (the size field included), ended by a 16-bit zero.
// The history lives where any program of the user may write, so a list is walked and proved
// whole before the shell is asked to decode it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tessaryn {

// The number of items when every item's size is at least 2 and lies inside the bytes and the
// zero terminator follows within them; none otherwise. Bytes after the terminator are allowed.
std::optional<std::size_t> walk_item_id_list(std::span<const std::uint8_t> bytes);

}  // namespace tessaryn
