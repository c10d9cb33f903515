#pragma once
// Reading a whole file that may only be so large.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tessaryn {

// What the file holds, but at most `limit` bytes (pass one more than the largest size allowed to
// tell a file that is too large). The buffer is sized from `expected_size` (its size as a metadata
// read gave it), so a small file takes little memory and a file that did not change is read into
// one allocation; a file that grew since is read on up to the limit, and every buffer it outgrew
// is wiped. None when the file cannot be opened or read.
std::optional<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t limit,
                                             std::size_t expected_size);

}  // namespace tessaryn
