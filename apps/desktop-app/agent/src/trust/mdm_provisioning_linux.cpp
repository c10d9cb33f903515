// Where an administrator places the managed configuration on Linux: under /etc.
#include "trust/mdm_provisioning.hpp"

namespace tessaryn {

std::filesystem::path managed_enrollment_path() { return "/etc/tessaryn/managed.json"; }

}  // namespace tessaryn
