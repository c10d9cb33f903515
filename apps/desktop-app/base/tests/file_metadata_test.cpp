/*
 * Checks how a directory entry's attribute bits and reparse tag sort it into directory, link,
 * special file or plain file, and how the size bound on regular files behaves. Each case builds a
 * FileMetadata through entry and compares all four predicates, plus is_regular_file_within under a
 * 1 MiB bound, against one expected row. The second test walks the edges of that bound.
 */
#include "base/file_metadata.hpp"

#include <gtest/gtest.h>

namespace tessaryn {
namespace {

// Fills only the three fields the predicates read. Tag and size default to zero, so a bare
// attribute value is enough for most rows.
FileMetadata entry(std::uint32_t attributes, std::uint32_t tag = 0, std::uint64_t size = 0) {
  FileMetadata m;
  m.attributes = attributes;
  m.reparse_tag = tag;
  m.size = size;
  return m;
}

// One expected row, holding what is_directory, is_symbolic_link, is_special_file and is_plain_file
// must each return for metadata.
struct MetadataCase {
  const char* name;
  FileMetadata metadata;
  bool directory;
  bool link;
  bool special;
  bool plain;
};

TEST(FileMetadata, ClassifiesEntriesByAttributesAndReparseTag) {
  const MetadataCase cases[] = {
      {"normal file", entry(file_attribute_normal), false, false, false, true},
      {"read-only hidden archive file",
       entry(file_attribute_readonly | file_attribute_hidden | file_attribute_archive), false,
       false, false, true},
      {"directory", entry(file_attribute_directory), true, false, false, false},
      {"file symbolic link", entry(file_attribute_reparse_point, reparse_tag_symlink), false, true,
       false, false},
      {"directory symbolic link",
       entry(file_attribute_reparse_point | file_attribute_directory, reparse_tag_symlink), true,
       true, false, false},
      {"junction",
       entry(file_attribute_reparse_point | file_attribute_directory, reparse_tag_mount_point),
       true, true, false, false},
      // Any tag with bit 29 is a link, not only the two well-known ones.
      {"other name surrogate", entry(file_attribute_reparse_point, 0x2000ABCD), false, true, false,
       false},
      // Deduplicated and cloud files are reparse points without the name-surrogate bit.
      {"deduplicated file", entry(file_attribute_reparse_point, 0x80000013), false, false, false,
       true},
      {"cloud placeholder", entry(file_attribute_reparse_point, 0x9000001A), false, false, false,
       true},
      {"tag without the reparse attribute", entry(file_attribute_normal, reparse_tag_symlink),
       false, false, false, true},
      {"pipe", entry(file_attribute_reparse_point, reparse_tag_lx_fifo), false, false, true,
       false},
      {"socket", entry(file_attribute_reparse_point, reparse_tag_af_unix), false, false, true,
       false},
      {"character device", entry(file_attribute_reparse_point, reparse_tag_lx_chr), false, false,
       true, false},
      {"block device", entry(file_attribute_reparse_point, reparse_tag_lx_blk), false, false, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_directory(c.metadata), c.directory);
    EXPECT_EQ(is_symbolic_link(c.metadata), c.link);
    EXPECT_EQ(is_special_file(c.metadata), c.special);
    EXPECT_EQ(is_plain_file(c.metadata), c.plain);
    // Every row has size zero, so under the 1 << 20 bound the size never decides the answer and
    // the result must equal the plain flag.
    EXPECT_EQ(is_regular_file_within(c.metadata, 1u << 20), c.plain);
  }
}

TEST(FileMetadata, SizeLimitIncludesTheLimitItself) {
  // 5242880 is 5 × 1024 × 1024. A size of 0 and a size of exactly this limit pass, while limit + 1
  // fails.
  constexpr std::uint64_t limit = 5242880;
  EXPECT_TRUE(is_regular_file_within(entry(file_attribute_normal, 0, 0), limit));
  EXPECT_TRUE(is_regular_file_within(entry(file_attribute_normal, 0, limit), limit));
  EXPECT_FALSE(is_regular_file_within(entry(file_attribute_normal, 0, limit + 1), limit));
  // A small link or directory is still refused.
  EXPECT_FALSE(is_regular_file_within(entry(file_attribute_reparse_point, reparse_tag_symlink, 4),
                                      limit));
  // A directory of size zero fails too, so a size within the bound never lets a non-plain entry
  // pass.
  EXPECT_FALSE(is_regular_file_within(entry(file_attribute_directory, 0, 0), limit));
}

}  // namespace
}  // namespace tessaryn
