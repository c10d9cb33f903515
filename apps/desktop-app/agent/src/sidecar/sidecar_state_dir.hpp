#pragma once
// The sidecar's private state directory: made, checked to be a real directory (no link, and no
// redirected entry anywhere inside), restricted entry by entry to the local system account and
// the signed-in user (0700/0600 on Linux), and resolved to its canonical path, which the
// sidecar receives in its bootstrap and the policy-service client uses to find its key file.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/file_metadata.hpp"
#include "base/result.hpp"
#include "platform/file_info.hpp"

namespace tessaryn {

inline constexpr std::size_t agent_state_max_entries = 20000;

// What the preparation needs of the file system, so that tests can give it entries this
// machine cannot make (junctions, other reparse points, refusals, large trees).
class AgentStateFileSystem {
 public:
  // Applies the current user's private access to one entry at a time.
  class Access {
   public:
    virtual ~Access() = default;
    virtual std::expected<void, platform::PrivateAccessError> apply(const std::filesystem::path& entry) = 0;
  };

  virtual ~AgentStateFileSystem() = default;
  virtual bool create_directories(const std::filesystem::path& path) = 0;
  virtual platform::FileResult<FileMetadata> read_symlink_metadata(const std::filesystem::path& path) = 0;
  // The full paths of a directory's entries; false when it cannot be listed whole.
  virtual Result<std::vector<std::filesystem::path>> list_directory(const std::filesystem::path& path) = 0;
  virtual std::expected<std::unique_ptr<Access>, platform::PrivateAccessError> current_user_access() = 0;
  virtual platform::FileResult<std::filesystem::path> resolve_final_path(const std::filesystem::path& path) = 0;
};

AgentStateFileSystem& system_agent_state_file_system();

// The canonical path of the prepared directory, or the sentence of the first failing step.
// Nothing is undone on failure: a created directory stays, entries already restricted stay so.
Result<std::filesystem::path> prepare_agent_state_directory(const std::filesystem::path& path,
                                                            AgentStateFileSystem& files = system_agent_state_file_system());

// The protection step: restricts the directory and everything below it (at most 20000
// entries, the directory included), refusing any reparse point on the way.
Status restrict_to_current_user(const std::filesystem::path& path,
                                AgentStateFileSystem& files = system_agent_state_file_system());

}  // namespace tessaryn
