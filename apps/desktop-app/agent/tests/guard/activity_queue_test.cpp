/*
 * Checks how the activity event queue file is read, loaded, cleared and located. parse_queue_state
 * turns a JSON text into a QueueState of pending events and dead letters, and it refuses the whole
 * text on any fault. load_event_queue finds the file under the profile's .tessaryn folder and
 * creates that folder. On an oversized file, an unreadable file, a folder or a link it gives an
 * empty queue, and a FileInfo fake can make the system report a link. clear_event_queue empties
 * both lists and deletes the file. Each test works in a scratch folder of its own and removes it
 * at the end.
 */
#include "guard/activity_queue.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fakes/fake_file_info.hpp"
#include "testing/support/test_files.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn {
namespace {

namespace fs = std::filesystem;

// The pending event is written with member names and the dead letter as a positional array, so
// both record forms are covered. The unknown members "extra", "unknown" and "future" must be
// skipped without failing the parse, and the null policyId must read as none.
constexpr std::string_view one_event = R"({
  "pending": [{
    "clientEventId": "e1", "clientTs": "2026-01-31T09:05:01Z", "appDomain": "chat.example",
    "decision": "block", "policyId": null,
    "detections": [{"type": "US_SSN", "count": 2, "valueHash": "ab", "confidence": 0.9, "extra": [1, {"x": 2}]}],
    "extVersion": "1.2.0", "surface": "paste", "contentSource": "clipboard", "unknown": {"deep": [true]}
  }],
  "dead_letters": [["e2", "ts", "d", "allow", "p7", [], "1.0", "b3", "upload", "file"]],
  "future": 1
})";

using tessaryn::testing::write_file;

// A valid queue padded with blanks to exactly `size` bytes.
std::string padded_queue(std::size_t size) {
  std::string text(one_event);
  // Trailing blanks are JSON whitespace after the value, so the padded text still parses. Only its
  // byte count changes, which lets the size limit be hit to the exact byte.
  text.resize(size, ' ');
  return text;
}

// Each call loads afresh and copies the state out under the content mutex, so every check sees
// what one load produced from the file as it is now.
QueueState loaded(const fs::path& profile) {
  auto queue = load_event_queue(profile);
  std::lock_guard lock(queue->content->mutex);
  return queue->content->state;
}

TEST(EventQueueFile, RecordsByNameOrPositionWithOptionalTexts) {
  auto state = parse_queue_state(one_event);
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->pending.size(), 1u);
  const ActivityEvent& event = state->pending[0];
  EXPECT_EQ(event.client_event_id, "e1");
  EXPECT_EQ(event.app_domain, "chat.example");
  EXPECT_FALSE(event.policy_id) << "null reads as none";
  EXPECT_FALSE(event.bundle_version) << "absent reads as none";
  ASSERT_EQ(event.detections.size(), 1u);
  // The detection's "extra" member is ignored; only type, count, value hash and confidence are
  // kept.
  EXPECT_EQ(event.detections[0], (DetectionItem{"US_SSN", 2, "ab", 0.9}));
  EXPECT_EQ(event.content_source, "clipboard");
  // The dead letter is read by position: the fifth element is the policy ("p7"), the eighth the
  // bundle version ("b3") and the ninth the surface ("upload").
  ASSERT_EQ(state->dead_letters.size(), 1u);
  EXPECT_EQ(state->dead_letters[0].policy_id, "p7");
  EXPECT_EQ(state->dead_letters[0].bundle_version, "b3");
  EXPECT_EQ(state->dead_letters[0].surface, "upload");
  // A top-level array reads its two entries by position as the pending and dead-letter lists, so
  // two empty arrays give an empty state.
  EXPECT_EQ(parse_queue_state(R"([[], []])").value(), QueueState{});
}

TEST(EventQueueFile, AnyFaultMakesTheWholeFileUnreadable) {
  const std::string detection = R"({"type":"t","count":COUNT,"valueHash":"h","confidence":1})";
  // Builds an otherwise valid one-event file with the given text in place of the count, so each
  // case below differs from the accepted one only in that number.
  const auto with_count = [&](std::string_view count) {
    std::string item = detection;
    item.replace(item.find("COUNT"), 5, count);
    return R"({"pending":[{"clientEventId":"a","clientTs":"b","appDomain":"c","decision":"d","detections":[)" + item +
           R"(],"extVersion":"e","surface":"f","contentSource":"g"}],"dead_letters":[]})";
  };
  // The largest 64-bit unsigned value is accepted as a count. One more, a negative, a fraction or
  // "1.0" is refused, so a count must be an integer literal that fits 64 bits.
  ASSERT_TRUE(parse_queue_state(with_count("18446744073709551615")));
  // Every text here must fail as a whole. The cases are a missing pending list, bad counts, a
  // repeated member, text after the value, a leading byte-order mark, 200-deep nesting inside an
  // unknown member, a record missing members, a positional record that is too short, pending given
  // as an object, and empty input.
  const std::string cases[] = {
      R"({"dead_letters":[]})",                              // no pending
      with_count("-1"),
      with_count("1.5"),
      with_count("1.0"),                                      // written as a float
      with_count("18446744073709551616"),
      R"({"pending":[],"pending":[],"dead_letters":[]})",    // a member twice
      R"({"pending":[],"dead_letters":[]} x)",               // text after the value
      "\xEF\xBB\xBF" R"({"pending":[],"dead_letters":[]})",  // a byte-order mark
      R"({"pending":[],"dead_letters":[], "x": )" + std::string(200, '[') + std::string(200, ']') + "}",
      R"({"pending":[{"clientEventId":"a"}],"dead_letters":[]})",
      R"({"pending":[["a","b","c","d",null,[],"e"]],"dead_letters":[]})",  // an array cut short
      R"({"pending":{},"dead_letters":[]})",
      "",
  };
  for (const std::string& text : cases) {
    // Only the first 120 characters go into a failure message, which keeps the 400-bracket case
    // readable.
    EXPECT_FALSE(parse_queue_state(text)) << text.substr(0, 120);
  }
}

TEST(EventQueueFile, LoadingKeepsTheSizeAndLinkRules) {
  const fs::path profile = tessaryn::testing::scratch_dir("event-queue");
  const fs::path file = profile / ".tessaryn" / "event-queue.json";

  // No folder yet: it is made, and the queue is empty.
  auto queue = load_event_queue(profile);
  // The queue lives at profile/.tessaryn/event-queue.json, and loading reports that path even when
  // no file exists yet.
  EXPECT_EQ(queue->path, file);
  EXPECT_TRUE(fs::is_directory(profile / ".tessaryn"));

  // 5,242,880 is 5 × 1024 × 1024, so the limit is inclusive: a file of exactly that size is read
  // and kept.
  write_file(file, padded_queue(5'242'880));
  EXPECT_EQ(loaded(profile).pending.size(), 1u) << "a file of exactly 5 MiB is read";
  EXPECT_TRUE(fs::exists(file));

  // At 5,242,881 bytes the loader deletes the file rather than keeping it, unlike the
  // unreadable-content case below, which leaves the file in place.
  write_file(file, padded_queue(5'242'881));
  EXPECT_TRUE(loaded(profile).pending.empty());
  EXPECT_FALSE(fs::exists(file)) << "one byte more and it is deleted";

  // Unreadable content: an empty queue, and the file stays.
  write_file(file, R"({"dead_letters":[]})");
  EXPECT_EQ(loaded(profile), QueueState{});
  EXPECT_TRUE(fs::exists(file));
  fs::remove(file);

  // A folder under the queue's name gives an empty queue and is not removed.
  fs::create_directory(file);
  EXPECT_EQ(loaded(profile), QueueState{});
  EXPECT_TRUE(fs::is_directory(file)) << "a folder is left in place";
  fs::remove(file);

#ifndef _WIN32
  // The link points at a valid queue, yet the result is empty and only the link is deleted, so the
  // loader never reads through it.
  write_file(profile / "target.json", one_event);
  fs::create_symlink(profile / "target.json", file);
  EXPECT_EQ(loaded(profile), QueueState{});
  EXPECT_FALSE(fs::is_symlink(file)) << "the link is deleted";
  EXPECT_TRUE(fs::exists(profile / "target.json")) << "its target is untouched";
#endif
  fs::remove_all(profile);
}

TEST(EventQueueFile, ALinkAsTheSystemReportsItIsDeletedAndNotFollowed) {
  // A name-surrogate reparse point (a symbolic link or junction on Windows) described by the fake.
  const fs::path profile = tessaryn::testing::scratch_dir("event-queue-link");
  const fs::path file = profile / ".tessaryn" / "event-queue.json";
  fs::create_directories(file.parent_path());
  write_file(file, one_event);
  platform::FakeFileInfo files;
  // The file on disk is a plain file; only the fake reports it as a symlink reparse point, which
  // shows the loader acts on the reported metadata.
  files.set_reparse_point(file, reparse_tag_symlink);
  auto queue = load_event_queue(profile, files);
  EXPECT_EQ(queue->content->state, QueueState{});
  // The reported link is deleted even though its content would parse.
  EXPECT_FALSE(fs::exists(file));
  fs::remove_all(profile);
}

TEST(EventQueueFile, ClearingEmptiesTheListsAndDeletesTheFile) {
  const fs::path profile = tessaryn::testing::scratch_dir("event-queue-clear");
  fs::create_directories(profile / ".tessaryn");
  const fs::path file = profile / ".tessaryn" / "event-queue.json";
  write_file(file, one_event);
  auto queue = load_event_queue(profile);
  ASSERT_EQ(queue->content->state.pending.size(), 1u);
  clear_event_queue(*queue);
  EXPECT_EQ(queue->content->state, QueueState{});
  EXPECT_FALSE(fs::exists(file));

  // A file that was unreadable at start is deleted too; no file at all is no failure.
  write_file(file, "not json");
  queue = load_event_queue(profile);
  clear_event_queue(*queue);
  EXPECT_FALSE(fs::exists(file));
  // A second clear with no file left must complete without error.
  clear_event_queue(*queue);
  fs::remove_all(profile);
}

TEST(EventQueueFile, WithoutAProfileTheCurrentFolderServes) {
  const fs::path folder = tessaryn::testing::scratch_dir("event-queue-cwd");
  const fs::path before = fs::current_path();
  fs::current_path(folder);
  // A nullopt profile makes the loader use the current working folder.
  auto queue = load_event_queue(std::nullopt);
  // The working folder is restored at once, so the assertions and the remove_all below do not run
  // from inside the scratch folder.
  fs::current_path(before);
  EXPECT_EQ(queue->path, folder / ".tessaryn" / "event-queue.json");
  EXPECT_TRUE(fs::is_directory(folder / ".tessaryn"));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tessaryn
