#include "guard/activity_queue.hpp"

#include <system_error>

#include "base/file_metadata.hpp"
#include "base/file_read.hpp"
#include "platform/file_info.hpp"

namespace tessaryn {

namespace fs = std::filesystem;

const JsonRecord<DetectionItem>& json_record(std::type_identity<DetectionItem>) {
  static const JsonRecord<DetectionItem> record{{
      field("type", &DetectionItem::type),
      field("count", &DetectionItem::count),
      field("valueHash", &DetectionItem::value_hash),
      field("confidence", &DetectionItem::confidence),
  }};
  return record;
}

const JsonRecord<ActivityEvent>& json_record(std::type_identity<ActivityEvent>) {
  static const JsonRecord<ActivityEvent> record{{
      field("clientEventId", &ActivityEvent::client_event_id),
      field("clientTs", &ActivityEvent::client_ts),
      field("appDomain", &ActivityEvent::app_domain),
      field("decision", &ActivityEvent::decision),
      field("policyId", &ActivityEvent::policy_id, defaulted()),
      field("detections", &ActivityEvent::detections),
      field("extVersion", &ActivityEvent::ext_version),
      field("bundleVersion", &ActivityEvent::bundle_version, defaulted()),
      field("surface", &ActivityEvent::surface),
      field("contentSource", &ActivityEvent::content_source),
  }};
  return record;
}

const JsonRecord<QueueState>& json_record(std::type_identity<QueueState>) {
  static const JsonRecord<QueueState> record{{
      field("pending", &QueueState::pending),
      field("dead_letters", &QueueState::dead_letters),
  }};
  return record;
}

Result<QueueState> parse_queue_state(std::string_view text) { return parse_json_as<QueueState>(text); }

namespace {

fs::path queue_folder(const std::optional<fs::path>& profile) {
  if (profile) return *profile / event_queue_folder_name;
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  if (ec) current = ".";
  return current / event_queue_folder_name;
}

std::optional<QueueState> read_queue_file(const fs::path& path, platform::FileInfo& files) {
  auto metadata = files.read_symlink_metadata(path);
  if (!metadata) return std::nullopt;
  std::error_code ignored;
  if (is_directory(*metadata) && !is_symbolic_link(*metadata)) return std::nullopt;  // deleting it as a file fails
  if (is_symbolic_link(*metadata) || metadata->size > event_queue_size_limit) {
    fs::remove(path, ignored);
    return std::nullopt;
  }
  // A pipe or device under the name would block the start or never end: not read, left alone.
  if (is_special_file(*metadata)) return std::nullopt;
  auto bytes = read_file_bounded(path, event_queue_size_limit + 1, metadata->size);
  if (!bytes || bytes->size() > event_queue_size_limit) return std::nullopt;
  auto state = parse_queue_state(*bytes);
  if (!state) return std::nullopt;
  return std::move(*state);
}

}  // namespace

std::shared_ptr<EventQueue> load_event_queue(const std::optional<fs::path>& profile, platform::FileInfo& files) {
  const fs::path folder = queue_folder(profile);
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  auto queue = std::make_shared<EventQueue>(folder / event_queue_file_name);
  if (auto state = read_queue_file(queue->path, files)) queue->content->state = std::move(*state);
  return queue;
}

std::shared_ptr<EventQueue> load_event_queue(const std::optional<fs::path>& profile) {
  return load_event_queue(profile, platform::system_file_info());
}

void clear_event_queue(EventQueue& queue, platform::FileInfo& files) {
  {
    std::lock_guard lock(queue.content->mutex);
    queue.content->state = QueueState{};
  }
  // Deleted as a file: a directory that took the name since start is not removed.
  auto metadata = files.read_symlink_metadata(queue.path);
  if (!metadata || (is_directory(*metadata) && !is_symbolic_link(*metadata))) return;
  std::error_code ignored;
  fs::remove(queue.path, ignored);
}

void clear_event_queue(EventQueue& queue) { clear_event_queue(queue, platform::system_file_info()); }

}  // namespace tessaryn
