#pragma once
// Replacing an MCP client's configuration file with new content: never written in place, but
// through a temporary file beside it, a backup of the previous file and a rename, so that the
// file at its path is at every moment either the complete old or the complete new content.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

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

// Several files replaced in one go, each exactly as install_mcp_client_config does it. `add`
// writes a file's temporary file and starts its flush on a thread of its own; `install` then
// takes the files in the order they were added: waits for the flush, re-checks, backs up and
// renames. The flushes of all files overlap each other and the work between two `add` calls,
// while every file is still flushed before it is renamed into place.
class McpConfigInstallBatch {
 public:
  explicit McpConfigInstallBatch(platform::ReplaceFileOps& files);
  // Temporary files of files not installed are removed.
  ~McpConfigInstallBatch();
  McpConfigInstallBatch(const McpConfigInstallBatch&) = delete;
  McpConfigInstallBatch& operator=(const McpConfigInstallBatch&) = delete;

  // Writes the temporary file; on failure nothing of it is left and nothing else changes.
  Status add(const std::filesystem::path& path, std::string_view content,
             const platform::PreservedAttributes& attributes);
  // Installs the added files in order and stops at the first failure (with its sentence): the
  // files before it are installed, it and the rest keep their previous content, and their
  // temporary files are removed.
  Status install();
  // How many files `install` put in place.
  std::size_t installed() const { return installed_; }

 private:
  struct Pending;
  Status install_in_order();
  void discard_pending();
  platform::ReplaceFileOps& files_;
  std::vector<std::unique_ptr<Pending>> pending_;
  std::size_t installed_ = 0;
};

}  // namespace tessaryn
