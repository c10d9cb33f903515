#include "platform/clipboard.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessaryn::platform {
namespace {

// Without a display there is no clipboard: nothing to read, and a change is never seen.
class NoClipboard final : public ClipboardPort {
 public:
  std::uint32_t sequence_number() override { return 0; }
  bool has_unicode_text() override { return false; }
  std::optional<ClipboardText> read_unicode_text() override { return std::nullopt; }
  std::optional<ClipboardFileList> read_file_list() override { return std::nullopt; }
  Result<std::optional<std::uint32_t>> clear(std::uint32_t) override { return fail(clipboard_clear_failure); }
  Result<std::optional<std::uint32_t>> replace_text(std::uint32_t, std::string_view) override {
    return fail(clipboard_update_failure);
  }
  std::optional<std::string> foreground_process_image_name() override { return std::nullopt; }
  bool focused_element_takes_text() override { return true; }
};

}  // namespace

std::shared_ptr<ClipboardPort> system_clipboard() {
  static const std::shared_ptr<ClipboardPort> clipboard = std::make_shared<NoClipboard>();
  return clipboard;
}

Status run_clipboard_monitor(const ClipboardMonitorHandlers& handlers, ClipboardMonitorStop& stop) {
  std::mutex mutex;
  std::condition_variable woken;
  stop.set_waker([&] {
    std::lock_guard lock(mutex);
    woken.notify_all();
  });
  if (handlers.ready) handlers.ready();
  std::unique_lock lock(mutex);
  while (!stop.requested()) {
    woken.wait_for(lock, std::chrono::seconds(1));
    if (stop.requested()) break;
    lock.unlock();
    if (handlers.focus_recheck) handlers.focus_recheck();
    lock.lock();
  }
  lock.unlock();
  stop.set_waker(nullptr);
  return {};
}

}  // namespace tessaryn::platform
