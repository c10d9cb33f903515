#pragma once
// Helpers of the MCP tests: servers as the scanner reports them, client files written and read byte
// for byte (test_files.hpp), and a runtime pumped until a condition holds while blocking work runs
// on its pool.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "mcp/mcp_scanner.hpp"
#include "platform/replace_file.hpp"
#include "testing/support/test_files.hpp"

namespace tessaryn::testing {

// A server as the scanner reports it.
inline DiscoveredServer server(std::string name, std::string client, std::optional<std::string> command,
                               std::optional<std::string> url, std::string scope = "user") {
  return DiscoveredServer{std::move(name), std::move(client), std::move(command), std::move(url), std::move(scope)};
}

// Runs the single-threaded runtime until `done` holds (at most 60 s of real time); the result
// is `done()` at the end.
bool pump_until(Runtime& runtime, const std::function<bool()>& done);

// The steps of replacing a client file, as the file-operations seam sees them.
enum class ReplaceStep { create, attributes, write, flush, recheck, keep_copy, move, none };

// The real file system, with one step failing or, after it completed, a hook running (the test's
// gate: another program's save, a kill). With `windows_rules`, a rename onto a read-only file is
// refused as Windows refuses it (Wine and Linux allow it).
class FaultyReplaceOps final : public platform::ReplaceFileOps {
 public:
  ReplaceStep fail_at = ReplaceStep::none;
  std::string only_file;                   // when set, the step fails only for paths holding this name
  std::function<void(ReplaceStep, const std::filesystem::path&)> after;  // after each completed step
  bool windows_rules = false;

  platform::FileResult<Handle> create_new(const std::filesystem::path& path, const std::filesystem::path& like,
                                const platform::PreservedAttributes& attributes) override;
  platform::FileResult<void> set_attributes(Handle file, const platform::PreservedAttributes& attributes) override;
  platform::FileResult<void> write_all(Handle file, std::string_view bytes) override;
  platform::FileResult<void> flush(Handle file) override;
  void close(Handle file) override { real().close(file); }
  platform::FileResult<FileMetadata> read_symlink_metadata(const std::filesystem::path& path) override;
  platform::FileResult<void> keep_copy(const std::filesystem::path& from, const std::filesystem::path& to) override;
  platform::FileResult<void> move_replace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  platform::FileResult<void> remove_own_file(const std::filesystem::path& path) override { return real().remove_own_file(path); }
  platform::FileResult<platform::FileFingerprint> fingerprint(const std::filesystem::path& path, std::uint64_t max_bytes) override {
    return real().fingerprint(path, max_bytes);
  }
  platform::FileResult<bool> set_readonly(const std::filesystem::path& path, bool readonly) override {
    return real().set_readonly(path, readonly);
  }

  std::vector<std::filesystem::path> created;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> renames;  // (from, to) that succeeded

 private:
  bool fails(ReplaceStep step, const std::filesystem::path& path) const;
  std::filesystem::path path_of(Handle file);
  static platform::ReplaceFileOps& real() { return platform::system_replace_file_ops(); }
  template <class T>
  T done(ReplaceStep step, const std::filesystem::path& path, T result) {
    if (result && after) after(step, path);
    return result;
  }
  std::mutex mutex_;
  std::map<Handle, std::filesystem::path> paths_;
  bool rechecked_ = false;
  bool moved_ = false;
};

}  // namespace tessaryn::testing
