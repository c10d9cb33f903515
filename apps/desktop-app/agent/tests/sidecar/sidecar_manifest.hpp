/*
 * Builds the sidecar manifest as an ordered_json, so its members serialize in the order written
 * here rather than sorted. The two record names serve both as the launch source and script
 * argument and as the artifact names. Each artifact records the byte size and sha256_hex digest of
 * the content passed in, so a test can write files under those names and get a manifest that
 * matches them.
 */
#pragma once
// The manifest the packaging build writes beside the packaged desktop agent, for a runtime and a
// script with the given contents.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"

namespace tessaryn::testing {

inline constexpr std::string_view sidecar_runtime_record = "tessaryn-desktop-runtime-x86_64-pc-windows-msvc.exe";
inline constexpr std::string_view sidecar_script_record = "tessaryn-desktop-agent-sidecar.cjs";

// An empty content string still yields an artifact entry for that name, with size 0.
inline nlohmann::ordered_json sidecar_manifest(std::string_view agent_version, std::string_view runtime_content,
                                               std::string_view script_content) {
  using nlohmann::ordered_json;
  return ordered_json{
      {"schemaVersion", 1},
      {"product", "Tessaryn Desktop Agent Tauri Sidecar"},
      {"agentVersion", agent_version},
      {"targetTriple", "x86_64-pc-windows-msvc"},
      {"nodeVersion", "v22.15.0"},
      {"launch",
       {{"externalBinaryBaseName", "tessaryn-desktop-runtime"},
        {"externalBinarySource", sidecar_runtime_record},
        {"arguments", {sidecar_script_record}},
        {"bootstrapProtocol", "stdin-json-v1"},
        {"controlProtocol", "loopback-http-token-v1"}}},
      {"tauriBundleContract",
       {{"externalBin", {"binaries/tessaryn-desktop-runtime"}},
        {"resources", {"resources/tessaryn-desktop-agent-sidecar.cjs", "resources/sidecar-manifest.json"}},
        {"resourceRelativeName", "tessaryn-desktop-agent-sidecar.cjs"}}},
      {"artifacts",
       ordered_json::array(
           {{{"name", sidecar_runtime_record}, {"size", runtime_content.size()}, {"sha256", sha256_hex(runtime_content)}},
            {{"name", sidecar_script_record}, {"size", script_content.size()}, {"sha256", sha256_hex(script_content)}}})},
  };
}

}  // namespace tessaryn::testing
