// The packaged sidecar's manifest: an accepted manifest written back from its record is accepted
// again as the same record, and the contract check gives the same answer for both.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/json_writer.hpp"
#include "fuzz_support.hpp"
#include "sidecar/packaged_sidecar.hpp"

namespace {

// The manifest as the packaging build writes it.
nlohmann::ordered_json write(const tessaryn::SidecarManifest& m) {
  // Built as an explicit array, so a manifest with no artifacts still writes "artifacts": []
  // rather than null.
  nlohmann::ordered_json artifacts = nlohmann::ordered_json::array();
  for (const auto& a : m.artifacts) artifacts.push_back({{"name", a.name}, {"size", a.size}, {"sha256", a.sha256}});
  // ordered_json keeps the keys in this order, so two equal manifests always dump to identical
  // text.
  return {
      {"schemaVersion", m.schema_version},
      {"product", m.product},
      {"agentVersion", m.agent_version},
      {"targetTriple", m.target_triple},
      {"nodeVersion", m.node_version},
      {"launch",
       {{"externalBinaryBaseName", m.launch.external_binary_base_name},
        {"externalBinarySource", m.launch.external_binary_source},
        {"arguments", m.launch.arguments},
        {"bootstrapProtocol", m.launch.bootstrap_protocol},
        {"controlProtocol", m.launch.control_protocol}}},
      {"tauriBundleContract",
       {{"externalBin", m.tauri_bundle_contract.external_bin},
        {"resources", m.tauri_bundle_contract.resources},
        {"resourceRelativeName", m.tauri_bundle_contract.resource_relative_name}}},
      {"artifacts", artifacts},
  };
}

// Compares two manifests by their written text, which covers every field write emits, including
// each artifact.
bool same(const tessaryn::SidecarManifest& a, const tessaryn::SidecarManifest& b) {
  return tessaryn::dump_json(write(a)) == tessaryn::dump_json(write(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is parsed as the packaged sidecar's manifest. A refused one must give a non-empty
  // reason.
  auto manifest = tessaryn::parse_sidecar_manifest(tessaryn::fuzz::as_text(data, size));
  if (!manifest) {
    FUZZ_CHECK(!manifest.error().empty());
    return 0;
  }
  // Writing from the record drops anything the parser did not keep, so the written text is the
  // manifest's normalized form.
  const std::string written = tessaryn::dump_json(write(*manifest));
  auto again = tessaryn::parse_sidecar_manifest(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(same(*again, *manifest));
  // Writing what was reread must reproduce the same text, making the written form a fixed point.
  FUZZ_CHECK(tessaryn::dump_json(write(*again)) == written);
  // Only whether the contract check passes is compared, not its error text, so both records must
  // pass or both fail.
  FUZZ_CHECK(tessaryn::check_sidecar_manifest_contract(*again).has_value() ==
             tessaryn::check_sidecar_manifest_contract(*manifest).has_value());
  return 0;
}
