#include "base/file_read.hpp"

#include <algorithm>
#include <fstream>

#include "base/secret.hpp"

namespace tessaryn {

std::optional<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t limit,
                                             std::size_t expected_size) {
  // Unbuffered: the bytes go straight into the buffer below, which the caller may wipe; a
  // stream buffer of its own would be freed still holding them.
  std::ifstream in;
  in.rdbuf()->pubsetbuf(nullptr, 0);
  in.open(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte beyond the expected size shows at once whether the file grew.
  std::string bytes(std::min(limit, expected_size < limit ? expected_size + 1 : limit), '\0');
  std::size_t filled = 0;
  for (;;) {
    in.read(bytes.data() + filled, static_cast<std::streamsize>(bytes.size() - filled));
    filled += static_cast<std::size_t>(in.gcount());
    if (in.bad()) {
      wipe(bytes);
      return std::nullopt;
    }
    if (filled < bytes.size() || bytes.size() == limit) break;
    // It grew: a larger buffer, and the outgrown one wiped, since it may hold a secret.
    std::string larger(std::min(limit, bytes.size() * 2), '\0');
    std::copy_n(bytes.data(), filled, larger.data());
    wipe(bytes);
    bytes = std::move(larger);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace tessaryn
