#pragma once
// The user's and the machine's well-known folders.
//
// | folder           | Windows                               | Linux                                  |
// |------------------|---------------------------------------|----------------------------------------|
// | local_app_data   | FOLDERID_LocalAppData                 | $XDG_DATA_HOME, else $HOME/.local/share |
// | roaming_app_data | FOLDERID_RoamingAppData               | $XDG_CONFIG_HOME, else $HOME/.config    |
// | profile          | FOLDERID_Profile                      | $HOME                                   |
// | program_data     | FOLDERID_ProgramData                  | /var/lib                                |
//
// On Linux an XDG variable counts only when it holds an absolute path; HOME only when it is
// absolute too. The service finds ProgramData through its environment instead:
// program_data_from_environment.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaryn::platform {

enum class KnownFolder { local_app_data, roaming_app_data, profile, program_data };

// Reads one environment variable as UTF-8 text; none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

std::optional<std::string> system_environment_variable(std::string_view name);

// Reads one environment variable as a path; none when it is not set. On Windows the value is
// kept as the system's wide text, so that one which UTF-8 cannot hold (an unpaired surrogate)
// still names its own folder; on Linux it is the variable's bytes.
std::optional<std::filesystem::path> system_environment_path(std::string_view name);

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // None when the system cannot name the folder; the folder may not exist yet.
  virtual std::optional<std::filesystem::path> get(KnownFolder folder) const = 0;
};

// The system's folders. The environment lookup matters on Linux only (tests inject one).
std::unique_ptr<KnownFolders> make_system_known_folders(
    EnvironmentLookup environment = system_environment_variable);

// The folders of this process, through the system.
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

// The folder named by the environment variable "ProgramData", on both targets; none when it is
// unset, empty or not absolute.
std::optional<std::filesystem::path> program_data_from_environment(
    const EnvironmentLookup& environment = system_environment_variable);

}  // namespace tessaryn::platform
