/*
 * Builds, signs and posts the MCP inventory report, and runs the periodic task that drives it.
 * Each tick the reporter checks that a report is due, scans on a blocking thread and stores a copy
 * in the cache. It then hands the list to send_mcp_inventory_report on another blocking thread.
 * Sending builds the body, hashes its canonical form, signs it, checks the target URL and posts
 * it, returning the sentence of the first failing step. The only state the ticks share is
 * last_success, read and set under its lock, which gates the next report.
 */
#include "mcp/mcp_reporter.hpp"

#include "base/constants.hpp"
#include "base/crypto.hpp"
#include "base/interval.hpp"
#include "base/json_writer.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "shell/shell.hpp"
#include "trust/credential_vault.hpp"

namespace tessaryn {

namespace {

constexpr std::string_view encode_failed = "The MCP inventory body could not be encoded.";

// C0 controls, DEL and the C1 range; for example U+0085 counts as a control.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The first `maximum` scalar values.
std::string first_chars(std::string_view text, std::size_t maximum) {
  std::size_t at = 0;
  // Steps by whole decoded sequences so a multi-byte character is never split: "aé" with maximum 1
  // keeps one byte, with maximum 2 all three; each step, valid or not, counts as one.
  for (std::size_t kept = 0; at < text.size() && kept < maximum; ++kept) at += decode_utf8_at(text, at).length;
  return std::string(text.substr(0, at));
}

}  // namespace

std::string sanitize_inventory_text(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = decode_utf8_at(text, at);
    const std::string_view piece = text.substr(at, step.length);
    at += step.length;
    // Only valid code points can be dropped; invalid bytes are copied as they stand. A space is
    // written only before the next kept piece and only if output exists, so "  a\t\n b " becomes
    // "a b".
    if (step.valid && (is_control(step.code_point) || is_unicode_white_space(step.code_point))) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += piece;
  }
  return out;
}

nlohmann::ordered_json build_mcp_report(std::span<const DiscoveredServer> servers) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const DiscoveredServer& server : servers) {
    std::string client = sanitize_inventory_text(server.client);
    // Falls back when nothing remains after sanitizing, so the name never starts with ": ".
    if (client.empty()) client = "desktop";
    std::string name = sanitize_inventory_text(server.name);
    if (name.empty()) name = "unnamed server";
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    // Cut after joining, so a long client name shortens the server name; "cursor" and "files" give
    // "cursor: files".
    item["name"] = first_chars(client + ": " + name, mcp_report_name_max_chars);
    if (server.command) item["command"] = *server.command;
    if (server.url) item["url"] = *server.url;
    // No tools are reported, only an empty array.
    item["tools"] = nlohmann::ordered_json::array();
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["servers"] = std::move(list);
  return report;
}

Result<std::string> encode_canonical_inventory_json(const nlohmann::ordered_json& value) {
  // Texts that are not UTF-8 cannot be encoded; the canonical writer would replace them.
  if (!dump_json_checked(value)) return fail(std::string(encode_failed));
  return encode_canonical_json(value);
}

SignDataPlaneRequest device_data_plane_signing(ProofSources sources) {
  return [sources = std::move(sources)](std::string_view service, std::string_view method, std::string_view path,
                                        std::string_view body_hash) -> Result<ReportProofHeaders> {
    auto headers = sign_data_plane_request(service, method, path, body_hash, sources);
    if (!headers) return fail(std::move(headers.error()));
    return ReportProofHeaders(headers->begin(), headers->end());
  };
}

McpReportServices system_mcp_report_services(SignDataPlaneRequest sign) {
  return McpReportServices{
      .read_mcp_credential = []() -> Result<SecretString> {
        auto entry = read_vault_entry(VaultEntry::grant_mcp_agent);
        if (!entry) return fail("The MCP inventory credential is unavailable.");
        return std::move(*entry);
      },
      .sign_data_plane_request = std::move(sign),
      .make_transport = [](const HttpClientSettings& settings) { return make_http_transport(settings); },
      .ingest_origin = std::string(constants::ingest_origin),
  };
}

Result<SignedInventoryRequest> sign_mcp_inventory_request(std::string_view body_hash,
                                                          const McpReportServices& services) {
  auto credential = services.read_mcp_credential();
  // The credential is read again here, and a failure gives this fixed sentence; a signing failure
  // passes its own sentence through.
  if (!credential) return fail("The MCP inventory credential is unavailable.");
  // Service, method and path are fixed and must match the "v1/mcp" target resolved in
  // send_mcp_inventory_report.
  auto headers = services.sign_data_plane_request("MCP_AGENT", "POST", "/v1/mcp", body_hash);
  if (!headers) return fail(headers.error());
  return SignedInventoryRequest{std::move(*credential), std::move(*headers)};
}

Status send_mcp_inventory_report(std::span<const DiscoveredServer> servers, const McpReportServices& services) {
  const nlohmann::ordered_json report = build_mcp_report(servers);
  auto canonical = encode_canonical_inventory_json(report);
  if (!canonical) return fail(canonical.error());
  // The posted body is the ordinary dump of the same report, while the proof binds the hash of its
  // canonical text.
  auto body = dump_json_checked(report);
  if (!body) return fail(std::string(encode_failed));
  const std::string body_hash = sha256_hex(*canonical);

  auto signed_request = sign_mcp_inventory_request(body_hash, services);
  if (!signed_request) return fail(signed_request.error());

  std::string origin = services.ingest_origin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  auto base = Url::parse(origin + "/");
  if (!base) return fail("The Tessaryn ingest URL is invalid.");
  auto url = base->resolve("v1/mcp");
  if (!url) return fail("The MCP inventory URL is invalid.");
  // Rejects a resolved URL that left the configured origin or is not HTTPS, before any transport
  // is built.
  if (!same_origin(*url, *base) || url->scheme() != "https") {
    return fail("MCP inventory must use the configured secure ingest origin.");
  }

  auto transport = services.make_transport(HttpClientSettings{
      .user_agent = "Tessaryn-Desktop/0.4.1",
      .connect_timeout = std::chrono::seconds(5),
      .total_timeout = std::chrono::seconds(15),
  });
  if (!transport) return fail("Tessaryn could not initialize MCP inventory reporting.");

  const SecretString authorization = bearer_authorization(signed_request->credential.expose());
  std::vector<HttpHeaderView> headers{{"Authorization", authorization.expose()},
                                      {"x-tessaryn-client-name", "Tessaryn Desktop MCP inventory"},
                                      {"x-tessaryn-client-version", "0.4.1"}};
  // Proof headers follow the fixed ones, in the signer's order; Content-Type goes last.
  for (const auto& [name, value] : signed_request->proof_headers) headers.push_back({name, value});
  headers.push_back({"Content-Type", "application/json"});
  const std::string target = url->href();
  // The response body is never read: the cap keeps a large answer from being streamed in.
  auto outcome = (*transport)->send(HttpRequest{.method = "POST", .url = target, .headers = headers,
                                                .body = *body, .max_body_bytes = 65536});
  if (!outcome) return fail("MCP inventory could not reach Tessaryn.");
  // Only 2xx counts as success; a 3xx answer is reported as a failure with its code.
  if (outcome->status < 200 || outcome->status > 299) {
    return fail("MCP inventory reporting returned HTTP " + std::to_string(outcome->status) + ".");
  }
  return {};
}

Task<void> run_mcp_inventory_reporter(McpInventoryReporter reporter) {
  Interval interval(reporter.clock, mcp_report_period, MissedTickBehavior::Delay);
  for (;;) {
    co_await interval.tick();
    // Without a supervisor the tick does nothing, not even a scan.
    if (!reporter.has_supervisor()) continue;
    const SteadyTime now = reporter.clock.steady_now();
    // Whole seconds, truncated: a success at t skips a tick at t+899.9 s (899) but not one at
    // t+900 s.
    const bool recent = reporter.last_success->with([&](std::optional<SteadyTime>& last) {
      return last && std::chrono::duration_cast<std::chrono::seconds>(now - *last) <= mcp_report_quiet_seconds;
    });
    if (recent) continue;

    bool credential = false;
    // A thrown check is treated like a missing credential: nothing happens until the next tick.
    try {
      credential = co_await run_blocking(reporter.check_mcp_service_credential);
    } catch (...) {
      continue;
    }
    if (!credential) continue;

    auto scanned = co_await run_inventory_scan(reporter.scan, std::string(mcp_reporter_log_target));
    if (!scanned) continue;
    std::vector<DiscoveredServer> servers = std::move(*scanned);
    // The cache gets a clone before the list moves into the send lambda, so it is refreshed even
    // when sending fails.
    reporter.store(clone_discovered_servers(servers));

    // Preset so that an exception from the blocking send still counts as a failure and is logged
    // with this sentence.
    Status sent = fail(std::string("The MCP inventory signing task did not complete."));
    try {
      auto send = [&reporter, list = std::move(servers)]() mutable { return reporter.send(std::move(list)); };
      sent = co_await run_blocking(send);
    } catch (...) {
    }
    if (sent) {
      const SteadyTime done = reporter.clock.steady_now();
      // Set only on success, so after a failure the next tick tries again.
      reporter.last_success->set(done);
    } else {
      log_warn(mcp_reporter_log_target, "MCP inventory reporting failed: " + sent.error());
    }
  }
}

Task<void> run_mcp_inventory_reporter(std::shared_ptr<Shell> app, SignDataPlaneRequest sign) {
  AsyncClock& clock = app->clock();
  // Shared so that every copy of the send lambda refers to one McpReportServices.
  auto services = std::make_shared<McpReportServices>(system_mcp_report_services(std::move(sign)));
  co_await run_mcp_inventory_reporter(McpInventoryReporter{
      .clock = clock,
      .has_supervisor = [app] { return get_app_state(app).desktop_supervisor->read() != nullptr; },
      .last_success = get_app_state(app).mcp_report_state,
      .check_mcp_service_credential = [] { return read_vault_entry(VaultEntry::grant_mcp_agent).has_value(); },
      .scan = [] { return scan_mcp_client_configs(); },
      .store =
          [app, &clock](std::vector<DiscoveredServer> servers) {
            // The cache entry is stamped with the steady time of storing, not of scanning.
            update_mcp_inventory_cache(*get_app_state(app).mcp_inventory, std::move(servers), clock.steady_now());
          },
      .send = [services](std::vector<DiscoveredServer> servers) { return send_mcp_inventory_report(servers, *services); },
  });
}

}  // namespace tessaryn
