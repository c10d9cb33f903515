// The activity queue against entries swapped in after its metadata check, and against texts made
// to cost memory: the file is checked through the handle it is read from, and read straight into
// its records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "guard/activity_queue.hpp"
#include "platform/file_info.hpp"
#include "testing/support/freed_memory/freed_memory_check.hpp"
#include "testing/support/test_files.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view one_event =
    R"({"pending":[["e1","ts","d","block",null,[],"1.0",null,"paste","clipboard"]],"dead_letters":[]})";

// The real file system, with the test's own step run right after the metadata was read.
class SwappingFiles final : public platform::FileInfo {
 public:
  std::function<void()> after_metadata;

  platform::FileResult<FileMetadata> read_symlink_metadata(const fs::path& path) override {
    auto metadata = platform::read_symlink_metadata(path);
    if (after_metadata) std::exchange(after_metadata, nullptr)();
    return metadata;
  }
  platform::FileResult<void> create_private_directory(const fs::path& path) override {
    return platform::create_private_directory(path);
  }
  platform::FileResult<fs::path> resolve_final_path(const fs::path& path) override {
    return platform::resolve_final_path(path);
  }
};

TEST(EventQueueSwap, AnEntryReplacedAfterItsCheckIsNotFollowedNorWaitedOn) {
  const fs::path profile = testing::scratch_dir("event-queue-swap");
  const fs::path file = profile / ".tessaryn" / "event-queue.json";
  const fs::path elsewhere = profile / "elsewhere.json";
  fs::create_directories(file.parent_path());
  testing::write_file(elsewhere, one_event);

  // A plain file when checked, then a link to another queue.
  testing::write_file(file, "{}");
  SwappingFiles files;
  files.after_metadata = [&] {
    fs::remove(file);
    fs::create_symlink(elsewhere, file);
  };
  auto queue = load_event_queue(profile, files);
  EXPECT_EQ(queue->content->state, QueueState{}) << "the link was followed";

  // A plain file when checked, then a pipe whose writer answers whoever opens it.
  fs::remove(file);
  testing::write_file(file, "{}");
  std::thread writer;
  files.after_metadata = [&] {
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    writer = std::thread([&] {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
      if (fd < 0) return;
      (void)::write(fd, one_event.data(), one_event.size());
      ::close(fd);
    });
  };
  queue = load_event_queue(profile, files);
  EXPECT_EQ(queue->content->state, QueueState{}) << "the pipe was read";
  // Lets the writer go when the loader never opened the pipe for reading.
  const int release = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (release >= 0) ::close(release);
}

// The peak of the heap while the text is read, in bytes.
std::size_t peak_while_reading(const std::string& text, bool& read) {
  return testing::heap_peak_while([&] { read = parse_queue_state(text).has_value(); });
}

TEST(EventQueueMemory, AHostileTextCostsLittleMoreThanItsOwnSize) {
  // Five MiB of empty containers in a member the reader skips, and a text whose first record is
  // wrong followed by as many more: neither is built into a tree first.
  std::string skipped = R"({"pending":[],"dead_letters":[],"x":[)";
  while (skipped.size() < event_queue_size_limit - 8) skipped += "{},[],";
  skipped += "{}]}";
  std::string wrong_first = R"({"pending":[{})";
  while (wrong_first.size() < event_queue_size_limit - 8) wrong_first += ",{}";
  wrong_first += R"(],"dead_letters":[]})";
  const struct {
    const char* name;
    const std::string& text;
    bool reads;
  } cases[] = {{"skipped containers", skipped, true}, {"a wrong first record", wrong_first, false}};
  for (const auto& c : cases) {
    bool read = false;
    const std::size_t peak = peak_while_reading(c.text, read);
    EXPECT_EQ(read, c.reads) << c.name;
    EXPECT_LT(peak, 3 * c.text.size()) << c.name << ": " << peak << " bytes at the peak";
  }
}

}  // namespace
}  // namespace tessaryn
