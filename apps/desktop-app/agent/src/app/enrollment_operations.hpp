#pragma once
// The enrolment operations of the table: browser and token enrolment, the completion of a
// browser authorization (deep links and the loopback callback) and the start-up resumption of
// provisioning, with the desktop agent's start reached back through the table.
#include <memory>

#include "core/agent_operations.hpp"
#include "trust/enrollment_services.hpp"

namespace tessaryn {

// The product's enrolment services; the desktop agent starts through `self`'s operations.
EnrollmentServicesPtr agent_enrollment_services(std::weak_ptr<const AgentOperations> self);

// Points the enrolment slots of `operations` at the real operations over `services`.
void bind_enrollment_operations(AgentOperations& operations, EnrollmentServicesPtr services);

}  // namespace tessaryn
