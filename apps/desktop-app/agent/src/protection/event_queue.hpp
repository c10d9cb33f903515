#pragma once
// The activity queue: the file's path and the queue's content in memory. The agent starts
// with an empty queue; reading the file's records builds on these types.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaryn {

struct DetectionItem {
  std::string type;
  std::uint64_t count = 0;
  std::string value_hash;
  double confidence = 0;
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
};

struct QueueState {
  std::vector<ActivityEvent> pending;
  std::vector<ActivityEvent> dead_letters;
};

struct EventQueue {
  struct Content {
    std::mutex mutex;
    QueueState state;
  };

  explicit EventQueue(std::filesystem::path path) : path(std::move(path)) {}

  std::filesystem::path path;
  std::shared_ptr<Content> content = std::make_shared<Content>();
};

}  // namespace tessaryn
