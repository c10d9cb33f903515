#pragma once
// The Windows shell: a Win32 message loop owns the main thread, each window hosts its page in
// WebView2 (or shows one line when the runtime is missing), the tray and notifications go
// through the notification area, and the system facilities through platform/.
#include <windows.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/single_instance.hpp"
#include "shell/win32_icon_win.hpp"
#include "shell/win32_message_loop_win.hpp"
#include "shell/win32_tray_win.hpp"
#include "shell/win32_webview_win.hpp"
#include "shell/win32_window_win.hpp"
#include "shell_core.hpp"

namespace tessaryn {

using Win32ShellOptions = ShellOptions;

class Win32Shell final : public ShellCore {
 public:
  // Builds the shell on the calling thread, which becomes the main thread. When another
  // instance runs and took this launch's arguments, the result holds no shell (`forwarded`).
  struct Created {
    std::shared_ptr<Win32Shell> shell;
    bool forwarded = false;
  };
  static Result<Created> create(ShellBuilder builder, const AppContext& context, Win32ShellOptions options = {});

  Win32Shell(ShellBuilder builder, const AppContext& context, std::vector<std::string> start_arguments,
             std::unique_ptr<Runtime> runtime, std::unique_ptr<win32::MessageLoop> loop);
  ~Win32Shell() override;

  // Main thread: starts (main window, setup, Ready), runs the loop until an exit, gives the code.
  int run(RunEventHandler run_event);

  // ---- for tests, on the main thread ----
  bool start(RunEventHandler run_event) { return on_loop_started(std::move(run_event)); }
  win32::MessageLoop& loop() { return *loop_; }
  // The native window, when it exists on the main thread.
  HWND window_handle(std::string_view label) const;
  std::optional<std::string> window_url(std::string_view label) const;
  // The line the window shows in place of its page, if any.
  std::optional<std::string> window_placeholder(std::string_view label) const;
  // The user pressed the window's close button.
  void close_from_window_manager(std::string_view label);
  // Why the tray or the notifications last failed, if they did.
  std::optional<std::string> tray_error() const;
  std::optional<std::string> notification_error() const;

  // Shell.
  bool has_window(std::string_view label) override;
  Status create_window(const WindowSpec& spec) override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Result<bool> is_window_visible(std::string_view label) override;
  Status navigate_window(std::string_view label, std::string_view url) override;
  Status create_tray(TraySpec spec) override;
  bool has_tray(std::string_view id) override;
  Status set_tray_image(std::string_view id, std::optional<RgbaImage> image) override;
  Status notify(std::string_view title, std::string_view body) override;
  Result<std::filesystem::path> executable_path() override;
  Result<std::filesystem::path> resource_dir() override;
  Result<std::filesystem::path> app_data_dir() override;

 protected:
  void post_to_main(std::function<void()> task) override;
  void deliver_to_page(std::string_view window_label, const std::string& wire_text) override;
  void destroy_window(std::string_view window_label) override;
  void quit_loop(int code) override;

 private:
  struct WindowState {
    bool visible = false;
    std::string url;
  };
  // Native objects: touched on the main thread only.
  struct Native {
    std::map<std::string, std::unique_ptr<win32::Win32Window>, std::less<>> windows;
    std::unique_ptr<win32::Win32Tray> tray;
    std::unique_ptr<win32::Win32Tray> notifier;  // a hidden icon for notifications without a tray
    win32::IconHandle window_icon;
    std::shared_ptr<win32::WebViewHost> web_views;  // made with the first window
  };

  // Runs `task` on the main thread with the shell alive: at once when called there, else posted.
  // Gives the task's outcome when it ran at once.
  Status on_main(std::function<Status(Win32Shell&)> task);
  Status with_window(std::string_view label, const std::function<void(WindowState&)>& change);
  Status make_native_window(const WindowSpec& spec);
  Status make_native_tray(TraySpec spec);
  void attach_web_view(const std::string& label, win32::Win32Window& window, std::string url);
  void record_error(std::optional<std::string>& slot, const Status& outcome);

  std::unique_ptr<win32::MessageLoop> loop_;
  Native native_;

  mutable std::mutex state_mutex_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::optional<std::string> tray_id_;
  std::optional<std::string> tray_error_;
  std::optional<std::string> notification_error_;
  std::unique_ptr<platform::SingleInstance> single_instance_;
};

}  // namespace tessaryn
