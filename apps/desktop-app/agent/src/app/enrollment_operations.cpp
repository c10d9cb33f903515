/*
 * Adapts the trust module's enrolment functions to the operations table. agent_enrollment_services
 * starts from the production services and replaces only the desktop-agent launch with one bound to
 * the given start. bind_enrollment_operations stores one lambda per slot, and all of them share
 * the same services pointer.
 */
#include "app/enrollment_operations.hpp"

#include <utility>

#include "trust/browser_enrollment.hpp"
#include "trust/service_grants.hpp"
#include "trust/token_enrollment.hpp"

namespace tessaryn {

EnrollmentServices agent_enrollment_services(DesktopAgentStart start) {
  EnrollmentServices services = production_enrollment_services();
  services.launch_desktop_agent = [start = std::move(start)](AppState state,
                                                             std::shared_ptr<DesktopAgentCredentials> credentials) {
    // State and credentials are moved into the launch. start is passed from the lambda's own copy,
    // so the launch can be called more than once.
    return launch_desktop_agent(std::move(state), std::move(credentials), start);
  };
  return services;
}

void bind_enrollment_operations(AgentOperations& operations, BackgroundTaskServices& tasks,
                                EnrollmentServicesPtr services) {
  operations.begin_browser_enrollment = [services](AppHandle app, AppState state, std::optional<std::string> locale) {
    return begin_browser_enrollment(services, std::move(app), std::move(state), std::move(locale));
  };
  operations.enroll_with_token = [services](AppState state, std::shared_ptr<SecretString> token) {
    return enroll_with_token(services, std::move(state), std::move(token));
  };
  // This is the slot the deep-link handlers call; it returns the completion's task without running
  // it.
  operations.authorization_completion = [services](AppHandle app, std::string callback_url) {
    return run_browser_enrollment_completion(services, std::move(app), std::move(callback_url));
  };
  tasks.resume_pending_service_activation = [services](AppState state) {
    return resume_pending_service_activation(services, std::move(state));
  };
}

}  // namespace tessaryn
