/*
 * Binds the FileInfo interface to the real file system: a class hidden in this file forwards each
 * pure virtual call to the free platform function of the same name, and system_file_info hands out
 * one shared instance of it.
 */
#include "platform/file_info.hpp"

namespace tessaryn::platform {
namespace {

class SystemFileInfo final : public FileInfo {
 public:
  FileResult<FileMetadata> read_symlink_metadata(const std::filesystem::path& path) override {
    return platform::read_symlink_metadata(path);
  }
  FileResult<void> create_private_directory(const std::filesystem::path& path) override {
    return platform::create_private_directory(path);
  }
  FileResult<std::filesystem::path> resolve_final_path(const std::filesystem::path& path) override {
    return platform::resolve_final_path(path);
  }
};

}  // namespace

FileInfo& system_file_info() {
  // Built on the first call; every later caller gets this same object.
  static SystemFileInfo instance;
  return instance;
}

}  // namespace tessaryn::platform
