/*
 * Builds the production enrolment services and the default policy check. verify_policy_by_download
 * captures a download target and returns a callable that, given the desktop agent's credentials,
 * fetches the policy with proof and reduces the outcome to a plain status; the fetched bundle is
 * dropped.
 */
#include "trust/enrollment_services.hpp"

namespace tessaryn {

namespace {

Task<Status> download_and_verify_policy(PolicyDownloadTarget target,
                                        std::shared_ptr<const DesktopAgentCredentials> credentials) {
  Task<PolicyDownloadResult> fetch =
      fetch_policy_with_proof(credentials->ingest_origin, credentials->service_credential.clone(),
                              credentials->organization_id.clone(), std::move(target));
  // The fetch task is built first and awaited here; on failure only the error's sentence is passed
  // on.
  auto policy = co_await std::move(fetch);
  if (!policy) co_return fail(std::move(policy.error().sentence));
  co_return Status{};
}

}  // namespace

VerifyPolicyOnce verify_policy_by_download(PolicyDownloadTarget target) {
  return [target = std::move(target)](std::shared_ptr<const DesktopAgentCredentials> credentials) {
    return download_and_verify_policy(target, std::move(credentials));
  };
}

EnrollmentServices production_enrollment_services() {
  EnrollmentServices services;
  services.identity = system_identity_sources();
  services.control_plane = production_control_plane_target();
  services.read_managed_enrollment = [] { return read_managed_enrollment(); };
  services.verify_policy = verify_policy_by_download();
  return services;
}

}  // namespace tessaryn
