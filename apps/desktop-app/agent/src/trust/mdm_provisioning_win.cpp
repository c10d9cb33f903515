// Where an administrator places the managed configuration on Windows: under ProgramData.
#include "trust/mdm_provisioning.hpp"

#include "platform/known_folders.hpp"

namespace tessaryn {

std::filesystem::path managed_enrollment_path() {
  std::filesystem::path program_data = platform::known_folder(platform::KnownFolder::program_data)
                                           .value_or(std::filesystem::path(L"C:\\ProgramData"));
  return program_data / "Tessaryn" / "managed.json";
}

}  // namespace tessaryn
