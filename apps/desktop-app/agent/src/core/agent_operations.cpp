#include "core/agent_operations.hpp"

namespace tessaryn {

// Beside its record: trust's enrolment emits it as an event and the app's commands reply with it.
nlohmann::ordered_json browser_enrollment_status_json(const BrowserEnrollmentStatus& status) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["phase"] = status.phase;
  json["message"] = status.message;
  return json;
}

}  // namespace tessaryn
