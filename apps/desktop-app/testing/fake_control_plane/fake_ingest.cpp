/*
 * Registers the POST /v1/mcp handler. It re-encodes each parsed JSON body canonically, hashes it
 * and checks the MCP agent's data-plane proof over that hash. It records every parsed report under
 * the shared mutex and answers 401 or the configured status.
 */
#include "testing/fake_control_plane/fake_ingest.hpp"

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace tessaryn::testing {

FakeInventoryIngest::FakeInventoryIngest(FakeControlPlane& server, DeviceKeyLookup device_keys, int status) {
  // Capturing the shared_ptr keeps the report store alive for as long as the route exists.
  server.route("POST", "/v1/mcp", [state = state_, keys = std::move(device_keys), status](const RecordedRequest& request) {
    IngestedInventory report;
    report.request = request;
    auto body = parse_json_strict(request.body);
    if (!body) return FakeReply::json(400, R"({"error":"invalid json"})");
    report.canonical_body = encode_canonical_json(*body);
    report.body_hash = sha256_hex(report.canonical_body);
    report.proof = check_data_plane_proof(request, keys, "MCP_AGENT", "POST", "/v1/mcp", report.body_hash);
    report.proof_verified = report.proof.valid;
    const bool verified = report.proof_verified;
    {
      std::lock_guard lock(state->mutex);
      state->reports.push_back(std::move(report));
    }
    // The report is stored before this refusal, so tests also see failed proofs; only unparsable
    // bodies go unrecorded.
    if (!verified) return FakeReply::json(401, R"({"error":"proof"})");
    return FakeReply::json(status, R"({"accepted":true})");
  });
}

std::vector<IngestedInventory> FakeInventoryIngest::reports() const {
  std::lock_guard lock(state_->mutex);
  return state_->reports;
}

}  // namespace tessaryn::testing
