#pragma once
// The ingest service's MCP inventory endpoint (POST /v1/mcp) on the fake control plane. It
// encodes the received JSON body canonically (members sorted by the bytes of their names,
// compact), hashes that text with SHA-256 and checks the data-plane proof of the MCP agent
// service over POST /v1/mcp and that hash with the key of the device the proof names; a request
// whose proof does not verify is answered 401.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fake_control_plane/device_trust_routes.hpp"
#include "testing/fake_control_plane/fake_control_plane.hpp"

namespace tessaryn::testing {

struct IngestedInventory {
  RecordedRequest request;
  std::string canonical_body;  // the text the proof binds
  std::string body_hash;       // its SHA-256, lower-case hexadecimal
  CheckedProof proof;
  bool proof_verified = false;
};

class FakeInventoryIngest {
 public:
  // Registers the route; `status` is the answer to a verified report.
  FakeInventoryIngest(FakeControlPlane& server, DeviceKeyLookup device_keys, int status = 200);
  std::vector<IngestedInventory> reports() const;

 private:
  struct State {
    std::mutex mutex;
    std::vector<IngestedInventory> reports;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tessaryn::testing
