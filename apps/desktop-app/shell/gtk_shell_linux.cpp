/*
 * Runs the application shell on Linux with GTK and WebKitGTK: top-level windows that each hold a
 * web view kept on the application's origin, a tray indicator with a menu, desktop notifications
 * and the single-instance claim. Public methods record window and tray state in maps guarded by
 * state_mutex_, then post the native work to the GLib main loop through on_main, which holds the
 * shell only weakly. The Native structure owns the GTK and WebKit objects and is meant for the
 * main thread. There, the GtkCallbacks entry points relay page messages, load events, close
 * requests, focus and menu clicks back into the shell. Requests for the custom scheme are answered
 * through serve_app_page.
 */
#include "gtk_shell_linux.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include "app_pages.hpp"
#include "base/logging.hpp"
#include "platform/known_folders.hpp"
#include "platform/path_utf8.hpp"

namespace tessaryn {
namespace {

constexpr std::string_view log_target = "tessaryn_shell";
constexpr const char* ipc_handler_name = "ipc";

Status unknown_window(std::string_view label) { return fail("The window " + std::string(label) + " does not exist."); }

// Takes ownership of the error and frees it, so callers must not touch it afterwards. A null
// error, or one without a message, yields the fallback text.
std::string g_error_text(GError* error, std::string_view fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

// /proc/self/cmdline ends each argument with a NUL. For example, "app\0--x\0" splits into {"app",
// "--x"}, and an empty argument becomes an empty string. A last argument without a trailing NUL is
// still kept. An unreadable file yields an empty list.
std::vector<std::string> own_command_line() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      arguments.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) arguments.push_back(std::move(current));
  return arguments;
}

// Returns a new reference that the caller must release, or null when a side is zero or the buffer
// is not exactly width × height × 4 bytes (a 16×16 image needs 1024 bytes). Rows are packed with a
// stride of width × 4 and carry alpha. g_bytes_new copies the pixels and the pixbuf takes its own
// reference to them, so the local reference can be dropped.
GdkPixbuf* pixbuf_from(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

// ---- native state (main thread only) ----

struct NativeWindow {
  // GTK callbacks receive the NativeWindow as their user data and reach the shell through this
  // pointer.
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Cleared when a load starts and set when it finishes, so page_loaded reports only a completed
  // current document.
  bool loaded = false;
};

struct GtkShell::Native {
  // The thread that runs the loop: the one that builds the shell.
  const std::thread::id main_thread = std::this_thread::get_id();
  GMainLoop* loop = nullptr;
  WebKitWebContext* web_context = nullptr;
  // The transparent comparator lets lookups take a string_view without building a string.
  std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> windows;

  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // Items in creation order, paired with their ids. activate_menu_item and menu_item_ids search
  // this list, and its first entry becomes the indicator's secondary-click target.
  std::vector<std::pair<std::string, GtkWidget*>> menu_items;
  TrayMenuHandler on_menu_event;
  std::string tray_dir;  // private folder for the indicator's image files
  // The image file now shown; it is deleted once a newer one replaces it.
  std::optional<std::filesystem::path> tray_image;
  // Incremented for each image so that every file gets a name not used before.
  unsigned tray_image_serial = 0;

  // Whether notify_init succeeded; the destructor calls notify_uninit only in that case.
  bool notify_ready = false;
  // The latest notification failure, reported by notification_backend_error.
  std::optional<std::string> notify_error;

  // Handlers whose data is a NativeWindow are disconnected from the window and content manager
  // before those are destroyed, so destruction cannot call into a NativeWindow being freed.
  // Windows go first, then the indicator, menu and image folder, then the shared web context and
  // the loop.
  ~Native() {
    for (auto& [label, window] : windows) {
      if (window->window != nullptr) {
        g_signal_handlers_disconnect_matched(window->window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, window.get());
        gtk_widget_destroy(window->window);
      }
      if (window->content != nullptr) {
        g_signal_handlers_disconnect_matched(window->content, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                             window.get());
        g_object_unref(window->content);
      }
    }
    windows.clear();
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) gtk_widget_destroy(menu);
    if (!tray_dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(tray_dir, ignored);
    }
    if (web_context != nullptr) g_object_unref(web_context);
    if (loop != nullptr) g_main_loop_unref(loop);
    if (notify_ready) notify_uninit();
  }

  // Null when no native window has that label.
  NativeWindow* find(std::string_view label) {
    auto found = windows.find(label);
    return found == windows.end() ? nullptr : found->second.get();
  }
};

namespace {

// The embedded front end on the application's origin, with the page policy as a header.
void serve_app_request(WebKitURISchemeRequest* request, gpointer context) {
  // A request with no path, or an empty one, gets the entry page "/".
  const char* path = webkit_uri_scheme_request_get_path(request);
  PageResponse page = serve_app_page(*static_cast<const AppContext*>(context), path != nullptr && *path != '\0' ? path : "/");
  // g_bytes_new copies the body, so the stream stays readable after `page` goes out of scope.
  const gsize size = page.body.size();
  GBytes* bytes = g_bytes_new(page.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), page.reason.c_str());
  // WebKit compares the bare type (a stylesheet must be exactly text/css): parameters go.
  const std::string mime_type = page.mime_type.substr(0, page.mime_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", page.content_security_policy.c_str());
  // With headers of our own the response's type comes from them, not from set_content_type.
  soup_message_headers_append(headers, "Content-Type", page.mime_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  // Once finished, the response belongs to WebKit, and the local references to the response,
  // stream and bytes are released.
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Pages stay on the application's origin; links to anywhere else go nowhere, and no page opens
// a window of its own.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Requests for a new window, from window.open or from a link's target, are always dropped.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A request without an address counts as off the origin. Decision types other than navigation
    // and new windows fall through untouched.
    if (uri == nullptr || !is_app_origin_url(uri)) {
      log_warn(log_target, "A navigation away from the application was refused.");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // FALSE leaves the decision to WebKit's default handling, which lets an on-origin navigation
  // proceed.
  return FALSE;
}

// TRUE marks the signal handled, so no context menu is shown.
gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

}  // namespace

// ---- entry points from GTK (main thread) ----

struct GtkCallbacks {
  // Receives what the page posts to the "ipc" handler. Values that are not strings, and messages
  // sent while the view shows a page off the origin, are dropped without a word.
  static void script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    // Only the application's own document speaks for the window.
    const char* page_uri = webkit_web_view_get_uri(window->view);
    if (page_uri == nullptr || !is_app_origin_url(page_uri)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    const std::string label = window->label;  // the window may go while the message is handled
    window->shell->on_page_message(label, message);
  }

  // on_page_reset runs at every load start, including reloads and navigations, before the new
  // document can send anything.
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      window->loaded = false;
      window->shell->on_page_reset(window->label);
    } else if (event == WEBKIT_LOAD_FINISHED) {
      window->loaded = true;
    }
  }

  // Always returns TRUE, so GTK never destroys the window on its own. When the shell allows the
  // close, destroy_window removes it. The label and shell are copied first because destroy_window
  // frees the NativeWindow that `data` points to.
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    const std::string label = window->label;
    GtkShell* shell = window->shell;
    if (!shell->on_close_requested(label)) return TRUE;  // kept (the agent hides it)
    shell->destroy_window(label);
    return TRUE;
  }

  // FALSE lets the focus event continue to GTK's own handling.
  static gboolean focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    window->shell->on_window_event(window->label, WindowEventKind::Focused);
    return FALSE;
  }

  // The id was attached as a copied string in create_tray. The handler is copied, so the call runs
  // on its own copy rather than on the stored member.
  static void menu_activate(GtkMenuItem* item, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tessaryn-menu-id"));
    if (id == nullptr || !shell->native_->on_menu_event) return;
    TrayMenuHandler handler = shell->native_->on_menu_event;
    handler(shell->handle(), MenuEvent{id});
  }
};

// ---- construction ----

Result<GtkShell::Created> GtkShell::create(ShellBuilder builder, const AppContext& context, GtkShellOptions options) {
  // Without explicit start arguments, the process's own command line is used.
  if (options.start_arguments.empty()) options.start_arguments = own_command_line();
  if (!gtk_init_check(nullptr, nullptr)) return fail("The display could not be opened.");
  auto runtime = make_runtime();
  if (!runtime) return fail(runtime.error());
  // Kept as a separate copy because the constructor consumes one copy and the single-instance
  // claim needs the arguments again.
  const std::vector<std::string> arguments = options.start_arguments;
  auto shell = std::make_shared<GtkShell>(std::move(builder), context, arguments, std::move(*runtime));

  if (options.single_instance) {
    std::error_code error;
    // A folder whose name is not valid Unicode is forwarded as none, as when it cannot be read.
    const std::string cwd = platform::path_to_utf8(std::filesystem::current_path(error)).value_or("");
    const std::string name =
        options.single_instance_name.empty() ? std::string(context.identity.identifier) : options.single_instance_name;
    // The callback holds the shell weakly, so a launch forwarded after the shell is gone is
    // dropped.
    std::weak_ptr<GtkShell> weak = shell;
    auto claim = platform::claim_single_instance(name, arguments, cwd, [weak](platform::ForwardedLaunch launch) {
      if (auto alive = weak.lock()) alive->on_second_instance(std::move(launch.arguments), std::move(launch.cwd));
    });
    // When the claim ends this launch, no shell is returned and the flag is set, so the caller
    // does not run.
    if (launch_ends_at_claim(claim)) return Created{nullptr, true};
    // A claim that failed without ending the launch leaves the shell running without any instance
    // hold.
    if (claim) shell->hold_single_instance(std::move(claim->primary));
  }
  return Created{std::move(shell), false};
}

GtkShell::GtkShell(ShellBuilder builder, const AppContext& context, std::vector<std::string> start_arguments,
                   std::unique_ptr<Runtime> runtime)
    : ShellCore(std::move(builder), context, std::move(start_arguments), std::move(runtime)),
      native_(std::make_unique<Native>()) {
  // A loop on the default main context, which is where the idle sources from post_to_main are
  // dispatched.
  native_->loop = g_main_loop_new(nullptr, FALSE);
  // GTK uses the default icon for every window created later that sets none. GTK keeps its own
  // reference, so the local one is released.
  if (auto icon = default_window_icon()) {
    if (GdkPixbuf* pixbuf = pixbuf_from(*icon)) {
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
    }
  }
}

// The single-instance hold is released first, under the lock, then the runtime is shut down, and
// only then are the native GTK and WebKit objects destroyed.
GtkShell::~GtkShell() {
  {
    std::lock_guard lock(state_mutex_);
    single_instance_.reset();
  }
  shutdown_runtime();
  native_.reset();
}

void GtkShell::hold_single_instance(std::unique_ptr<platform::SingleInstance> hold) {
  std::lock_guard lock(state_mutex_);
  single_instance_ = std::move(hold);
}

int GtkShell::run(RunEventHandler run_event) {
  // A quit_loop that arrives during on_loop_started sets loop_quit_, so the loop is never entered
  // and run returns exit_code() at once.
  if (on_loop_started(std::move(run_event)) && !loop_quit_) g_main_loop_run(native_->loop);
  return exit_code();
}

void GtkShell::quit_loop(int) {
  loop_quit_ = true;
  // The flag alone covers a quit made before the loop runs.
  if (g_main_loop_is_running(native_->loop)) g_main_loop_quit(native_->loop);
}

void GtkShell::post_to_main(std::function<void()> task) {
  // The task lives on the heap until the destroy notifier deletes it, either after its single run
  // (G_SOURCE_REMOVE) or when the source is dropped unrun. An exception is logged rather than
  // allowed to pass into GLib's C code.
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* work = static_cast<std::function<void()>*>(data);
        try {
          (*work)();
        } catch (const std::exception& error) {
          log_error(log_target, std::string("Work on the main thread failed: ") + error.what());
        }
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkShell::on_main(std::function<void(GtkShell&)> task) {
  // The task runs only if the shell still exists when the main loop reaches it; otherwise it is
  // skipped.
  std::weak_ptr<Shell> weak = weak_from_this();
  post_to_main([weak, task = std::move(task)] {
    if (auto app = weak.lock()) task(static_cast<GtkShell&>(*app));
  });
}

// ---- windows ----

bool GtkShell::has_window(std::string_view label) {
  std::lock_guard lock(state_mutex_);
  return windows_.find(label) != windows_.end();
}

// Applies `change` to the window's record while holding state_mutex_. An unknown label fails
// without calling it.
Status GtkShell::with_window(std::string_view label, const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(state_mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return unknown_window(label);
  change(found->second);
  return {};
}

// The address check and the new record happen at once on the calling thread. A second create with
// the same label therefore fails immediately, even before the native window exists.
Status GtkShell::create_window(const WindowSpec& spec) {
  auto url = app_page_url(spec.url);
  if (!url) return fail(url.error());
  {
    std::lock_guard lock(state_mutex_);
    if (windows_.find(spec.label) != windows_.end()) return fail("A window labelled " + spec.label + " already exists.");
    windows_.emplace(spec.label, WindowState{spec.visible});
  }
  // spec and url are captured by value because the build may run later on the main thread.
  auto build = [spec, url = *url](GtkShell& shell) {
    Native& native = *shell.native_;
    // One web context serves every window and is built with the first one. It holds the data
    // folders and the custom-scheme handler.
    if (native.web_context == nullptr) {
      // Web storage (the page's two preferences) and caches live in the user's data folder,
      // apart from the agent's own state.
      auto data_root = platform::known_folder(platform::KnownFolder::local_app_data);
      // For example, the data lands in "<local data>/<identifier>/webview". When the local data
      // folder is unknown, both paths stay empty and null lets WebKit pick its own folders.
      const std::filesystem::path web_root =
          data_root ? *data_root / std::string(shell.context().identity.identifier) : std::filesystem::path();
      const std::string data_dir = data_root ? (web_root / "webview").string() : std::string();
      const std::string cache_dir = data_root ? (web_root / "webview-cache").string() : std::string();
      WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
          "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
          cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
      native.web_context = webkit_web_context_new_with_website_data_manager(data);
      g_object_unref(data);
      // GLib user data is a non-const pointer. serve_app_request casts it back to a const
      // AppContext.
      webkit_web_context_register_uri_scheme(native.web_context, std::string(app_scheme).c_str(), serve_app_request,
                                             const_cast<AppContext*>(&shell.context()), nullptr);
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(native.web_context);
      // Secure, so the page is a secure context; CORS-enabled, so the page's crossorigin module
      // script and stylesheet load from their own origin.
      webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());
    }

    auto window = std::make_unique<NativeWindow>();
    window->shell = &shell;
    window->label = spec.label;
    // A new reference owned through the NativeWindow and released in destroy_window or in ~Native.
    window->content = webkit_user_content_manager_new();
    // The signal detail is the handler name, so only messages posted to
    // window.webkit.messageHandlers.ipc reach script_message.
    g_signal_connect(window->content, (std::string("script-message-received::") + ipc_handler_name).c_str(),
                     G_CALLBACK(GtkCallbacks::script_message), window.get());
    webkit_user_content_manager_register_script_message_handler(window->content, ipc_handler_name);

    // Each view gets the shared context and its own content manager, so each window's messages
    // arrive with its own NativeWindow.
    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", native.web_context,
                                                "user-content-manager", window->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // Our pages are small and mostly still, and need no composited layers. Drawn without the
    // compositor, a cold start's first frame reaches the screen sooner, by about a second where
    // OpenGL is software (virtual machines, remote sessions): bench/README.md has the figures.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // These two handlers use no per-window data, so they get none.
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(window->view, "context-menu", G_CALLBACK(refuse_context_menu), nullptr);
    g_signal_connect(window->view, "load-changed", G_CALLBACK(GtkCallbacks::load_changed), window.get());

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* top = GTK_WINDOW(window->window);
    gtk_window_set_title(top, spec.title.c_str());
    // Sets the view's minimum size, and only when both sides are positive. Otherwise GTK sizes the
    // window itself.
    if (spec.width > 0 && spec.height > 0) {
      gtk_widget_set_size_request(GTK_WIDGET(window->view), static_cast<int>(spec.width),
                                  static_cast<int>(spec.height));
    }
    gtk_window_set_resizable(top, spec.resizable ? TRUE : FALSE);
    if (spec.centered) gtk_window_set_position(top, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    g_signal_connect(window->window, "delete-event", G_CALLBACK(GtkCallbacks::delete_event), window.get());
    g_signal_connect(window->window, "focus-in-event", G_CALLBACK(GtkCallbacks::focus_in), window.get());
    // Only the view is shown here; the top-level window is shown below, and only when it should be
    // visible.
    gtk_widget_show(GTK_WIDGET(window->view));

    webkit_web_view_load_uri(window->view, url.c_str());
    // Visibility is read from the shared record rather than from spec, so a show or hide made
    // before this build takes effect.
    bool visible = false;
    {
      std::lock_guard lock(shell.state_mutex_);
      auto found = shell.windows_.find(spec.label);
      visible = found != shell.windows_.end() && found->second.visible;
    }
    if (visible) {
      gtk_widget_show(window->window);
      if (spec.focused) gtk_window_present(top);
    }
    // Stored last; the map now owns the NativeWindow whose address the signals above carry.
    native.windows[spec.label] = std::move(window);
  };
  // On the main thread (the first window, before the loop runs and set-up starts) the window is
  // built at once: its web process starts and its page loads while the rest of set-up runs.
  if (std::this_thread::get_id() == native_->main_thread) {
    build(*this);
  } else {
    on_main(std::move(build));
  }
  // Success here only means the window was built or queued; a later build reports nothing back.
  return {};
}

Status GtkShell::show_window(std::string_view label) {
  // The record changes at once, so is_window_visible reflects it before the native window does.
  // The posted step skips windows already destroyed.
  auto outcome = with_window(label, [](WindowState& state) { state.visible = true; });
  if (!outcome) return outcome;
  on_main([label = std::string(label)](GtkShell& shell) {
    if (NativeWindow* window = shell.native_->find(label)) gtk_widget_show(window->window);
  });
  return {};
}

Status GtkShell::hide_window(std::string_view label) {
  auto outcome = with_window(label, [](WindowState& state) { state.visible = false; });
  if (!outcome) return outcome;
  on_main([label = std::string(label)](GtkShell& shell) {
    if (NativeWindow* window = shell.native_->find(label)) gtk_widget_hide(window->window);
  });
  return {};
}

Status GtkShell::focus_window(std::string_view label) {
  auto outcome = with_window(label, [](WindowState&) {});
  if (!outcome) return outcome;
  on_main([label = std::string(label)](GtkShell& shell) {
    if (NativeWindow* window = shell.native_->find(label)) {
      // Only a shown window is raised; a hidden one stays hidden.
      if (gtk_widget_get_visible(window->window)) gtk_window_present(GTK_WINDOW(window->window));
    }
  });
  return {};
}

Result<bool> GtkShell::is_window_visible(std::string_view label) {
  std::lock_guard lock(state_mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return fail("The window " + std::string(label) + " does not exist.");
  return found->second.visible;
}

Status GtkShell::navigate_window(std::string_view label, std::string_view url) {
  // The address is checked before the label, so a bad address fails even for an unknown window.
  auto target = app_page_url(url);
  if (!target) return fail(target.error());
  auto outcome = with_window(label, [](WindowState&) {});
  if (!outcome) return outcome;
  on_main([label = std::string(label), target = *target](GtkShell& shell) {
    if (NativeWindow* window = shell.native_->find(label)) webkit_web_view_load_uri(window->view, target.c_str());
  });
  return {};
}

// Removes the shared record and then the native window. When there is no native window, it returns
// without sending a Destroyed event. Handlers carrying the NativeWindow are disconnected before
// the widgets go, so no callback reaches it after it is freed at the end of this method.
void GtkShell::destroy_window(std::string_view label) {
  {
    std::lock_guard lock(state_mutex_);
    auto found = windows_.find(label);
    if (found != windows_.end()) windows_.erase(found);
  }
  auto found = native_->windows.find(label);
  if (found == native_->windows.end()) return;
  std::unique_ptr<NativeWindow> window = std::move(found->second);
  native_->windows.erase(found);
  g_signal_handlers_disconnect_matched(window->window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, window.get());
  g_signal_handlers_disconnect_matched(window->content, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, window.get());
  g_signal_handlers_disconnect_matched(window->view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, window.get());
  gtk_widget_destroy(window->window);
  g_object_unref(window->content);
  // Sent after the native window is gone.
  on_window_event(label, WindowEventKind::Destroyed);
}

// Fire-and-forget: unknown windows are skipped, and the script's result and errors are not
// collected.
void GtkShell::deliver_to_page(std::string_view window_label, const std::string& wire_text) {
  NativeWindow* window = native_->find(window_label);
  if (window == nullptr) return;
  const std::string script = page_receive_script(wire_text);
  webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// False for an unknown label and for a page that is still loading.
bool GtkShell::page_loaded(std::string_view label) const {
  auto found = native_->windows.find(label);
  return found != native_->windows.end() && found->second->loaded;
}

// `done` is called once: at once for a missing window, otherwise from the completion with the
// script's value as JSON text. The heap callback is owned by a unique_ptr in the completion, so it
// is freed on both outcomes. A value with no JSON form yields "null".
void GtkShell::evaluate_in_page(std::string_view label, const std::string& script,
                                std::function<void(Result<std::string>)> done) {
  NativeWindow* window = native_->find(label);
  if (window == nullptr) {
    done(fail("The window " + std::string(label) + " does not exist."));
    return;
  }
  auto* heap = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> callback(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          (*callback)(fail(g_error_text(error, "The script failed.")));
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        std::string text = json != nullptr ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*callback)(std::move(text));
      },
      heap);
}

void GtkShell::close_from_window_manager(std::string_view label) {
  // The same delete event the window manager's close button sends.
  if (NativeWindow* window = native_->find(label)) gtk_window_close(GTK_WINDOW(window->window));
}

// ---- tray ----

Status GtkShell::create_tray(TraySpec spec) {
  {
    // The id is reserved under the lock, so a second create_tray fails at once. The indicator
    // itself is built later on the main thread.
    std::lock_guard lock(state_mutex_);
    if (tray_id_) return fail("The tray already exists.");
    tray_id_ = spec.id;
  }
  on_main([spec = std::move(spec)](GtkShell& shell) mutable {
    Native& native = *shell.native_;
    // A private temporary folder holds the icon files. If it cannot be made, tray_dir stays empty
    // and set_tray_image writes nothing.
    gchar* dir = g_dir_make_tmp("tessaryn-tray-XXXXXX", nullptr);
    if (dir != nullptr) {
      native.tray_dir = dir;
      g_free(dir);
    }
    native.on_menu_event = spec.on_menu_event;
    // Starts with a theme icon name until set_tray_image writes the application's own image.
    native.indicator = app_indicator_new(spec.id.c_str(), "application-default-icon",
                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // Adds the folder to the icon search path, so the bare file names passed by set_tray_image
    // resolve.
    if (!native.tray_dir.empty()) app_indicator_set_icon_theme_path(native.indicator, native.tray_dir.c_str());
    app_indicator_set_title(native.indicator,
                            spec.tooltip ? spec.tooltip->c_str() : std::string(shell.context().identity.product_name).c_str());
    native.menu = gtk_menu_new();
    // Sinking the floating reference gives the shell ownership; ~Native destroys the menu.
    g_object_ref_sink(native.menu);
    for (const MenuItemSpec& item : spec.menu) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data_full(G_OBJECT(widget), "tessaryn-menu-id", g_strdup(item.id.c_str()), g_free);
      gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
      // The shell is passed as a raw pointer; the handler reaches its on_menu_event through it.
      g_signal_connect(widget, "activate", G_CALLBACK(GtkCallbacks::menu_activate), &shell);
      gtk_menu_shell_append(GTK_MENU_SHELL(native.menu), widget);
      gtk_widget_show(widget);
      native.menu_items.emplace_back(item.id, widget);
    }
    app_indicator_set_menu(native.indicator, GTK_MENU(native.menu));
    // The indicator gives the primary click to the menu; the secondary (middle) click opens the
    // first item, the dashboard.
    if (!native.menu_items.empty()) {
      app_indicator_set_secondary_activate_target(native.indicator, native.menu_items.front().second);
    }
    std::optional<RgbaImage> image = spec.icon ? spec.icon : shell.default_window_icon();
    // set_tray_image posts its own task, so the file is written after this one ends. Its result is
    // not checked because the tray id was recorded above.
    if (image) (void)shell.set_tray_image(spec.id, image);
    app_indicator_set_status(native.indicator, APP_INDICATOR_STATUS_ACTIVE);
  });
  return {};
}

bool GtkShell::has_tray(std::string_view id) {
  std::lock_guard lock(state_mutex_);
  return tray_id_ && *tray_id_ == id;
}

Status GtkShell::set_tray_image(std::string_view id, std::optional<RgbaImage> image) {
  if (!has_tray(id)) return fail("The tray does not exist.");
  // A missing image falls back to the default icon. With neither, nothing changes and success is
  // returned.
  if (!image) image = default_window_icon();
  if (!image) return {};
  on_main([image = std::move(*image)](GtkShell& shell) {
    Native& native = *shell.native_;
    if (native.indicator == nullptr || native.tray_dir.empty()) return;
    GdkPixbuf* pixbuf = pixbuf_from(image);
    // Pixels of the wrong size are skipped without a message.
    if (pixbuf == nullptr) return;
    // A new name each time: the indicator host caches images by name.
    const std::string name = "tessaryn-tray-" + std::to_string(++native.tray_image_serial);
    const std::filesystem::path file = std::filesystem::path(native.tray_dir) / (name + ".png");
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      log_warn(log_target, "The tray image could not be written: " + g_error_text(error, "unknown failure"));
      return;
    }
    app_indicator_set_icon_full(native.indicator, name.c_str(), std::string(shell.context().identity.product_name).c_str());
    // The old file is deleted only after the indicator points at the new name.
    if (native.tray_image) {
      std::error_code ignored;
      std::filesystem::remove(*native.tray_image, ignored);
    }
    native.tray_image = file;
  });
  return {};
}

// Emits the item's activate signal as a click would, so menu_activate runs. The first matching id
// wins; an unknown id returns false.
bool GtkShell::activate_menu_item(std::string_view id) {
  for (auto& [item_id, widget] : native_->menu_items) {
    if (item_id == id) {
      gtk_menu_item_activate(GTK_MENU_ITEM(widget));
      return true;
    }
  }
  return false;
}

std::vector<std::string> GtkShell::menu_item_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, widget] : native_->menu_items) ids.push_back(id);
  return ids;
}

std::optional<std::filesystem::path> GtkShell::tray_image_file() const { return native_->tray_image; }

Status GtkShell::notify(std::string_view title, std::string_view body) {
  // Only this check reaches the caller. Failures on the main thread are logged and kept in
  // notify_error instead.
  if (!builder().notifications) return fail("Notifications are not set up in this application.");
  on_main([title = std::string(title), body = std::string(body)](GtkShell& shell) {
    Native& native = *shell.native_;
    if (!native.notify_ready) {
      // Initialisation is tried at the first notification and tried again with each later one
      // while it keeps failing.
      native.notify_ready = notify_init(std::string(shell.context().identity.product_name).c_str()) != FALSE;
      if (!native.notify_ready) {
        native.notify_error = "The notification service could not be reached.";
        log_warn(log_target, *native.notify_error);
        return;
      }
    }
    // Notification servers read the body as markup, and bodies carry names from other programs
    // (file and application names): every body is shown as plain text.
    gchar* plain_body = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    NotifyNotification* notification = notify_notification_new(title.c_str(), plain_body, nullptr);
    g_free(plain_body);
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
      // Holds the latest failure; a later success does not clear it.
      native.notify_error = "The notification could not be shown: " + g_error_text(error, "unknown failure");
      log_warn(log_target, *native.notify_error);
    }
    g_object_unref(notification);
  });
  return {};
}

std::optional<std::string> GtkShell::notification_backend_error() const { return native_->notify_error; }

Result<std::filesystem::path> GtkShell::executable_path() {
  std::error_code error;
  // The link resolves to the running program's file.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("The program's own path could not be read.");
  return path;
}

Result<std::filesystem::path> GtkShell::resource_dir() {
  auto executable = executable_path();
  if (!executable) return fail(executable.error());
  // Resources are expected beside the executable.
  return executable->parent_path();
}

Result<std::filesystem::path> GtkShell::app_data_dir() {
  auto roaming = platform::known_folder(platform::KnownFolder::roaming_app_data);
  if (!roaming) return fail("The user's configuration folder is unknown.");
  // For example, "<roaming folder>/<identifier>".
  return *roaming / std::string(context().identity.identifier);
}

}  // namespace tessaryn
