#include "mcp/mcp_safe_replace.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "platform/path_utf8.hpp"

namespace tessaryn {

namespace fs = std::filesystem;

namespace {

// The name every sibling of the file starts with: "." + name + ".tessaryn-".
std::string sibling_prefix(const fs::path& path) {
  std::string name = "mcp-config";
  if (path.has_filename()) {
    if (auto utf8 = platform::path_to_utf8(path.filename())) name = std::move(*utf8);
  }
  return "." + name + ".tessaryn-";
}

}  // namespace

fs::path mcp_config_sibling_path(const fs::path& path, std::string_view suffix) {
  const std::string sibling = sibling_prefix(path) + uuid_v4_string() + std::string(suffix);
  return path.parent_path() / platform::path_from_utf8(sibling);
}

namespace {

// The steps of one replacement. Without `read_as` the file is not compared with what was read
// (the answer is then true or a failure).
Result<bool> install(const fs::path& path, std::string_view content, const platform::PreservedAttributes& attributes,
                     const platform::FileFingerprint* read_as, platform::ReplaceFileOps& files) {
  if (content.size() > mcp_config_max_install_bytes) {
    return fail("The managed MCP client configuration would be too large.");
  }
  if (!path.has_parent_path() || !path.has_filename()) return fail("The MCP client configuration directory is invalid.");

  const fs::path temporary = mcp_config_sibling_path(path, ".tmp");
  auto handle = files.create_new(temporary, path, attributes);
  if (!handle) return fail("A temporary MCP client configuration could not be created.");
  std::optional<platform::ReplaceFileOps::Handle> open = *handle;
  // From here on every failure closes and removes the temporary file.
  auto give_up = [&](std::string sentence) -> Result<bool> {
    if (open) files.close(*open);
    (void)files.remove_own_file(temporary);
    return fail(std::move(sentence));
  };
  if (!files.set_attributes(*open, attributes)) {
    return give_up("MCP client configuration permissions could not be preserved.");
  }
  if (!files.write_all(*open, content) || !files.flush(*open)) {
    return give_up("The managed MCP client configuration could not be written.");
  }
  files.close(*open);
  open.reset();

  auto metadata = files.read_symlink_metadata(path);
  if (!metadata || is_directory(*metadata) || is_symbolic_link(*metadata)) {
    return give_up("The MCP client configuration changed while it was being managed.");
  }
  // Last of all before the rename, so that the time another program's save could still be lost
  // in is as short as it can be.
  if (read_as != nullptr) {
    auto now = files.fingerprint(path, mcp_config_max_install_bytes);
    if (!now || *now != *read_as) {
      (void)files.remove_own_file(temporary);
      return false;
    }
  }

  // The backup is a second name of the previous file, not the previous file moved away: the
  // path then never stands empty, even when this process dies between two steps.
  const fs::path backup = mcp_config_sibling_path(path, ".bak");
  if (!files.keep_copy(path, backup)) return give_up("The previous MCP client configuration could not be preserved.");

  // Windows refuses to rename onto a read-only file: the bit is cleared for the rename (the
  // new file already carries it) and put back when the rename fails.
  const bool cleared = (metadata->attributes & file_attribute_readonly) != 0 &&
                       files.set_readonly(path, false).value_or(false);
  if (auto moved = files.move_replace(temporary, path); !moved) {
    // A failed rename leaves the previous file at the path; only when something removed it
    // meanwhile is the backup moved back.
    auto now = files.read_symlink_metadata(path);
    if (!now && now.error().kind == FileErrorKind::not_found) {
      (void)files.move_replace(backup, path);
    } else {
      (void)files.remove_own_file(backup);
    }
    if (cleared) (void)files.set_readonly(path, true);
    return give_up("The managed MCP client configuration could not be installed: " + moved.error().message);
  }
  (void)files.remove_own_file(backup);
  return true;
}

}  // namespace

Status install_mcp_client_config(const fs::path& path, std::string_view content,
                                 const platform::PreservedAttributes& attributes) {
  return install_mcp_client_config(path, content, attributes, platform::system_replace_file_ops());
}

Status install_mcp_client_config(const fs::path& path, std::string_view content,
                                 const platform::PreservedAttributes& attributes, platform::ReplaceFileOps& files) {
  auto installed = install(path, content, attributes, nullptr, files);
  if (!installed) return fail(std::move(installed.error()));
  return {};
}

Result<bool> install_mcp_client_config_if_unchanged(const fs::path& path, std::string_view content,
                                                    const platform::PreservedAttributes& attributes,
                                                    const platform::FileFingerprint& read_as,
                                                    platform::ReplaceFileOps& files) {
  return install(path, content, attributes, &read_as, files);
}

void remove_mcp_config_leftovers(const fs::path& path, platform::ReplaceFileOps& files) {
  if (!path.has_parent_path() || !path.has_filename()) return;
  const std::string prefix = sibling_prefix(path);
  constexpr std::size_t uuid_length = 36;
  const auto in_place = files.read_symlink_metadata(path);
  const bool file_in_place = in_place && is_plain_file(*in_place);
  std::error_code error;
  fs::directory_iterator entries(path.parent_path(), error);
  if (error) return;
  std::vector<fs::path> ours;
  for (const fs::directory_entry& entry : entries) {
    auto name = platform::path_to_utf8(entry.path().filename());
    if (!name || name->size() != prefix.size() + uuid_length + 4 || !name->starts_with(prefix)) continue;
    const std::string_view uuid = std::string_view(*name).substr(prefix.size(), uuid_length);
    const std::string_view suffix = std::string_view(*name).substr(prefix.size() + uuid_length);
    if (!is_canonical_uuid(uuid) || uuid[14] != '4') continue;
    if (suffix != ".tmp" && !(suffix == ".bak" && file_in_place)) continue;
    ours.push_back(entry.path());
  }
  for (const fs::path& leftover : ours) {
    auto metadata = files.read_symlink_metadata(leftover);
    if (metadata && is_plain_file(*metadata)) (void)files.remove_own_file(leftover);
  }
}

}  // namespace tessaryn
