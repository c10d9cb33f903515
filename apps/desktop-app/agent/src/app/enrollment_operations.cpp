#include "app/enrollment_operations.hpp"

#include <utility>

#include "app/background_tasks.hpp"
#include "trust/browser_enrollment.hpp"
#include "trust/service_grants.hpp"
#include "trust/token_enrollment.hpp"

namespace tessaryn {

EnrollmentServicesPtr agent_enrollment_services(std::weak_ptr<const AgentOperations> self) {
  EnrollmentServices services = production_enrollment_services();
  services.launch_desktop_agent = [self](AppState state,
                                         std::shared_ptr<DesktopAgentCredentials> credentials) -> Task<Status> {
    AgentOperationsPtr operations = self.lock();
    if (!operations) {
      return []() -> Task<Status> { co_return fail("Desktop protection is not available in this build."); }();
    }
    return launch_desktop_agent(std::move(state), std::move(credentials), std::move(operations));
  };
  return std::make_shared<const EnrollmentServices>(std::move(services));
}

void bind_enrollment_operations(AgentOperations& operations, EnrollmentServicesPtr services) {
  operations.begin_browser_enrollment = [services](AppHandle app, AppState state, std::optional<std::string> locale) {
    return begin_browser_enrollment(services, std::move(app), std::move(state), std::move(locale));
  };
  operations.enroll_with_token = [services](AppState state, std::shared_ptr<SecretString> token) {
    return enroll_with_token(services, std::move(state), std::move(token));
  };
  operations.authorization_completion = [services](AppHandle app, std::string callback_url) {
    return run_browser_enrollment_completion(services, std::move(app), std::move(callback_url));
  };
  operations.resume_pending_service_activation = [services](AppState state) {
    return resume_pending_service_activation(services, std::move(state));
  };
}

}  // namespace tessaryn
