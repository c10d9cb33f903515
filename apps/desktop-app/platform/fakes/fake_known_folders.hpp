#pragma once
// Known folders for tests: each folder is what the test set, and every lookup is recorded.
#include <map>
#include <mutex>
#include <vector>

#include "platform/known_folders.hpp"

namespace tessaryn::platform {

class FakeKnownFolders final : public KnownFolders {
 public:
  void set(KnownFolder folder, std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    folders_[folder] = std::move(path);
  }
  void unset(KnownFolder folder) {
    std::lock_guard lock(mutex_);
    folders_.erase(folder);
  }

  std::optional<std::filesystem::path> get(KnownFolder folder) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back(folder);
    auto it = folders_.find(folder);
    if (it == folders_.end()) return std::nullopt;
    return it->second;
  }

  std::vector<KnownFolder> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<KnownFolder, std::filesystem::path> folders_;
  mutable std::vector<KnownFolder> calls_;
};

// An environment made of a table, for EnvironmentLookup parameters.
inline EnvironmentLookup fake_environment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    auto it = variables.find(std::string(name));
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace tessaryn::platform
