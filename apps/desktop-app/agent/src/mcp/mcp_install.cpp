#include "mcp/mcp_install.hpp"

#include <string>

#include "base/text.hpp"
#include "base/uuid.hpp"

namespace tessaryn {

namespace fs = std::filesystem;

fs::path mcp_config_sibling_path(const fs::path& path, std::string_view suffix) {
  std::string name = "mcp-config";
  if (path.has_filename()) {
#ifdef _WIN32
    if (auto utf8 = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(path.filename().c_str()),
                                                      path.filename().native().size()))) {
      name = std::move(*utf8);
    }
#else
    if (is_valid_utf8(path.filename().native())) name = path.filename().native();
#endif
  }
  const std::string sibling = "." + name + ".tessaryn-" + uuid_v4_string() + std::string(suffix);
#ifdef _WIN32
  return path.parent_path() / fs::path(utf8_to_utf16_lossy(sibling));
#else
  return path.parent_path() / sibling;
#endif
}

Status install_mcp_client_config(const fs::path& path, std::string_view content,
                                 const platform::PreservedAttributes& attributes) {
  return install_mcp_client_config(path, content, attributes, platform::system_replace_file_ops());
}

Status install_mcp_client_config(const fs::path& path, std::string_view content,
                                 const platform::PreservedAttributes& attributes, platform::ReplaceFileOps& files) {
  if (content.size() > mcp_config_max_install_bytes) {
    return fail("The managed MCP client configuration would be too large.");
  }
  if (!path.has_parent_path() || !path.has_filename()) return fail("The MCP client configuration directory is invalid.");

  const fs::path temporary = mcp_config_sibling_path(path, ".tmp");
  auto handle = files.create_new(temporary);
  if (!handle) return fail("A temporary MCP client configuration could not be created.");

  // From here on every failure removes the temporary file (its handle closed first).
  auto give_up = [&](std::string sentence) -> Status {
    (void)files.remove_own_file(temporary);
    return fail(std::move(sentence));
  };

  if (!files.set_attributes(*handle, attributes)) {
    files.close(*handle);
    return give_up("MCP client configuration permissions could not be preserved.");
  }
  const bool written = files.write_all(*handle, content).has_value() && files.flush(*handle).has_value();
  files.close(*handle);
  if (!written) return give_up("The managed MCP client configuration could not be written.");

  auto metadata = files.read_symlink_metadata(path);
  if (!metadata || is_directory(*metadata) || is_symbolic_link(*metadata)) {
    return give_up("The MCP client configuration changed while it was being managed.");
  }

  // The backup is a second name of the previous file, not the previous file moved away: the
  // path then never stands empty, even when this process dies between two steps.
  const fs::path backup = mcp_config_sibling_path(path, ".bak");
  if (!files.keep_copy(path, backup)) return give_up("The previous MCP client configuration could not be preserved.");

  if (auto moved = files.move_replace(temporary, path); !moved) {
    // A failed rename leaves the previous file at the path; only when something removed it
    // meanwhile is the backup moved back.
    auto now = files.read_symlink_metadata(path);
    if (!now && now.error().kind == FileErrorKind::not_found) {
      (void)files.move_replace(backup, path);
    } else {
      (void)files.remove_own_file(backup);
    }
    return give_up("The managed MCP client configuration could not be installed: " + moved.error().message);
  }
  (void)files.remove_own_file(backup);
  return {};
}

}  // namespace tessaryn
