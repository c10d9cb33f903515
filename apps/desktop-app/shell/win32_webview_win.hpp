#pragma once
// The page of a window: a WebView2 controller inside the window's client area, serving the
// embedded front end from memory on the application's http origin, with the page bridge over
// window.chrome.webview. One environment (one browser process, one user data folder) serves
// every window. Main thread only.
//
// Where no runtime is installed (or it cannot start), the window shows one line instead.
#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_pages.hpp"
#include "shell/win32_webview2_api_win.hpp"
#include "shell/win32_webview2_loader_win.hpp"

namespace tessaryn::win32 {

inline constexpr std::string_view webview_runtime_missing_line =
    "The dashboard needs the Microsoft Edge WebView2 Runtime.";
inline constexpr std::string_view webview_failed_line = "The dashboard could not be started.";

// The web view's user data (storage, caches) under the user's local application folder.
std::filesystem::path webview_user_data_folder(const std::filesystem::path& local_app_data,
                                               std::string_view application_identifier);

// The answer to a request on the application's origin that cannot be served (the page or its
// response could not be made): an empty 500 that no page may run in.
PageResponse serving_failed_page();

// The response headers of one served file: its type, the page policy and nosniff, one
// "Name: value" per line.
std::string page_response_headers(const PageResponse& page);

struct WebViewCallbacks {
  // A text the page posted (its document is on the application's origin).
  std::function<void(const std::string& text)> page_message;
  // The page started loading a new document.
  std::function<void()> page_reset;
  // The answer to a request for `path` on the application's origin.
  std::function<PageResponse(std::string_view path)> serve;
  // The page cannot be shown: the window shows this line instead.
  std::function<void(std::string_view line)> unavailable;
};

class WebView : public std::enable_shared_from_this<WebView> {
 public:
  WebView(HWND parent, std::string url, WebViewCallbacks callbacks);
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;
  ~WebView();

  // The address to show (the http form on the application's origin); loaded once ready.
  void navigate(std::string url);
  // A text to the page's window.chrome.webview "message" listeners; dropped before the page exists.
  void post(const std::string& text);
  // The parent's client area changed, it moved, it was shown or hidden, or it got the focus.
  void resize();
  void parent_moved();
  void visibility_changed();
  void focus();
  // Ends the web view (before its parent window goes).
  void close();

  bool ready() const { return static_cast<bool>(view_); }
  HWND parent() const { return parent_; }

  // ---- from the host ----
  void start(const webview2::Ref<webview2::ICoreWebView2Environment>& environment);
  void fail(std::string_view line);

 private:
  HRESULT controller_created(HRESULT outcome, webview2::ICoreWebView2Controller* controller);
  Status configure();
  HRESULT on_navigation_starting(webview2::ICoreWebView2NavigationStartingEventArgs* args, bool top_level);
  HRESULT on_web_message(webview2::ICoreWebView2WebMessageReceivedEventArgs* args);
  // Every request on the application's origin gets an answer: its page, else error_response_.
  HRESULT on_resource_requested(webview2::ICoreWebView2WebResourceRequestedEventArgs* args);
  // The page's answer; none when it cannot be made. `ours` is cleared for an address off the
  // application's origin, which is left to the runtime.
  webview2::Ref<webview2::ICoreWebView2WebResourceResponse> app_response(
      webview2::ICoreWebView2WebResourceRequestedEventArgs* args, bool& ours);

  HWND parent_;
  std::string url_;
  WebViewCallbacks callbacks_;
  bool closed_ = false;
  webview2::Ref<webview2::ICoreWebView2Environment> environment_;
  webview2::Ref<webview2::ICoreWebView2Controller> controller_;
  webview2::Ref<webview2::ICoreWebView2> view_;
  webview2::Ref<webview2::ICoreWebView2WebResourceResponse> error_response_;
};

// Whether a WebView2 callback is running on this thread: a window must not be torn down inside one.
bool inside_webview_callback();

// The environment every window's web view shares, created on first use.
class WebViewHost : public std::enable_shared_from_this<WebViewHost> {
 public:
  enum class State { idle, no_runtime, creating, ready, failed };

  explicit WebViewHost(std::filesystem::path user_data_folder);

  // Starts the web view of a window: at once when the environment is ready, once it is created
  // otherwise, or tells the view why it cannot start.
  void start(const std::shared_ptr<WebView>& view);
  State state() const { return state_; }
  const std::optional<WebView2Runtime>& runtime() const { return runtime_; }

 private:
  void environment_created(HRESULT outcome, webview2::ICoreWebView2Environment* environment);
  void fail_waiting(std::string_view line);

  std::filesystem::path user_data_folder_;
  State state_ = State::idle;
  std::optional<WebView2Runtime> runtime_;
  webview2::Ref<webview2::ICoreWebView2Environment> environment_;
  std::vector<std::weak_ptr<WebView>> waiting_;
};

}  // namespace tessaryn::win32
