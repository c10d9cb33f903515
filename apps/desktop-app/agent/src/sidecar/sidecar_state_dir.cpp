/*
 * Prepares and locks down the sidecar's state directory through the AgentStateFileSystem
 * interface, whose system implementation wraps std::filesystem and the platform helpers.
 * prepare_agent_state_directory creates the path and checks that it is a real directory and not a
 * link. It then restricts the directory and everything inside it with restrict_to_current_user,
 * and finally resolves the final path. The restriction walks the tree with an explicit stack,
 * refuses reparse points, applies access to each entry in turn and stops at
 * agent_state_max_entries.
 */
#include "sidecar/sidecar_state_dir.hpp"

#include <system_error>

namespace tessaryn {

namespace {

// Adapts platform::PrivateAccess to the Access interface by forwarding each apply call unchanged.
class SystemAccess final : public AgentStateFileSystem::Access {
 public:
  explicit SystemAccess(platform::PrivateAccess access) : access_(std::move(access)) {}
  std::expected<void, platform::PrivateAccessError> apply(const std::filesystem::path& entry) override {
    return access_.apply(entry);
  }

 private:
  platform::PrivateAccess access_;
};

class SystemAgentStateFileSystem final : public AgentStateFileSystem {
 public:
  // An existing directory is not an error here; only a set error code counts as failure.
  bool create_directories(const std::filesystem::path& path) override {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return !ec;
  }
  platform::FileResult<FileMetadata> read_symlink_metadata(const std::filesystem::path& path) override {
    return platform::read_symlink_metadata(path);
  }
  Result<std::vector<std::filesystem::path>> list_directory(const std::filesystem::path& path) override {
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    std::filesystem::directory_iterator it(path, ec), end;
    // Iteration stops at the first error, and any error discards the entries gathered so far.
    for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) return fail("The directory could not be listed.");
    return entries;
  }
  // A failed identity lookup keeps its error kind so that identity_sentence can choose the
  // wording.
  std::expected<std::unique_ptr<Access>, platform::PrivateAccessError> current_user_access() override {
    auto access = platform::PrivateAccess::for_current_user();
    if (!access) return std::unexpected(access.error());
    return std::make_unique<SystemAccess>(std::move(*access));
  }
  platform::FileResult<std::filesystem::path> resolve_final_path(const std::filesystem::path& path) override {
    return platform::resolve_final_path(path);
  }
};

// The two identity errors get their own sentences; descriptor_unavailable and not_applied share
// the generic one.
std::string identity_sentence(platform::PrivateAccessError error) {
  switch (error) {
    case platform::PrivateAccessError::identity_unavailable:
      return "The Windows account identity is unavailable.";
    case platform::PrivateAccessError::identity_unreadable:
      return "The Windows account identity could not be read.";
    case platform::PrivateAccessError::descriptor_unavailable:
    case platform::PrivateAccessError::not_applied:
      break;
  }
  return "Private device-state permissions could not be prepared.";
}

}  // namespace

// A function-local static, built on first use and shared by every caller.
AgentStateFileSystem& system_agent_state_file_system() {
  static SystemAgentStateFileSystem files;
  return files;
}

Status restrict_to_current_user(const std::filesystem::path& path, AgentStateFileSystem& files) {
  // Rejects relative paths and roots, whose parent path equals the path itself (for example "/"
  // has parent "/").
  if (!path.is_absolute() || !path.has_parent_path() || path.parent_path() == path)
    return fail("Invalid device state directory.");
  auto access = files.current_user_access();
  if (!access) return fail(identity_sentence(access.error()));

  // Every entry is restricted before its own entries are listed.
  std::vector<std::filesystem::path> stack{path};
  // The count is checked before each pop. A tree of exactly agent_state_max_entries entries
  // succeeds, while one more pending entry fails.
  std::size_t count = 0;
  while (!stack.empty()) {
    if (count == agent_state_max_entries) return fail("The device state directory exceeds the security inspection limit.");
    const std::filesystem::path entry = std::move(stack.back());
    stack.pop_back();
    auto metadata = files.read_symlink_metadata(entry);
    if (!metadata) return fail("Device state could not be inspected.");
    // The reparse check comes before access is applied, so a redirected entry is neither
    // restricted nor listed.
    if (is_reparse_point(*metadata)) return fail("The device state directory contains a redirected path.");
    // The error kind returned by apply is dropped in favour of one fixed sentence.
    if (!(*access)->apply(entry)) return fail("Windows could not restrict device state to this account. Protection has not started.");
    // Children are pushed only for directories. Because the metadata was read without following
    // links, a link is never descended into.
    if (is_directory(*metadata)) {
      auto children = files.list_directory(entry);
      if (!children) return fail("Device state could not be inspected.");
      for (auto& child : *children) stack.push_back(std::move(child));
    }
    ++count;
  }
  return {};
}

Result<std::filesystem::path> prepare_agent_state_directory(const std::filesystem::path& path,
                                                            AgentStateFileSystem& files) {
  if (!path.is_absolute()) return fail("The desktop-agent state directory must be absolute.");
  if (!files.create_directories(path)) return fail("The desktop-agent state directory could not be created.");
  auto metadata = files.read_symlink_metadata(path);
  if (!metadata) return fail("The desktop-agent state directory could not be inspected.");
  // Both checks use the unfollowed metadata, so a link that points at a directory still fails.
  if (!is_directory(*metadata) || is_symbolic_link(*metadata))
    return fail("The desktop-agent state path must be a private directory, not a link.");
  // The restriction repeats its own absolute and root checks and reports its sentence unchanged.
  if (auto restricted = restrict_to_current_user(path, files); !restricted) return fail(restricted.error());
  // The path is resolved only after it is restricted, so the returned path names the restricted
  // directory.
  auto canonical = files.resolve_final_path(path);
  if (!canonical) return fail("The desktop-agent state directory could not be resolved.");
  return *canonical;
}

}  // namespace tessaryn
