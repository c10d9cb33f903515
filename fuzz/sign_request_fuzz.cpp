// The loopback proof signer's reading of one request (outside input from any local process) and
// the canonical target it signs.
// Properties: an accepted request written back reads as the same request; the canonical target
// of a path is its own canonical target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_record.hpp"
#include "base/json_writer.hpp"
#include "trust/data_plane_proof.hpp"
#include "trust/proof_signer.hpp"

using namespace tessaryn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto request = parse_sign_request(bytes);
  if (request) {
    auto again = parse_sign_request(dump_json(to_ordered_json(*request)));
    if (!again || again->schema_version != request->schema_version || !again->token.equals(request->token.expose()) ||
        again->method != request->method || again->path != request->path || again->body_hash != request->body_hash) {
      std::abort();
    }
  }
  const std::string_view path = request ? std::string_view(request->path) : bytes;
  if (auto target = canonical_proof_target(path)) {
    auto twice = canonical_proof_target(*target);
    if (!twice || *twice != *target) std::abort();
  }
  return 0;
}
