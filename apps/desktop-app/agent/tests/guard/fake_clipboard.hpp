#pragma once
// A clipboard in memory, for the paste guard's tests: each write raises the sequence number (by
// 4, as Wine does, so nothing counts on +1), the application in front and UI Automation's
// verdict are set by the test, and reads can be made to fail as a busy clipboard would.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.hpp"

namespace tessaryn::testing {

class FakeClipboard final : public platform::ClipboardPort {
 public:
  // What another program puts on the clipboard.
  void copy_text(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    files_.reset();
    offers_text_ = true;
    sequence_ += 4;
  }
  void copy_files(std::vector<std::string> paths, bool incomplete = false) {
    std::lock_guard lock(mutex_);
    files_ = platform::ClipboardFileList{std::move(paths), 0, incomplete};
    text_.reset();
    offers_text_ = false;
    sequence_ += 4;
  }
  // Text offered as CF_UNICODETEXT that cannot be read (too large or malformed).
  void copy_unreadable_text() {
    std::lock_guard lock(mutex_);
    text_.reset();
    files_.reset();
    offers_text_ = true;
    sequence_ += 4;
  }
  // The application in front: its executable name (none: no window in front) and process id.
  void set_foreground(std::optional<std::string> name, std::uint32_t process_id = 4000) {
    std::lock_guard lock(mutex_);
    foreground_ = std::move(name);
    foreground_id_ = process_id;
  }
  void set_focus_takes_text(bool takes) {
    std::lock_guard lock(mutex_);
    focus_takes_text_ = takes;
  }
  void set_busy(bool busy) {
    std::lock_guard lock(mutex_);
    busy_ = busy;
  }
  std::optional<std::string> text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return !text_ && !files_ && !offers_text_;
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // Blocks until the agent has written more than `count` times.
  void wait_writes_beyond(int count) {
    std::unique_lock lock(mutex_);
    written_.wait(lock, [&] { return writes_ > count; });
  }

  std::uint32_t sequence_number() override {
    std::lock_guard lock(mutex_);
    return sequence_;
  }
  bool has_unicode_text() override {
    std::lock_guard lock(mutex_);
    return offers_text_;
  }
  std::optional<platform::ClipboardText> read_unicode_text() override {
    std::lock_guard lock(mutex_);
    if (busy_ || !text_) return std::nullopt;
    return platform::ClipboardText{SecretString(*text_), sequence_};
  }
  std::optional<platform::ClipboardFileList> read_file_list() override {
    std::lock_guard lock(mutex_);
    if (busy_ || !files_) return std::nullopt;
    auto list = *files_;
    list.sequence = sequence_;
    return list;
  }
  Result<std::optional<std::uint32_t>> clear(std::uint32_t sequence) override {
    std::lock_guard lock(mutex_);
    if (busy_) return fail(platform::clipboard_clear_failure);
    if (sequence != sequence_) return std::optional<std::uint32_t>{};
    text_.reset();
    files_.reset();
    offers_text_ = false;
    sequence_ += 4;
    ++writes_;
    written_.notify_all();
    return std::optional<std::uint32_t>(sequence_);
  }
  Result<std::optional<std::uint32_t>> replace_text(std::uint32_t sequence, std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (busy_) return fail(platform::clipboard_update_failure);
    if (sequence != sequence_) return std::optional<std::uint32_t>{};
    text_ = std::string(text);
    files_.reset();
    offers_text_ = true;
    sequence_ += 4;
    ++writes_;
    written_.notify_all();
    return std::optional<std::uint32_t>(sequence_);
  }
  std::optional<platform::ForegroundProcess> foreground_process() override {
    std::lock_guard lock(mutex_);
    if (!foreground_) return std::nullopt;
    return platform::ForegroundProcess{foreground_id_, foreground_};
  }
  bool focused_element_takes_text() override {
    std::lock_guard lock(mutex_);
    return focus_takes_text_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable written_;
  std::uint32_t sequence_ = 100;
  std::optional<std::string> text_;
  std::optional<platform::ClipboardFileList> files_;
  bool offers_text_ = false;
  std::optional<std::string> foreground_;
  std::uint32_t foreground_id_ = 4000;
  bool focus_takes_text_ = true;
  bool busy_ = false;
  int writes_ = 0;
};

}  // namespace tessaryn::testing
