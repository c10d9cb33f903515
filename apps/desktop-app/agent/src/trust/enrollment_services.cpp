#include "trust/enrollment_services.hpp"

#include "base/logging.hpp"

namespace tessaryn {

Task<Status> policy_not_verified(std::shared_ptr<const DesktopAgentCredentials>) {
  log_warn(enrollment_log_target,
           "The organization policy was not verified: policy verification is not available in this build.");
  co_return Status{};
}

EnrollmentServices production_enrollment_services() {
  EnrollmentServices services;
  services.identity = system_identity_sources();
  services.control_plane = production_control_plane_target();
  services.read_managed_enrollment = [] { return read_managed_enrollment(); };
  services.verify_policy = policy_not_verified;
  return services;
}

}  // namespace tessaryn
