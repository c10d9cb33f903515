#include "base/file_read.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/support/test_support.hpp"

namespace tessaryn {
namespace {

namespace fs = std::filesystem;

TEST(ReadFileBounded, ReadsWhatTheFileHoldsUpToTheLimit) {
  const fs::path dir = testing::scratch_dir("file-read");
  const fs::path file = dir / "f.txt";
  std::ofstream(file, std::ios::binary) << std::string(10'000, 'x');
  struct Case {
    std::size_t limit;
    std::size_t expected_size;  // what a metadata read said
    std::size_t read;
  };
  const Case cases[] = {
      {20'001, 10'000, 10'000},  // as expected
      {20'001, 100, 10'000},     // grew since its size was read
      {20'001, 0, 10'000},
      {20'001, 50'000, 10'000},  // shrank
      {5'001, 10'000, 5'001},    // too large: one byte past the largest size allowed
      {5'001, 100, 5'001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.limit << " " << c.expected_size);
    auto bytes = read_file_bounded(file, c.limit, c.expected_size);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, std::string(c.read, 'x'));
    EXPECT_LE(bytes->capacity(), std::max(c.limit, c.expected_size + 1) + 32);
  }
  EXPECT_FALSE(read_file_bounded(dir / "absent.txt", 100, 10));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessaryn
