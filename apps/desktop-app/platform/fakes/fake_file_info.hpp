#pragma once
// File metadata and private directories for tests: entries the test describes (junctions,
// other reparse tags, refusals) and a log of every call. A path the test did not describe is
// missing, unless the fake passes through to the real file system.
#include <map>
#include <mutex>
#include <vector>

#include "platform/file_info.hpp"

namespace tessaryn::platform {

class FakeFileInfo final : public FileInfo {
 public:
  enum class Operation { read_symlink_metadata, create_private_directory, resolve_final_path };
  struct Call {
    Operation operation;
    std::filesystem::path path;
  };

  // Undescribed paths go to the real file system instead of being missing.
  explicit FakeFileInfo(bool pass_through = false) : pass_through_(pass_through) {}

  void set_metadata(const std::filesystem::path& path, FileMetadata metadata) {
    std::lock_guard lock(mutex_);
    metadata_[path] = std::move(metadata);
  }
  void set_file(const std::filesystem::path& path, std::uint64_t size) {
    FileMetadata m;
    m.attributes = file_attribute_normal;
    m.size = size;
    set_metadata(path, m);
  }
  void set_directory(const std::filesystem::path& path) {
    FileMetadata m;
    m.attributes = file_attribute_directory;
    set_metadata(path, m);
  }
  void set_reparse_point(const std::filesystem::path& path, std::uint32_t tag,
                         bool directory = false) {
    FileMetadata m;
    m.attributes = file_attribute_reparse_point | (directory ? file_attribute_directory : 0);
    m.reparse_tag = tag;
    set_metadata(path, m);
  }
  // Every operation on the path fails with this error.
  void fail(const std::filesystem::path& path, FileError error) {
    std::lock_guard lock(mutex_);
    failures_[path] = std::move(error);
  }
  // What read_followed_metadata answers for the path (a link to nothing: not_found). Paths not
  // described this way go to the real file system.
  void set_followed(const std::filesystem::path& path, FileResult<FileMetadata> followed) {
    std::lock_guard lock(mutex_);
    followed_.insert_or_assign(path, std::move(followed));
  }
  void set_final_path(const std::filesystem::path& path, std::filesystem::path final_path) {
    std::lock_guard lock(mutex_);
    final_paths_[path] = std::move(final_path);
  }
  void remove(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    metadata_.erase(path);
    failures_.erase(path);
  }

  FileResult<FileMetadata> read_symlink_metadata(const std::filesystem::path& path) override {
    std::unique_lock lock(mutex_);
    calls_.push_back({Operation::read_symlink_metadata, path});
    if (auto f = failures_.find(path); f != failures_.end()) return std::unexpected(f->second);
    if (auto m = metadata_.find(path); m != metadata_.end()) return m->second;
    lock.unlock();
    if (pass_through_) return platform::read_symlink_metadata(path);
    return std::unexpected(missing(path));
  }

  FileResult<FileMetadata> read_followed_metadata(const std::filesystem::path& path) override {
    std::unique_lock lock(mutex_);
    if (auto f = followed_.find(path); f != followed_.end()) return f->second;
    lock.unlock();
    return platform::read_followed_metadata(path);
  }

  FileResult<void> create_private_directory(const std::filesystem::path& path) override {
    std::unique_lock lock(mutex_);
    calls_.push_back({Operation::create_private_directory, path});
    if (auto f = failures_.find(path); f != failures_.end()) return std::unexpected(f->second);
    if (pass_through_) {
      lock.unlock();
      return platform::create_private_directory(path);
    }
    if (auto m = metadata_.find(path); m != metadata_.end()) {
      if (!is_directory(m->second) || is_reparse_point(m->second)) {
        return std::unexpected(FileError{FileErrorKind::other, 0, "not a private directory"});
      }
    }
    FileMetadata m;
    m.attributes = file_attribute_directory;
    m.posix_mode = 0700;
    metadata_[path] = m;
    private_directories_.push_back(path);
    return {};
  }

  FileResult<std::filesystem::path> resolve_final_path(const std::filesystem::path& path) override {
    std::unique_lock lock(mutex_);
    calls_.push_back({Operation::resolve_final_path, path});
    if (auto f = failures_.find(path); f != failures_.end()) return std::unexpected(f->second);
    if (auto p = final_paths_.find(path); p != final_paths_.end()) return p->second;
    if (metadata_.contains(path)) return path;
    lock.unlock();
    if (pass_through_) return platform::resolve_final_path(path);
    return std::unexpected(missing(path));
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Directories this fake made private, in order (not kept when passing through).
  std::vector<std::filesystem::path> private_directories() const {
    std::lock_guard lock(mutex_);
    return private_directories_;
  }

 private:
  static FileError missing(const std::filesystem::path& path) {
    return FileError{FileErrorKind::not_found, 2, "no such file: " + path.string()};
  }

  bool pass_through_;
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, FileMetadata> metadata_;
  std::map<std::filesystem::path, FileError> failures_;
  std::map<std::filesystem::path, FileResult<FileMetadata>> followed_;
  std::map<std::filesystem::path, std::filesystem::path> final_paths_;
  std::vector<Call> calls_;
  std::vector<std::filesystem::path> private_directories_;
};

}  // namespace tessaryn::platform
