#pragma once
// The MCP inventory report: a fresh scan, turned into an McpReport, signed as a data-plane
// request of the MCP agent service (the proof binds the SHA-256 of the body's canonical form)
// and posted to "v1/mcp" on the built-in ingest origin; at most once every 900 s after a
// success, again on the next 60 s tick after a failure.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async_clock.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "core/app_state.hpp"
#include "mcp/mcp_scanner.hpp"
#include "platform/http_transport.hpp"
#include "trust/data_plane_proof.hpp"

namespace tessaryn {

inline constexpr std::string_view mcp_reporter_log_target = "tessaryn_desktop_lib";
inline constexpr std::size_t mcp_report_name_max_chars = 193;
inline constexpr Clock::Duration mcp_report_period = std::chrono::seconds(60);
// A report follows a success only when more than 899 whole seconds have passed.
inline constexpr std::chrono::seconds mcp_report_quiet_seconds{899};

// Control characters to spaces, runs of white space to one space, both ends trimmed.
std::string sanitize_inventory_text(std::string_view text);

// The body as sent ("servers": name, command, url, tools; absent members left out).
nlohmann::ordered_json build_mcp_report(std::span<const DiscoveredServer> servers);

// The canonical text the proof binds: members sorted by the bytes of their names, compact.
Result<std::string> encode_canonical_inventory_json(const nlohmann::ordered_json& value);

using ReportProofHeaders = std::vector<std::pair<std::string, std::string>>;

// The trust subsystem's signing of a data-plane request (service, method, path, body hash).
using SignDataPlaneRequest = std::function<Result<ReportProofHeaders>(std::string_view service, std::string_view method,
                                                                std::string_view path, std::string_view body_hash)>;
// The device's own signing in process (trust's sign_data_plane_request), its headers in name
// order.
SignDataPlaneRequest device_data_plane_signing(ProofSources sources = {});

// What sending a report reads and talks to.
struct McpReportServices {
  std::function<Result<SecretString>()> read_mcp_credential;  // vault entry "grant.mcp-agent"
  SignDataPlaneRequest sign_data_plane_request;
  // Builds the HTTPS client with the given settings.
  std::function<Result<std::unique_ptr<HttpTransport>>(const HttpClientSettings&)> make_transport;
  std::string ingest_origin;
};
McpReportServices system_mcp_report_services(SignDataPlaneRequest sign);

struct SignedInventoryRequest {
  SecretString credential;
  ReportProofHeaders proof_headers;
};
// Blocking: reads the credential again and signs POST /v1/mcp for the body hash.
Result<SignedInventoryRequest> sign_mcp_inventory_request(std::string_view body_hash, const McpReportServices& services);

// One report of the list; the sentence of the first failure. Blocking (signing and HTTPS).
Status send_mcp_inventory_report(std::span<const DiscoveredServer> servers, const McpReportServices& services);

// The reporter task's world.
struct McpInventoryReporter {
  AsyncClock& clock;
  std::function<bool()> has_supervisor;
  std::shared_ptr<Locked<std::optional<SteadyTime>>> last_success;
  std::function<bool()> check_mcp_service_credential;  // blocking
  std::function<std::vector<DiscoveredServer>()> scan;  // blocking
  std::function<void(std::vector<DiscoveredServer>)> store;
  std::function<Status(std::vector<DiscoveredServer>)> send;  // blocking
};

// Every 60 s (the first tick at once, late ticks not made up): when a supervisor exists, no
// success is more recent than 899 whole seconds and the credential reads, scans, refreshes
// the cache and sends. Never returns.
Task<void> run_mcp_inventory_reporter(McpInventoryReporter reporter);
// As setup spawns it, with the given signing.
Task<void> run_mcp_inventory_reporter(std::shared_ptr<Shell> app, SignDataPlaneRequest sign);

}  // namespace tessaryn
