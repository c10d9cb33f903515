#pragma once
// The activity queue: events of the protection waiting for delivery (and those given up), kept by
// other components in "event-queue.json" under the profile's ".tessaryn" folder. The agent reads
// the file once at start, keeps its content in memory, and empties both when the device's
// configuration is removed; it never writes the file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace tessaryn {

namespace platform {
class FileInfo;
}

inline constexpr std::string_view event_queue_folder_name = ".tessaryn";
inline constexpr std::string_view event_queue_file_name = "event-queue.json";
// Larger files are deleted at start; a file of exactly this size is still read.
inline constexpr std::uint64_t event_queue_size_limit = 5'242'880;

struct DetectionItem {
  std::string type;
  std::uint64_t count = 0;
  std::string value_hash;
  double confidence = 0;

  bool operator==(const DetectionItem&) const = default;
};

struct ActivityEvent {
  std::string client_event_id;
  std::string client_ts;
  std::string app_domain;
  std::string decision;
  std::optional<std::string> policy_id;
  std::vector<DetectionItem> detections;
  std::string ext_version;
  std::optional<std::string> bundle_version;
  std::string surface;
  std::string content_source;

  bool operator==(const ActivityEvent&) const = default;
};

struct QueueState {
  std::vector<ActivityEvent> pending;
  std::vector<ActivityEvent> dead_letters;

  bool operator==(const QueueState&) const = default;
};

// The file's records: objects (undeclared members skipped) or arrays of the values in order.
const JsonRecord<DetectionItem>& json_record(std::type_identity<DetectionItem>);
const JsonRecord<ActivityEvent>& json_record(std::type_identity<ActivityEvent>);
const JsonRecord<QueueState>& json_record(std::type_identity<QueueState>);

// The file's text as a queue: strict JSON (no member twice, nesting at most 128, nothing but
// white space after the value), all or nothing.
Result<QueueState> parse_queue_state(std::string_view text);

struct EventQueue {
  struct Content {
    std::mutex mutex;
    QueueState state;
  };

  explicit EventQueue(std::filesystem::path path) : path(std::move(path)) {}

  std::filesystem::path path;
  std::shared_ptr<Content> content = std::make_shared<Content>();
};

// The queue of the profile folder (the current folder when there is none): the folder is created
// if missing; a directory, a link or a file over the size limit at the file's path is deleted
// (deleting a directory as a file fails, and it stays); a file that cannot be read or parsed
// leaves the queue empty and stays on disk. Never fails.
std::shared_ptr<EventQueue> load_event_queue(const std::optional<std::filesystem::path>& profile);
std::shared_ptr<EventQueue> load_event_queue(const std::optional<std::filesystem::path>& profile,
                                             platform::FileInfo& files);

// Empties both lists and deletes the file (whatever it held); never fails.
void clear_event_queue(EventQueue& queue);
void clear_event_queue(EventQueue& queue, platform::FileInfo& files);

}  // namespace tessaryn
