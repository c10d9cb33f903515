/*
 * Classifies a FileMetadata by its attribute bits and reparse tag. Each test builds on the
 * narrower ones, so is_plain_file and is_regular_file_within exclude directories, name surrogates
 * and the four special-file tags.
 */
#include "base/file_metadata.hpp"

namespace tessaryn {

bool is_directory(const FileMetadata& m) { return (m.attributes & file_attribute_directory) != 0; }

bool is_reparse_point(const FileMetadata& m) {
  return (m.attributes & file_attribute_reparse_point) != 0;
}

bool is_symbolic_link(const FileMetadata& m) {
  // Junctions and mount points pass too, since reparse_tag_mount_point carries the surrogate bit.
  return is_reparse_point(m) && (m.reparse_tag & reparse_tag_name_surrogate_bit) != 0;
}

bool is_special_file(const FileMetadata& m) {
  if (!is_reparse_point(m)) return false;
  switch (m.reparse_tag) {
    case reparse_tag_af_unix:
    case reparse_tag_lx_fifo:
    case reparse_tag_lx_chr:
    case reparse_tag_lx_blk:
      return true;
    default:
      return false;
  }
}

bool is_plain_file(const FileMetadata& m) {
  return !is_directory(m) && !is_symbolic_link(m) && !is_special_file(m);
}

bool is_regular_file_within(const FileMetadata& m, std::uint64_t max_size) {
  return is_plain_file(m) && m.size <= max_size;
}

}  // namespace tessaryn
