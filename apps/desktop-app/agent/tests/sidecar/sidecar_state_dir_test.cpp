// The sidecar's private state directory: made, checked and restricted entry by entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "sidecar/sidecar_state_dir.hpp"
#include "testing/support/test_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tessaryn {
namespace {

namespace fs = std::filesystem;

// Runs against the real file system. The first call creates the missing parent and leaf
// directories, and a later call over a directory that already holds a file and a subdirectory must
// still succeed.
TEST(AgentStateDir, MakesAndRestrictsARealDirectory) {
  const fs::path root = testing::scratch_dir("agent-state");
  const fs::path dir = root / "app" / "desktop-agent";
  auto prepared = prepare_agent_state_directory(dir);
  ASSERT_TRUE(prepared) << prepared.error();
#ifdef _WIN32
  // The final path in its extended-length form, whatever letter case the caller wrote.
  EXPECT_TRUE(prepared->native().starts_with(LR"(\\?\)")) << prepared->string();
  EXPECT_EQ(prepared->filename(), fs::path("desktop-agent"));
  // Naming the same directories in upper case must also succeed and return the extended-length
  // form.
  auto upper = prepare_agent_state_directory(root / "APP" / "DESKTOP-AGENT");
  ASSERT_TRUE(upper) << upper.error();
  EXPECT_TRUE(upper->native().starts_with(LR"(\\?\)"));
#else
  // Elsewhere the result is the canonical path, with symlinks and dot segments resolved.
  EXPECT_EQ(*prepared, fs::canonical(dir));
#endif
  // The second preparation has existing contents to walk, one entry of each kind.
  std::ofstream(dir / "native-ipc-secret.bin") << "k";
  fs::create_directories(dir / "cache");
  ASSERT_TRUE(prepare_agent_state_directory(dir));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Owner-only access: exactly 0700 on the directory, and no group or other bits on the file,
  // whatever its owner bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "native-ipc-secret.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
#endif
}

TEST(AgentStateDir, RefusesRelativePathsAndLinks) {
  // The relative path is refused before anything is created, which the next line checks.
  EXPECT_EQ(prepare_agent_state_directory("relative/desktop-agent").error(),
            "The desktop-agent state directory must be absolute.");
  EXPECT_FALSE(fs::exists("relative"));
#ifndef _WIN32
  const fs::path root = testing::scratch_dir("agent-state-links");
  fs::create_directories(root / "target");
  // Two link cases. A state path that is itself a link is refused with the link sentence, and a
  // real directory holding a link is refused by the walk with the redirected-path sentence.
  fs::create_directory_symlink(root / "target", root / "linked");
  EXPECT_EQ(prepare_agent_state_directory(root / "linked").error(),
            "The desktop-agent state path must be a private directory, not a link.");
  fs::create_directories(root / "real");
  fs::create_symlink(root / "target", root / "real" / "inside");
  EXPECT_EQ(prepare_agent_state_directory(root / "real").error(), "The device state directory contains a redirected path.");
#endif
}

// A file system made of metadata alone, for trees and entries this machine cannot make.
class FakeStateFiles final : public AgentStateFileSystem {
 public:
  // One fake entry: its metadata, the paths list_directory returns for it, and whether applying
  // access to it fails.
  struct Entry {
    FileMetadata metadata;
    std::vector<fs::path> children;
    bool refuses_access = false;
  };
  // Keyed by full path; a path absent here reads as not found.
  std::map<fs::path, Entry> entries;
  // Every path that access was applied to, in order.
  std::vector<fs::path> applied;
  // When set, current_user_access fails with this error before any entry is touched.
  std::optional<platform::PrivateAccessError> identity_error;

  class FakeAccess final : public Access {
   public:
    explicit FakeAccess(FakeStateFiles& files) : files_(files) {}
    std::expected<void, platform::PrivateAccessError> apply(const fs::path& entry) override {
      if (files_.entries.at(entry).refuses_access) return std::unexpected(platform::PrivateAccessError::not_applied);
      files_.applied.push_back(entry);
      return {};
    }

   private:
    FakeStateFiles& files_;
  };

  bool create_directories(const fs::path&) override { return true; }
  platform::FileResult<FileMetadata> read_symlink_metadata(const fs::path& path) override {
    auto it = entries.find(path);
    if (it == entries.end()) return std::unexpected(FileError{FileErrorKind::not_found, 2, "missing"});
    return it->second.metadata;
  }
  // Uses at, so only paths present in entries may be listed.
  Result<std::vector<fs::path>> list_directory(const fs::path& path) override { return entries.at(path).children; }
  std::expected<std::unique_ptr<Access>, platform::PrivateAccessError> current_user_access() override {
    if (identity_error) return std::unexpected(*identity_error);
    return std::make_unique<FakeAccess>(*this);
  }
  // Prefixes the path to mimic the extended-length final path the real resolver returns.
  platform::FileResult<fs::path> resolve_final_path(const fs::path& path) override { return "\\\\?\\C:" / path; }

  // Adds a directory with `files` children named 0, 1 and so on, each marked as an archive file,
  // so a count of 2 makes state_root/0 and state_root/1.
  void add_dir(const fs::path& path, std::size_t files) {
    Entry dir;
    dir.metadata.attributes = file_attribute_directory;
    for (std::size_t i = 0; i < files; ++i) {
      const fs::path child = path / std::to_string(i);
      dir.children.push_back(child);
      entries[child].metadata.attributes = file_attribute_archive;
    }
    entries[path] = dir;
  }
};

#ifdef _WIN32
const fs::path state_root = fs::path(R"(C:\state)");
#else
const fs::path state_root = fs::path("/") / "state";
#endif

// The limit counts the directory itself. 19999 files plus the root are 20000 entries and pass;
// 20000 files plus the root are 20001 and fail, after access was already applied to the first
// 20000.
TEST(AgentStateDir, TwentyThousandEntriesPassAndOneMoreFails) {
  FakeStateFiles files;
  files.add_dir(state_root, 19999);
  auto prepared = prepare_agent_state_directory(state_root, files);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(files.applied.size(), 20000u);
  EXPECT_EQ(files.applied.front(), state_root);  // the directory before what it holds

  FakeStateFiles more;
  more.add_dir(state_root, 20000);
  EXPECT_EQ(prepare_agent_state_directory(state_root, more).error(),
            "The device state directory exceeds the security inspection limit.");
  EXPECT_EQ(more.applied.size(), 20000u);
}

TEST(AgentStateDir, SentencesOfTheProtectionStep) {
  struct Case {
    std::function<void(FakeStateFiles&)> setup;
    std::string sentence;
  };
  const Case cases[] = {
      {[](FakeStateFiles& f) {
         // A directory reparse point tagged as a mount point counts as a link at the first check.
         f.entries[state_root].metadata.attributes = file_attribute_directory | file_attribute_reparse_point;
         f.entries[state_root].metadata.reparse_tag = reparse_tag_mount_point;
       },
       "The desktop-agent state path must be a private directory, not a link."},
      {[](FakeStateFiles& f) {
         // A reparse point that is no link passes the first check and fails the walk.
         f.entries[state_root].metadata.attributes = file_attribute_directory | file_attribute_reparse_point;
         f.entries[state_root].metadata.reparse_tag = 0x80000017;
       },
       "The device state directory contains a redirected path."},
      {[](FakeStateFiles& f) { f.entries[state_root / "0"].refuses_access = true; },
       "Windows could not restrict device state to this account. Protection has not started."},
      {[](FakeStateFiles& f) { f.entries[state_root].children.push_back(state_root / "vanished"); },
       "Device state could not be inspected."},
      {[](FakeStateFiles& f) { f.identity_error = platform::PrivateAccessError::identity_unavailable; },
       "The Windows account identity is unavailable."},
      {[](FakeStateFiles& f) { f.identity_error = platform::PrivateAccessError::identity_unreadable; },
       "The Windows account identity could not be read."},
      {[](FakeStateFiles& f) { f.identity_error = platform::PrivateAccessError::descriptor_unavailable; },
       "Private device-state permissions could not be prepared."},
      {[](FakeStateFiles& f) { f.entries.erase(state_root); }, "The desktop-agent state directory could not be inspected."},
  };
  // Each case starts from a fresh root with two files and changes one thing, so the sentence comes
  // from that change alone. For example, the vanished child is listed but has no entry, so reading
  // its metadata returns not found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    FakeStateFiles files;
    files.add_dir(state_root, 2);
    c.setup(files);
    EXPECT_EQ(prepare_agent_state_directory(state_root, files).error(), c.sentence);
  }
  FakeStateFiles files;
  files.add_dir(state_root, 1);
  // The root of a path is refused outright by the restriction step.
  EXPECT_EQ(restrict_to_current_user(state_root.root_path(), files).error(), "Invalid device state directory.");
}

}  // namespace
}  // namespace tessaryn
