/*
 * Resolves the known folders on Linux from XDG variables and HOME through an injectable
 * environment lookup, and reads the process environment with getenv. LinuxKnownFolders asks the
 * lookup again on every get, so nothing is cached. An empty or relative value counts as unset, and
 * an XDG folder falls back to a fixed path under HOME.
 */
#include <cstdlib>

#include "platform/known_folders.hpp"

namespace tessaryn::platform {
namespace {

std::optional<std::filesystem::path> absolute_variable(const EnvironmentLookup& environment,
                                                       std::string_view name) {
  auto value = environment(name);
  // An empty value is treated like an unset one, so an empty XDG_DATA_HOME still falls back to
  // HOME.
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

class LinuxKnownFolders final : public KnownFolders {
 public:
  explicit LinuxKnownFolders(EnvironmentLookup environment)
      : environment_(std::move(environment)) {}

  std::optional<std::filesystem::path> get(KnownFolder folder) const override {
    switch (folder) {
      case KnownFolder::local_app_data:
        return xdg("XDG_DATA_HOME", ".local/share");
      case KnownFolder::roaming_app_data:
        return xdg("XDG_CONFIG_HOME", ".config");
      case KnownFolder::profile:
        return absolute_variable(environment_, "HOME");
      case KnownFolder::program_data:
        // Fixed, with no environment lookup at all.
        return std::filesystem::path("/var/lib");
    }
    // Reached only for a value outside the enum's named cases.
    return std::nullopt;
  }

 private:
  std::optional<std::filesystem::path> xdg(std::string_view variable,
                                           std::string_view under_home) const {
    if (auto path = absolute_variable(environment_, variable)) return path;
    auto home = absolute_variable(environment_, "HOME");
    if (!home) return std::nullopt;
    // For example HOME=/home/u with no usable XDG_DATA_HOME gives /home/u/.local/share.
    return *home / std::filesystem::path(std::string(under_home));
  }

  EnvironmentLookup environment_;
};

}  // namespace

std::optional<std::string> system_environment_variable(std::string_view name) {
  // The returned pointer is copied at once into a string, before a later change to the environment
  // could replace it.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> system_environment_path(std::string_view name) {
  auto value = system_environment_variable(name);
  if (!value) return std::nullopt;
  return std::filesystem::path(std::move(*value));
}

std::unique_ptr<KnownFolders> make_system_known_folders(EnvironmentLookup environment) {
  return std::make_unique<LinuxKnownFolders>(std::move(environment));
}

}  // namespace tessaryn::platform
