#pragma once
// The ingest service's MCP inventory endpoint (POST /v1/mcp) on the fake control plane. It
// encodes the received JSON body canonically (members sorted by the bytes of their names,
// compact), hashes that text with SHA-256 and hands the hash with the request to a verifier of
// the proof headers; a request whose proof does not verify is answered 401.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fake_control_plane/fake_control_plane.hpp"

namespace tessaryn::testing {

struct IngestedInventory {
  RecordedRequest request;
  std::string canonical_body;  // the text the proof binds
  std::string body_hash;       // its SHA-256, lower-case hexadecimal
  bool proof_verified = false;
};

// True when the request's proof headers sign POST /v1/mcp with this body hash.
using InventoryProofVerifier = std::function<bool(const RecordedRequest& request, const std::string& body_hash)>;

class FakeInventoryIngest {
 public:
  // Registers the route; `status` is the answer to a verified report.
  FakeInventoryIngest(FakeControlPlane& server, InventoryProofVerifier verifier, int status = 200);
  std::vector<IngestedInventory> reports() const;

 private:
  struct State {
    std::mutex mutex;
    std::vector<IngestedInventory> reports;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tessaryn::testing
