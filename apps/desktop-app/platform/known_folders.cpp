/*
 * Gives this process one shared system set of known folders, and reads ProgramData from the
 * environment.
 */
#include "platform/known_folders.hpp"

namespace tessaryn::platform {

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
  // Made once, on the first call, with the default system environment lookup, then shared by every
  // later call.
  static const auto folders = make_system_known_folders();
  return folders->get(folder);
}

std::optional<std::filesystem::path> program_data_from_environment(
    const EnvironmentLookup& environment) {
  auto value = environment("ProgramData");
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace tessaryn::platform
