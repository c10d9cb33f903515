/*
 * Tests the file-backed credential store directly on disk. Each entry is its own file, named by
 * the hex of its service and account, with mode 0600 in a folder of mode 0700. Reads refuse files
 * others may read, directories, symbolic links and files of another owner, and report contents
 * that are not UTF-8 or exceed the limit as undecodable. Replace writes through a temporary file,
 * and a failed replace keeps the old value. The default folder comes from XDG_DATA_HOME.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "platform/credential_store.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

const std::string service = "com.tessaryn.device.vault";
const std::string account = "endpoint.credential-vault.v1";

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  // lstat describes a link itself rather than its target. The 07777 mask keeps the permission,
  // setuid, setgid and sticky bits and drops the file type.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// "{hex service}.{hex account}"
std::string entry_file_name(std::string_view s, std::string_view a) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lowercase hex digits, high nibble first, so service "a" with account "b"
  // gives "61.62". No separator can appear in the name.
  for (unsigned char c : s) out += {digits[c >> 4], digits[c & 15]};
  out += '.';
  for (unsigned char c : a) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

class FileCredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tessaryn::testing::scratch_dir("file-store");
    folder_ = root_ / "com.tessaryn.desktop" / "credentials";
    store_ = make_file_credential_store(folder_);
    auto opened = store_->open(service, account);
    ASSERT_TRUE(opened);
    entry_.emplace(*opened);
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner full rights back first, so remove_all can enter a folder whose mode a test
    // changed.
    fs::permissions(folder_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  fs::path entry_path() const { return folder_ / entry_file_name(service, account); }
  void write_raw(std::string_view bytes, unsigned mode = 0600) {
    fs::create_directories(folder_);
    std::ofstream(entry_path(), std::ios::binary) << bytes;
    ::chmod(entry_path().c_str(), mode);
  }

  fs::path root_, folder_;
  std::unique_ptr<CredentialStore> store_;
  std::optional<CredentialEntry> entry_;
};

TEST_F(FileCredentialStoreTest, KeepsEachEntryInAPrivateFileUnderAHexName) {
  ::umask(022);
  ASSERT_TRUE(entry_->replace_secret("vault text"));
  EXPECT_EQ(mode_of(folder_), 0700u);
  EXPECT_EQ(mode_of(entry_path()), 0600u);
  std::vector<fs::path> files;
  for (const auto& item : fs::directory_iterator(folder_)) files.push_back(item.path());
  EXPECT_EQ(files, std::vector<fs::path>{entry_path()});  // no temporary file left behind

  // A name with separators stays inside the folder.
  auto escape = store_->open(service, "../../escape");
  ASSERT_TRUE(escape);
  ASSERT_TRUE(escape->replace_secret("x"));
  // The separators become hex digits inside one file name, so nothing is written two levels up.
  EXPECT_TRUE(fs::exists(folder_ / entry_file_name(service, "../../escape")));
  EXPECT_FALSE(fs::exists(root_ / "escape"));
}

TEST_F(FileCredentialStoreTest, ClosesAFolderThatWasLeftOpen) {
  fs::create_directories(folder_);
  ::chmod(folder_.c_str(), 0755);
  ASSERT_TRUE(entry_->replace_secret("v"));
  EXPECT_EQ(mode_of(folder_), 0700u);
}

TEST_F(FileCredentialStoreTest, TellsAMissingEntryFromOneThatCannotBeRead) {
  EXPECT_EQ(entry_->read_secret().error().kind, CredentialErrorKind::not_found);  // no folder

  // A file that others may read is not trusted.
  write_raw("leaked", 0644);
  // Such a file is refused as access_denied, not read and not treated as missing.
  EXPECT_EQ(entry_->read_secret().error().kind, CredentialErrorKind::access_denied);

  // A directory in the entry's place cannot be read, replaced or deleted. (Removing read
  // permission from a file proves nothing here: tests may run as root.)
  fs::remove(entry_path());
  fs::create_directory(entry_path());
  EXPECT_EQ(entry_->read_secret().error().kind, CredentialErrorKind::access_denied);
  EXPECT_EQ(entry_->replace_secret("v").error().kind, CredentialErrorKind::access_denied);
  EXPECT_EQ(entry_->delete_entry().error().kind, CredentialErrorKind::access_denied);
  fs::remove(entry_path());

  // A link in the entry's place is not followed.
  std::ofstream(root_ / "elsewhere") << "secret";
  fs::create_symlink(root_ / "elsewhere", entry_path());
  // The link's target holds readable text, yet the read is refused rather than following the link.
  EXPECT_EQ(entry_->read_secret().error().kind, CredentialErrorKind::access_denied);
}

TEST_F(FileCredentialStoreTest, RefusesAnEntryOfAnotherUser) {
  write_raw("theirs");
  // Handing the file to an arbitrary uid needs root, so without root the test is skipped.
  if (::chown(entry_path().c_str(), 54321, 54321) != 0) {
    GTEST_SKIP() << "changing the owner needs root";
  }
  EXPECT_EQ(entry_->read_secret().error().kind, CredentialErrorKind::access_denied);
}

TEST_F(FileCredentialStoreTest, BytesThatAreNotUtf8AreUndecodable) {
  write_raw(std::string("{\"v\":\"\xff\xfe\"}"));
  EXPECT_EQ(entry_->read_secret().error().kind, CredentialErrorKind::undecodable);
  // On read, contents over the limit are undecodable, while on write the same size is too_long.
  // Exactly the limit reads fine.
  write_raw(std::string(credential_secret_limit + 1, 'a'));
  EXPECT_EQ(entry_->read_secret().error().kind, CredentialErrorKind::undecodable);
  write_raw(std::string(credential_secret_limit, 'a'));
  EXPECT_TRUE(entry_->read_secret());
}

TEST_F(FileCredentialStoreTest, AFailedReplaceKeepsTheOldValueAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(entry_->replace_secret("old"));
  // A file-size limit makes the write of the temporary file fail, for root as well.
  auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit tiny = saved;
  // A limit of 2 bytes is below even the 3-byte old value, so writing any temporary file fails.
  // The limit and handler are restored before any assertion, so a failing check cannot leave the
  // process restricted.
  tiny.rlim_cur = 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto result = entry_->replace_secret("a much longer new value");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, CredentialErrorKind::other);
  EXPECT_EQ(entry_->read_secret()->expose(), "old");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& item : fs::directory_iterator(folder_)) ++files;
  // Only the entry file remains, so the temporary file was removed.
  EXPECT_EQ(files, 1u);
}

TEST(DefaultCredentialFolder, LiesInTheUserDataFolder) {
  const char* previous = std::getenv("XDG_DATA_HOME");
  // Copied before setenv, which can invalidate the pointer getenv returned.
  std::string saved = previous ? previous : "";
  ::setenv("XDG_DATA_HOME", "/tmp/tessaryn-xdg", 1);
  // The folder is XDG_DATA_HOME followed by com.tessaryn.desktop/credentials.
  EXPECT_EQ(default_credential_folder(),
            fs::path("/tmp/tessaryn-xdg/com.tessaryn.desktop/credentials"));
  if (previous) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace tessaryn::platform
