/*
 * Tests the file information functions against real scratch directories. They cover metadata read
 * without and with following links, the type predicates, the size limit check,
 * create_private_directory, resolve_final_path and open_file_for_append. FakeFileInfo serves
 * described paths, injected failures and a call log, and can pass other paths to the real file
 * system. Each test removes its scratch directory at the end.
 */
#include "platform/file_info.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/fakes/fake_file_info.hpp"
#include "testing/support/test_files.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

using tessaryn::testing::write_file_of_size;

TEST(ReadSymlinkMetadata, DescribesFilesAndDirectories) {
  auto dir = tessaryn::testing::scratch_dir("metadata");
  write_file_of_size(dir / "data.json", 1234);
  write_file_of_size(dir / "empty", 0);
  fs::create_directory(dir / "sub");

  auto file = read_symlink_metadata(dir / "data.json");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->size, 1234u);
  EXPECT_TRUE(is_plain_file(*file));
  EXPECT_FALSE(is_directory(*file));
  EXPECT_FALSE(is_reparse_point(*file));
  // A real timestamp lies more than about thirty years (24 * 365 * 30 hours) after the epoch,
  // which rules out a zero or unset time.
  EXPECT_GT(file->last_write_time.time_since_epoch(), std::chrono::hours(24 * 365 * 30));

  auto empty = read_symlink_metadata(dir / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 0u);
  // The limit is inclusive, so an empty file passes with a limit of 0.
  EXPECT_TRUE(is_regular_file_within(*empty, 0));

  auto followed = read_followed_metadata(dir / "data.json");
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->size, 1234u);
  EXPECT_TRUE(is_plain_file(*followed));

  auto sub = read_symlink_metadata(dir / "sub");
  ASSERT_TRUE(sub) << sub.error().message;
  EXPECT_TRUE(is_directory(*sub));
  EXPECT_FALSE(is_symbolic_link(*sub));
  EXPECT_FALSE(is_plain_file(*sub));
  fs::remove_all(dir);
}

TEST(ReadSymlinkMetadata, MissingPathsAreNotFound) {
  auto dir = tessaryn::testing::scratch_dir("metadata-missing");
  write_file_of_size(dir / "file", 1);
  // A missing leaf and a missing parent folder both give not_found with a message, from either
  // reader.
  for (const fs::path& path : {dir / "absent", dir / "absent-folder" / "file"}) {
    SCOPED_TRACE(path.string());
    auto m = read_symlink_metadata(path);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, FileErrorKind::not_found);
    EXPECT_FALSE(m.error().message.empty());
    auto followed = read_followed_metadata(path);
    ASSERT_FALSE(followed);
    EXPECT_EQ(followed.error().kind, FileErrorKind::not_found);
  }
  fs::remove_all(dir);
}

TEST(CreatePrivateDirectory, CreatesMissingParentsAndAcceptsAnExistingDirectory) {
  auto dir = tessaryn::testing::scratch_dir("private");
  auto target = dir / "a" / "b" / "state";
  // Creates the missing a and b parents along the way.
  ASSERT_TRUE(create_private_directory(target));
  auto m = read_symlink_metadata(target);
  ASSERT_TRUE(m);
  EXPECT_TRUE(is_directory(*m));
  write_file_of_size(target / "kept", 3);
  // A second call keeps what is inside.
  ASSERT_TRUE(create_private_directory(target));
  EXPECT_TRUE(fs::exists(target / "kept"));
  fs::remove_all(dir);
}

TEST(CreatePrivateDirectory, RefusesAFileAtThePath) {
  auto dir = tessaryn::testing::scratch_dir("private-file");
  write_file_of_size(dir / "state", 5);
  // A file at the path makes the call fail and stays as it was, still 5 bytes. An empty path fails
  // too.
  auto result = create_private_directory(dir / "state");
  ASSERT_FALSE(result);
  auto m = read_symlink_metadata(dir / "state");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size, 5u);
  EXPECT_FALSE(create_private_directory(fs::path()));
  fs::remove_all(dir);
}

TEST(ResolveFinalPath, NamesAnExistingEntryAndFailsForAMissingOne) {
  auto dir = tessaryn::testing::scratch_dir("final");
  write_file_of_size(dir / "file", 1);
  auto resolved = resolve_final_path(dir / "." / "file");
  ASSERT_TRUE(resolved) << resolved.error().message;
  // Only the file name is compared, because the resolved directory part may differ from the
  // scratch path. The "." component must not appear in it.
  EXPECT_EQ(resolved->filename(), fs::path("file"));
#ifndef _WIN32
  EXPECT_TRUE(resolved->is_absolute());
#endif
  auto missing = resolve_final_path(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileErrorKind::not_found);
  fs::remove_all(dir);
}

TEST(SystemFileInfo, GoesToTheFileSystem) {
  auto dir = tessaryn::testing::scratch_dir("system-info");
  write_file_of_size(dir / "file", 7);
  auto m = system_file_info().read_symlink_metadata(dir / "file");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size, 7u);
  fs::remove_all(dir);
}

TEST(FakeFileInfo, ServesDescribedEntriesAndRecordsCalls) {
  FakeFileInfo fake;
  const fs::path junction = "C:/Users/u/.tessaryn/event-queue.json";
  const fs::path file = "C:/ProgramData/Tessaryn/managed.json";
  const fs::path refused = "C:/secret";
  // The junction is described as a reparse point with the mount point tag, and is_symbolic_link
  // reports it as a link.
  fake.set_reparse_point(junction, reparse_tag_mount_point, true);
  fake.set_file(file, 100);
  fake.fail(refused, FileError{FileErrorKind::access_denied, 5, "denied"});

  auto j = fake.read_symlink_metadata(junction);
  ASSERT_TRUE(j);
  EXPECT_TRUE(is_symbolic_link(*j));
  auto f = fake.read_symlink_metadata(file);
  ASSERT_TRUE(f);
  EXPECT_TRUE(is_regular_file_within(*f, 100));
  auto r = fake.read_symlink_metadata(refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FileErrorKind::access_denied);
  // Without pass-through, a path that was not described is not_found.
  auto missing = fake.read_symlink_metadata("C:/absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileErrorKind::not_found);

  EXPECT_TRUE(fake.create_private_directory("C:/state"));
  // Only the successful create is listed in private_directories().
  EXPECT_FALSE(fake.create_private_directory(junction));  // a link in place is refused
  EXPECT_EQ(fake.private_directories(), std::vector<fs::path>{"C:/state"});

  auto calls = fake.calls();
  // Four reads come first, at indices 0 to 3, then the two creates at 4 and 5. Failed calls are
  // recorded as well.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].operation, FakeFileInfo::Operation::read_symlink_metadata);
  EXPECT_EQ(calls[0].path, junction);
  EXPECT_EQ(calls[4].operation, FakeFileInfo::Operation::create_private_directory);
}

TEST(FakeFileInfo, PassesUndescribedPathsThroughWhenAsked) {
  auto dir = tessaryn::testing::scratch_dir("fake-pass");
  write_file_of_size(dir / "real", 9);
  // With pass-through, undescribed paths reach the real file system, while a described path still
  // returns its described size.
  FakeFileInfo fake(/*pass_through=*/true);
  fake.set_file(dir / "described", 1);
  auto real = fake.read_symlink_metadata(dir / "real");
  ASSERT_TRUE(real);
  EXPECT_EQ(real->size, 9u);
  EXPECT_EQ(fake.read_symlink_metadata(dir / "described")->size, 1u);
  fs::remove_all(dir);
}

// The log file is opened this way: its folder lies under the user's profile, whose name may hold
// any character, and a name outside the ANSI code page must still open on Windows.
TEST(OpenFileForAppend, CreatesThenAppendsUnderANameOfAnyScript) {
  const auto dir = tessaryn::testing::scratch_dir("append");
  const fs::path file = dir / fs::path(u8"журнал-日志-\U0001F4DD.log");
  for (std::string_view part : {"first\n", "second\n"}) {
    // Each pass opens the file again, so the second write lands after the first. fclose flushes
    // before the next open and the final read.
    std::FILE* stream = open_file_for_append(file);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(std::fwrite(part.data(), 1, part.size(), stream), part.size());
    std::fclose(stream);
  }
  EXPECT_EQ(tessaryn::testing::read_file(file), "first\nsecond\n");
  // A missing folder is not created, and the call returns nullptr.
  EXPECT_EQ(open_file_for_append(dir / "missing-folder" / "x.log"), nullptr);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessaryn::platform
