#include "platform/signer_check.hpp"

namespace tessaryn::platform {

// Linux programs carry no Authenticode signatures: there is no comparer to start.
std::filesystem::path system_powershell_path() { return {}; }

bool shares_signer_with_running_program(const std::filesystem::path&, std::chrono::milliseconds) {
  return false;
}

}  // namespace tessaryn::platform
