#pragma once
// The SHA-256 compression function (FIPS 180-4), over whole 64-byte blocks. base/crypto.hpp builds
// the hash and HMAC on it; nothing else should need it.
#include <cstddef>
#include <cstdint>

namespace tessaryn::detail {

// Runs with the processor's SHA extensions when it has them (several times faster), otherwise
// in portable code; both give the same state.
void sha256_blocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

// Both forms, for tests that compare them.
void sha256_blocks_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);
// False (and nothing done) where the processor lacks the extensions.
bool sha256_blocks_with_cpu_extensions(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

}  // namespace tessaryn::detail
