#pragma once
// The download of the organisation's policy from the protection service (the ingest origin):
// one GET of "/v1/policy" with the service credential and, for the agent's own requests, a
// data-plane proof; no redirects, 15 s for the whole exchange, at most 32 MiB of reply. The
// reply is trusted only after the signature checks (trust/policy_signature.hpp) and the
// bundle's own checks (trust/policy_bundle.hpp).
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "platform/known_folders.hpp"
#include "trust/control_plane.hpp"
#include "trust/data_plane_proof.hpp"
#include "trust/policy_bundle.hpp"

namespace tessaryn {

// Every envelope the verification admits fits: 16 MiB of payload text and eight signatures.
inline constexpr std::size_t policy_reply_limit = 32 * 1024 * 1024;
inline constexpr std::chrono::seconds policy_download_timeout{15};
inline constexpr std::string_view policy_download_log_target = "tessaryn_desktop_lib::services::enrollment";

// A failed download: the sentence for the user and whether the protection service refused the
// credential itself (401 or 403), which the self-revoke takes as proof that the device is gone.
struct PolicyDownloadError {
  std::string sentence;
  bool credential_refused = false;

  friend bool operator==(const PolicyDownloadError&, const PolicyDownloadError&) = default;
};

using PolicyDownloadResult = std::expected<PolicyBundle, PolicyDownloadError>;

// How the download reaches the service and what it verifies with; the product uses the
// defaults, tests reroute the transport and bring their own anchor, clock and environment.
struct PolicyDownloadTarget {
  HttpTransportFactory make_transport;  // the platform's transport when empty
  std::chrono::milliseconds total_timeout = policy_download_timeout;
  Clock* clock = &real_clock();
  platform::EnvironmentLookup environment = platform::system_environment_variable;
  std::string trust_anchors_json;  // the built-in anchors when empty
  ProofSources proof_sources;      // for fetch_policy_with_proof
};

using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;

Task<PolicyDownloadResult> download_signed_policy(std::string protection_service_url, SecretString credential,
                                                  SecretString organization_id, ExtraHeaders extra_headers = {},
                                                  PolicyDownloadTarget target = {});

// The download for the desktop-agent service with a data-plane proof of GET /v1/policy.
Task<PolicyDownloadResult> fetch_policy_with_proof(std::string protection_service_url, SecretString credential,
                                                   SecretString organization_id, PolicyDownloadTarget target = {});

}  // namespace tessaryn
