#pragma once
// What enrolment and provisioning reach outside their own logic: the vault, the identity's
// random source, the control plane, the clock, the device-management file, the policy check
// and the start of the desktop agent. The product takes production_enrollment_services() with
// the two calls of higher layers filled in by the agent shell; tests swap any of them.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async_clock.hpp"
#include "base/constants.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "core/app_state.hpp"
#include "trust/control_plane.hpp"
#include "trust/credential_vault.hpp"
#include "trust/endpoint_identity.hpp"
#include "trust/mdm_provisioning.hpp"
#include "trust/policy_download.hpp"

namespace tessaryn {

inline constexpr std::string_view enrollment_log_target = "tessaryn_desktop_lib::services::enrollment";
inline constexpr std::string_view browser_enrollment_log_target =
    "tessaryn_desktop_lib::services::browser_enrollment";

// Downloads and verifies the organisation's policy once with the desktop agent's credential
// (signed for DESKTOP_AGENT); the policy itself is not kept. A failure ends provisioning.
using VerifyPolicyOnce = std::function<Task<Status>(std::shared_ptr<const DesktopAgentCredentials> credentials)>;

// The check through the protection service: fetch_policy_with_proof at the credentials' ingest
// origin, the bundle verified and then dropped; the download's sentence on failure.
VerifyPolicyOnce verify_policy_by_download(PolicyDownloadTarget target = {});

// (Re)starts the packaged desktop agent from the application state (the agent shell's
// launch_desktop_agent): nothing, or the start's sentence.
using LaunchDesktopAgent = std::function<Task<Status>(AppState state, std::shared_ptr<DesktopAgentCredentials>)>;

struct EnrollmentServices {
  CredentialVault* vault = nullptr;  // the process's vault when null
  IdentitySources identity;
  ControlPlaneTarget control_plane;
  AsyncClock* clock = &real_async_clock();
  std::function<Result<std::optional<ManagedEnrollment>>()> read_managed_enrollment;
  VerifyPolicyOnce verify_policy;
  LaunchDesktopAgent launch_desktop_agent;
  // Tests: makes binding the named loopback address ("127.0.0.1:0", "[::1]:0") fail.
  std::function<bool(std::string_view address)> refuse_loopback_bind;
  // The built-in ingest origin the provisioned credentials go with.
  std::string ingest_origin = std::string(constants::ingest_origin);

  CredentialVault& the_vault() const { return vault != nullptr ? *vault : process_credential_vault(); }
};

// The system's vault, identity sources, control plane and clock, the device-management file,
// the policy download, and no desktop-agent start (provisioning then fails as without a packaged
// desktop agent until it is set).
EnrollmentServices production_enrollment_services();

using EnrollmentServicesPtr = std::shared_ptr<const EnrollmentServices>;

}  // namespace tessaryn
