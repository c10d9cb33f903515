#pragma once
// Replacing an MCP client's configuration file with new content: never written in place, but
// through a temporary file beside it, a backup of the previous file and a rename, so that the
// file at its path is at every moment either the complete old or the complete new content.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "platform/replace_file.hpp"

namespace tessaryn {

inline constexpr std::uint64_t mcp_config_max_install_bytes = 2'097'152;

// Names beside the file: "." + name + ".tessaryn-" + a fresh version-4 UUID + suffix (".tmp"
// or ".bak"), where name is the file's name when it is valid Unicode, else "mcp-config".
std::filesystem::path mcp_config_sibling_path(const std::filesystem::path& path, std::string_view suffix);

// Installs `content` at `path` with the previous file's attributes. Refused when the path
// stopped being a plain file since it was read. One sentence on failure; the temporary file
// never survives a failure.
Status install_mcp_client_config(const std::filesystem::path& path, std::string_view content,
                                 const platform::PreservedAttributes& attributes);
Status install_mcp_client_config(const std::filesystem::path& path, std::string_view content,
                                 const platform::PreservedAttributes& attributes, platform::ReplaceFileOps& files);

// The same, while the file is still the version that was read (`read_as`): just before the
// rename the file is compared with it (which file, size, last write, content), and when another
// program changed it meanwhile nothing is installed and the answer is false, so that the caller
// can rewrite the new content instead of losing that program's save.
Result<bool> install_mcp_client_config_if_unchanged(const std::filesystem::path& path, std::string_view content,
                                                    const platform::PreservedAttributes& attributes,
                                                    const platform::FileFingerprint& read_as,
                                                    platform::ReplaceFileOps& files);

// Removes what an earlier pass that did not finish (a killed process) left beside the file: plain
// files named exactly as this program names its temporary and backup files. A backup goes only
// while the file itself is in place: when a move back failed it holds the only copy.
void remove_mcp_config_leftovers(const std::filesystem::path& path, platform::ReplaceFileOps& files);

}  // namespace tessaryn
