// The file observer's check of an executed file's first bytes (the Linux trace reads them from
// every program opened for execution). Beyond not crashing: bytes added after a head that holds
// a whole program interpreter's headers leave it one.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "trace_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  const std::span<const std::byte> head(bytes, size);
  if (tessaryn::observer::is_elf_program_interpreter(head)) {
    std::vector<std::byte> longer(head.begin(), head.end());
    longer.insert(longer.end(), head.begin(), head.end());
    FUZZ_CHECK(tessaryn::observer::is_elf_program_interpreter(longer));
  }
  return 0;
}
