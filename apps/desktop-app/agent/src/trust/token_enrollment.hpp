#pragma once
// Enrolment with a device enrolment token an administrator issued: the device's identity and
// the token go to the control plane, the answer is checked against this device, stored all or
// nothing, and provisioned.
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "core/app_state.hpp"
#include "trust/browser_enrollment.hpp"
#include "trust/enrollment_services.hpp"

namespace tessaryn {

// After trimming: 64 to 256 ASCII letters, digits, "-" or "_", starting with the token prefix.
// Gives the trimmed token.
Result<SecretString> check_enrollment_token(std::string_view token);

Task<Result<BrowserEnrollmentStatus>> enroll_with_token(EnrollmentServicesPtr services, AppState state,
                                                 std::shared_ptr<SecretString> token);

}  // namespace tessaryn
