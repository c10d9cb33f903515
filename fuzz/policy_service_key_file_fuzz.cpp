// The local policy service's key file. Property: any content is accepted exactly when it is
// 32 bytes long, and then the key is those bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "sidecar/policy_service_client.hpp"

namespace {

// One file per fuzzing process, removed when the process ends.
struct KeyFile {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("native-key-fuzz-" + std::to_string(::getpid()) + ".bin");
  ~KeyFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const KeyFile file;
  const std::filesystem::path& path = file.path;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto key = tessaryn::read_native_ipc_secret(path);
  if (key.has_value() != (size == 32)) std::abort();
  if (key && !key->equals(std::span<const std::uint8_t>(data, size))) std::abort();
  return 0;
}
