#pragma once
// The Linux window shell: GTK 3 owns the main thread, WebKitGTK shows the embedded front end on
// the application's origin, libayatana-appindicator carries the tray and libnotify the
// notifications. Only this file and gtk_shell_linux.cpp see GTK types.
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
#include "shell_core.hpp"

namespace tessaryn {

struct GtkCallbacks;

using GtkShellOptions = ShellOptions;

class GtkShell final : public ShellCore {
 public:
  // Opens the display and builds the shell. When another instance runs and took this launch's
  // arguments, the result holds no shell (`forwarded`).
  struct Created {
    std::shared_ptr<GtkShell> shell;
    bool forwarded = false;
  };
  static Result<Created> create(ShellBuilder builder, const AppContext& context, GtkShellOptions options = {});

  GtkShell(ShellBuilder builder, const AppContext& context, std::vector<std::string> start_arguments,
           std::unique_ptr<Runtime> runtime);
  ~GtkShell() override;

  // Main thread: starts (windows, setup, Ready), runs the loop until an exit, and gives the code.
  int run(RunEventHandler run_event);

  // ---- for tests, on the main thread ----
  // Starts without running the loop (the test iterates the main context itself).
  bool start(RunEventHandler run_event) { return on_loop_started(std::move(run_event)); }
  bool loop_quit() const { return loop_quit_; }
  // Whether the window's page finished loading its current document.
  bool page_loaded(std::string_view label) const;
  // Evaluates `script` in the window's page; `done` gets the value as JSON text (or the failure).
  void evaluate_in_page(std::string_view label, const std::string& script,
                        std::function<void(Result<std::string>)> done);
  // The user closed the window with its title-bar button.
  void close_from_window_manager(std::string_view label);
  // The user chose a tray menu item.
  bool activate_menu_item(std::string_view id);
  std::vector<std::string> menu_item_ids() const;
  // The tray image file the indicator shows, if any.
  std::optional<std::filesystem::path> tray_image_file() const;
  std::optional<std::string> notification_backend_error() const;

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

  struct Native;  // GTK objects, main thread only

 protected:
  void post_to_main(std::function<void()> task) override;
  void deliver_to_page(std::string_view window_label, const std::string& wire_text) override;
  void destroy_window(std::string_view window_label) override;
  void quit_loop(int code) override;

 private:
  friend struct GtkCallbacks;

  struct WindowState {
    bool visible = false;
  };

  // Runs `task` on the main thread with the shell alive.
  void on_main(std::function<void(GtkShell&)> task);
  Status with_window(std::string_view label, const std::function<void(WindowState&)>& change);
  void hold_single_instance(std::unique_ptr<platform::SingleInstance> hold);

  std::unique_ptr<Native> native_;
  bool loop_quit_ = false;

  mutable std::mutex state_mutex_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::optional<std::string> tray_id_;
  std::unique_ptr<platform::SingleInstance> single_instance_;
};

}  // namespace tessaryn
