// Item-ID lists are proved whole before the shell decodes them.
#include <gtest/gtest.h>

#include <vector>

#include "platform/item_id_list.hpp"

namespace tessaryn {
namespace {

TEST(WalkItemIdList, AcceptsOnlyWholeChains) {
  using Bytes = std::vector<std::uint8_t>;
  struct Row {
    Bytes bytes;
    std::optional<std::size_t> items;
  };
  const Row rows[] = {
      {{0, 0}, 0},                              // the empty list
      {{4, 0, 'a', 'b', 0, 0}, 1},              // one item
      {{2, 0, 3, 0, 'x', 0, 0}, 2},             // the smallest items
      {{4, 0, 'a', 'b', 0, 0, 9, 9}, 1},        // bytes after the terminator
      {{4, 0, 'a', 'b'}, std::nullopt},         // no terminator
      {{4, 0, 'a', 'b', 0}, std::nullopt},      // half a terminator
      {{1, 0, 0, 0}, std::nullopt},             // a size below 2
      {{9, 0, 'a', 'b', 0, 0}, std::nullopt},   // a size past the end
      {{0xFF, 0xFF, 0, 0}, std::nullopt},       // a huge size
      {{}, std::nullopt},
      {{0}, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(walk_item_id_list(row.bytes), row.items) << ::testing::PrintToString(row.bytes);
  }
}

}  // namespace
}  // namespace tessaryn
