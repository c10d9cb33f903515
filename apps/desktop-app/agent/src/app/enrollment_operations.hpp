#pragma once
// The enrolment operations of the table: browser and token enrolment, the completion of a
// browser authorization (deep links and the loopback callback) and the start-up resumption of
// provisioning, with the desktop agent started from the application state.
#include <memory>

#include "app/background_tasks.hpp"
#include "core/agent_operations.hpp"
#include "trust/enrollment_services.hpp"

namespace tessaryn {

// The product's enrolment services; the desktop agent starts through `start`.
EnrollmentServices agent_enrollment_services(DesktopAgentStart start);

// Points the enrolment slots of `operations` and the start-up resumption of `tasks` at the real
// operations over `services`.
void bind_enrollment_operations(AgentOperations& operations, BackgroundTaskServices& tasks,
                                EnrollmentServicesPtr services);

}  // namespace tessaryn
