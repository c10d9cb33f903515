#include "mcp/mcp_safe_replace.hpp"

#include <string>
#include <system_error>
#include <thread>

#include "base/uuid.hpp"
#include "platform/path_utf8.hpp"

namespace tessaryn {

namespace fs = std::filesystem;

fs::path mcp_config_sibling_path(const fs::path& path, std::string_view suffix) {
  std::string name = "mcp-config";
  if (path.has_filename()) {
    if (auto utf8 = platform::path_to_utf8(path.filename())) name = std::move(*utf8);
  }
  const std::string sibling = "." + name + ".tessaryn-" + uuid_v4_string() + std::string(suffix);
  return path.parent_path() / platform::path_from_utf8(sibling);
}

Status install_mcp_client_config(const fs::path& path, std::string_view content,
                                 const platform::PreservedAttributes& attributes) {
  return install_mcp_client_config(path, content, attributes, platform::system_replace_file_ops());
}

Status install_mcp_client_config(const fs::path& path, std::string_view content,
                                 const platform::PreservedAttributes& attributes, platform::ReplaceFileOps& files) {
  McpConfigInstallBatch batch(files);
  if (auto added = batch.add(path, content, attributes); !added) return added;
  return batch.install();
}

struct McpConfigInstallBatch::Pending {
  fs::path path;
  fs::path temporary;
  platform::ReplaceFileOps::Handle handle = 0;
  std::thread flusher;
  bool flushed = false;  // written by the flusher, read after joining it
  bool done = false;     // installed, or its temporary file removed
};

McpConfigInstallBatch::McpConfigInstallBatch(platform::ReplaceFileOps& files) : files_(files) {}

McpConfigInstallBatch::~McpConfigInstallBatch() { discard_pending(); }

void McpConfigInstallBatch::discard_pending() {
  for (auto& item : pending_) {
    if (item->done) continue;
    if (item->flusher.joinable()) item->flusher.join();
    item->done = true;
    (void)files_.remove_own_file(item->temporary);
  }
}

Status McpConfigInstallBatch::add(const fs::path& path, std::string_view content,
                                  const platform::PreservedAttributes& attributes) {
  if (content.size() > mcp_config_max_install_bytes) {
    return fail("The managed MCP client configuration would be too large.");
  }
  if (!path.has_parent_path() || !path.has_filename()) return fail("The MCP client configuration directory is invalid.");

  auto item = std::make_unique<Pending>();
  item->path = path;
  item->temporary = mcp_config_sibling_path(path, ".tmp");
  auto handle = files_.create_new(item->temporary);
  if (!handle) return fail("A temporary MCP client configuration could not be created.");
  item->handle = *handle;

  auto give_up = [&](std::string sentence) -> Status {
    files_.close(item->handle);
    (void)files_.remove_own_file(item->temporary);
    return fail(std::move(sentence));
  };
  if (!files_.set_attributes(item->handle, attributes)) {
    return give_up("MCP client configuration permissions could not be preserved.");
  }
  if (!files_.write_all(item->handle, content)) {
    return give_up("The managed MCP client configuration could not be written.");
  }
  // The flush waits for the disk; the next file is prepared meanwhile.
  Pending* raw = item.get();
  try {
    item->flusher = std::thread([this, raw] {
      raw->flushed = files_.flush(raw->handle).has_value();
      files_.close(raw->handle);
    });
  } catch (const std::system_error&) {
    item->flushed = files_.flush(item->handle).has_value();
    files_.close(item->handle);
  }
  pending_.push_back(std::move(item));
  return {};
}

Status McpConfigInstallBatch::install() {
  auto installed = install_in_order();
  // After a failure the files behind it are given up: a later call installs nothing.
  discard_pending();
  return installed;
}

Status McpConfigInstallBatch::install_in_order() {
  for (auto& item : pending_) {
    if (item->done) continue;
    if (item->flusher.joinable()) item->flusher.join();
    item->done = true;
    const fs::path& path = item->path;
    const fs::path& temporary = item->temporary;
    // From here on every failure removes the temporary file.
    auto give_up = [&](std::string sentence) -> Status {
      (void)files_.remove_own_file(temporary);
      return fail(std::move(sentence));
    };
    if (!item->flushed) return give_up("The managed MCP client configuration could not be written.");

    auto metadata = files_.read_symlink_metadata(path);
    if (!metadata || is_directory(*metadata) || is_symbolic_link(*metadata)) {
      return give_up("The MCP client configuration changed while it was being managed.");
    }

    // The backup is a second name of the previous file, not the previous file moved away: the
    // path then never stands empty, even when this process dies between two steps.
    const fs::path backup = mcp_config_sibling_path(path, ".bak");
    if (!files_.keep_copy(path, backup)) return give_up("The previous MCP client configuration could not be preserved.");

    if (auto moved = files_.move_replace(temporary, path); !moved) {
      // A failed rename leaves the previous file at the path; only when something removed it
      // meanwhile is the backup moved back.
      auto now = files_.read_symlink_metadata(path);
      if (!now && now.error().kind == FileErrorKind::not_found) {
        (void)files_.move_replace(backup, path);
      } else {
        (void)files_.remove_own_file(backup);
      }
      return give_up("The managed MCP client configuration could not be installed: " + moved.error().message);
    }
    (void)files_.remove_own_file(backup);
    ++installed_;
  }
  return {};
}

}  // namespace tessaryn
