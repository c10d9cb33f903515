/*
 * Runs the Linux side of the platform file-info layer against real entries in per-test scratch
 * directories: links to a file, to a directory and to nothing, a FIFO, a bound Unix socket and
 * /dev/null. read_symlink_metadata must describe the last path component itself, and
 * read_followed_metadata must describe what that component names. The record helpers and reparse
 * tags must then classify each entry. create_private_directory, PrivateAccess and
 * resolve_final_path are judged by the permission bits that lstat reports afterwards. Each test
 * removes its scratch directory at the end.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/file_info.hpp"
#include "testing/support/test_files.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

using tessaryn::testing::write_file_of_size;

// Uses lstat, so for a link it reads the link's own mode and not the target's. The mask keeps the
// permission, setuid, setgid and sticky bits and drops the file-type bits, so a directory with
// st_mode 040700 gives 0700. EXPECT is used because ASSERT cannot return a value; if lstat fails,
// st stays zeroed and 0 is returned.
unsigned file_mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(ReadSymlinkMetadataLinux, DescribesTheLinkNotItsTarget) {
  auto dir = tessaryn::testing::scratch_dir("links");
  write_file_of_size(dir / "target.json", 4096);
  fs::create_directory(dir / "target-dir");
  fs::create_symlink(dir / "target.json", dir / "file-link");
  fs::create_directory_symlink(dir / "target-dir", dir / "dir-link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  // The three links cover a file target, a directory target and a missing target. All three must
  // give the same answers, because the link itself is described and not what it points to.
  for (const char* name : {"file-link", "dir-link", "dangling"}) {
    SCOPED_TRACE(name);
    auto m = read_symlink_metadata(dir / name);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_TRUE(is_symbolic_link(*m));
    EXPECT_EQ(m->reparse_tag, reparse_tag_symlink);
    EXPECT_FALSE(is_directory(*m));
    EXPECT_FALSE(is_plain_file(*m));
    // lstat reports a link's size as the length of the path it stores, which is not 4096 here, so
    // a match would mean the target was read.
    EXPECT_NE(m->size, 4096u);  // the link's own size
  }
  // Only the last component is not followed.
  fs::create_directory_symlink(dir / "target-dir", dir / "through");
  // The file is written through the real directory after the link exists. The intermediate link
  // "through" is still resolved, so "inner" must read as a plain file.
  write_file_of_size(dir / "target-dir" / "inner", 3);
  auto inner = read_symlink_metadata(dir / "through" / "inner");
  ASSERT_TRUE(inner);
  EXPECT_TRUE(is_plain_file(*inner));
  fs::remove_all(dir);
}

TEST(ReadFollowedMetadataLinux, DescribesWhatLinksNameAndAbsenceForALinkToNothing) {
  auto dir = tessaryn::testing::scratch_dir("followed");
  write_file_of_size(dir / "target.json", 4096);
  fs::create_directory(dir / "target-dir");
  fs::create_symlink(dir / "target.json", dir / "file-link");
  fs::create_directory_symlink(dir / "target-dir", dir / "dir-link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  // Unlike read_symlink_metadata, this follows the link, so the file record carries the target's
  // 4096 bytes.
  auto file = read_followed_metadata(dir / "file-link");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_TRUE(is_plain_file(*file));
  EXPECT_EQ(file->size, 4096u);
  auto folder = read_followed_metadata(dir / "dir-link");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(is_directory(*folder));
  // A directory reached through a link must come back as an ordinary directory, with no reparse
  // flag carried over from the link.
  EXPECT_FALSE(is_reparse_point(*folder));
  auto dangling = read_followed_metadata(dir / "dangling");
  ASSERT_FALSE(dangling);
  // A link to nothing is reported as the absence of its target, not as a record for the link.
  EXPECT_EQ(dangling.error().kind, FileErrorKind::not_found);
  fs::remove_all(dir);
}

TEST(ReadSymlinkMetadataLinux, SpecialFilesAreNeverPlainFiles) {
  auto dir = tessaryn::testing::scratch_dir("special");
  // Each Linux special entry type must map to the reparse tag named for it, and none may count as
  // a plain file.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  auto socket_path = (dir / "sock").string();
  // sun_path has a fixed size. copy() writes no terminating NUL, so the path must be strictly
  // shorter than the array and rely on the zero-initialised address for its terminator.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  // Binding is what creates the "sock" entry in the directory.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  auto pipe = read_symlink_metadata(dir / "pipe");
  ASSERT_TRUE(pipe);
  EXPECT_EQ(pipe->reparse_tag, reparse_tag_lx_fifo);
  EXPECT_FALSE(is_plain_file(*pipe));
  auto socket_entry = read_symlink_metadata(dir / "sock");
  ASSERT_TRUE(socket_entry);
  EXPECT_EQ(socket_entry->reparse_tag, reparse_tag_af_unix);
  auto null_device = read_symlink_metadata("/dev/null");
  ASSERT_TRUE(null_device);
  EXPECT_EQ(null_device->reparse_tag, reparse_tag_lx_chr);
  // 1 << 20 is a 1 MiB limit. A character device fails the check regardless of any size it
  // reports.
  EXPECT_FALSE(is_regular_file_within(*null_device, 1 << 20));
  ::close(sock);
  fs::remove_all(dir);
}

TEST(ReadSymlinkMetadataLinux, MapsPermissionsToAttributes) {
  auto dir = tessaryn::testing::scratch_dir("attributes");
  write_file_of_size(dir / "rw", 1);
  write_file_of_size(dir / "ro", 1);
  ::chmod((dir / "rw").c_str(), 0640);
  ::chmod((dir / "ro").c_str(), 0444);
  auto rw = read_symlink_metadata(dir / "rw");
  auto ro = read_symlink_metadata(dir / "ro");
  ASSERT_TRUE(rw && ro);
  // 0640 carries an owner write bit and maps to the normal attribute. 0444 has no write bit at all
  // and maps to read-only. posix_mode keeps the raw bits alongside.
  EXPECT_EQ(rw->attributes, file_attribute_normal);
  EXPECT_EQ(rw->posix_mode, 0640u);
  EXPECT_EQ(ro->attributes, file_attribute_readonly);
  // The record leaves creation_time empty for these Linux entries.
  EXPECT_FALSE(ro->creation_time.has_value());
  fs::remove_all(dir);
}

TEST(CreatePrivateDirectoryLinux, LeavesTheDirectoryToItsOwnerAlone) {
  auto dir = tessaryn::testing::scratch_dir("private-linux");
  ::umask(022);
  ASSERT_TRUE(create_private_directory(dir / "new"));
  EXPECT_EQ(file_mode_of(dir / "new"), 0700u);

  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  ASSERT_TRUE(create_private_directory(dir / "open"));
  EXPECT_EQ(file_mode_of(dir / "open"), 0700u);
  fs::remove_all(dir);
}

TEST(CreatePrivateDirectoryLinux, RefusesALinkAndLeavesItsTargetAlone) {
  auto dir = tessaryn::testing::scratch_dir("private-link");
  fs::create_directory(dir / "elsewhere");
  ::chmod((dir / "elsewhere").c_str(), 0755);
  fs::create_directory_symlink(dir / "elsewhere", dir / "state");
  // The link is refused. The target's unchanged 0755 shows that no chmod went through the link.
  EXPECT_FALSE(create_private_directory(dir / "state"));
  EXPECT_EQ(file_mode_of(dir / "elsewhere"), 0755u);
  fs::remove_all(dir);
}

TEST(PrivateAccessLinux, ClearsGroupAndOtherBitsWithoutFollowingLinks) {
  auto dir = tessaryn::testing::scratch_dir("access");
  write_file_of_size(dir / "key.bin", 32);
  ::chmod((dir / "key.bin").c_str(), 0664);
  write_file_of_size(dir / "unreadable", 1);
  ::chmod((dir / "unreadable").c_str(), 0044);
  write_file_of_size(dir / "target", 1);
  ::chmod((dir / "target").c_str(), 0644);
  fs::create_symlink(dir / "target", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0666), 0);

  auto access = PrivateAccess::for_current_user();
  ASSERT_TRUE(access);
  // The SDDL text is only built on Windows, so it is empty here.
  EXPECT_TRUE(access->sddl().empty());
  EXPECT_TRUE(access->apply(dir / "key.bin"));
  EXPECT_EQ(file_mode_of(dir / "key.bin"), 0600u);
  EXPECT_TRUE(access->apply(dir / "unreadable"));
  EXPECT_EQ(file_mode_of(dir / "unreadable"), 0000u);
  // Opening a FIFO that has no writer can wait indefinitely, so this call returning at all is part
  // of the check.
  EXPECT_TRUE(access->apply(dir / "pipe"));  // does not block
  EXPECT_EQ(file_mode_of(dir / "pipe"), 0600u);
  // Applying through a link fails, and the target keeps its 0644. A missing path also fails.
  EXPECT_FALSE(access->apply(dir / "link"));
  EXPECT_EQ(file_mode_of(dir / "target"), 0644u);
  EXPECT_FALSE(access->apply(dir / "absent"));
  fs::remove_all(dir);
}

TEST(ResolveFinalPathLinux, ResolvesLinks) {
  auto dir = tessaryn::testing::scratch_dir("final-linux");
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  auto resolved = resolve_final_path(dir / "alias");
  ASSERT_TRUE(resolved);
  // Compared with fs::canonical so that any links in the scratch directory's own path are resolved
  // on both sides.
  EXPECT_EQ(*resolved, fs::canonical(dir / "real"));
  // A live link followed by a missing name fails, so the whole path must exist to resolve.
  auto dangling = resolve_final_path(dir / "alias" / "absent");
  EXPECT_FALSE(dangling);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessaryn::platform
