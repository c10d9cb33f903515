/*
 * Embeds a WebView2 page in a window and serves the application's pages to it from memory.
 * WebViewHost creates one shared environment on first use, queues views while it is being made,
 * and then hands it to each WebView. Each view asks for a controller, sets up its settings and
 * handlers in configure, and opens its URL. Navigations, page messages and resource requests are
 * accepted only for the application's origin, and requests to that origin are answered through
 * callbacks_.serve. Runtime callbacks hold weak pointers, so a late completion for a view or host
 * that is gone does nothing, and callback_depth records when such a callback is running.
 */
#include "shell/win32_webview_win.hpp"

#include <shlwapi.h>

#include "base/logging.hpp"
#include "base/url.hpp"
#include "platform/wide_string_win.hpp"

namespace tessaryn::win32 {
namespace {

using namespace webview2;

constexpr std::string_view log_target = "tessaryn_shell";
constexpr wchar_t app_request_filter[] = L"http://tessaryn-app.localhost/*";

// Counts nested runtime callbacks on this thread: a callback that triggers another raises it to 2,
// and inside_webview_callback reports any depth above zero.
thread_local int callback_depth = 0;

// Marks the time a runtime callback runs on this thread.
class InCallback {
 public:
  InCallback() { ++callback_depth; }
  ~InCallback() { --callback_depth; }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;
};

// An out string of the runtime (`get` fills it): converted, then freed as the runtime asks.
template <class Get>
std::optional<std::string> read_string(Get get) {
  // The string is freed whenever the runtime set it, even if the call reported failure; a null
  // string yields none.
  LPWSTR text = nullptr;
  const HRESULT outcome = get(&text);
  std::optional<std::string> out;
  if (SUCCEEDED(outcome) && text != nullptr) out = platform::to_utf8(text);
  if (text != nullptr) CoTaskMemFree(text);
  return out;
}

// A handler whose Invoke reaches the web view while it lives.
template <class Handler, class Args>
Ref<Handler> handler_for(const std::weak_ptr<WebView>& weak, std::function<HRESULT(WebView&, Args*)> work) {
  // Exceptions are caught because they must not cross back into the runtime's COM call. A failure
  // is logged, and the runtime still sees S_OK, as it does when the view is gone or the arguments
  // are null.
  return Callback<Handler>::make([weak, work = std::move(work)](ICoreWebView2*, Args* args) -> HRESULT {
    InCallback marker;
    auto view = weak.lock();
    if (!view || args == nullptr) return S_OK;
    try {
      return work(*view, args);
    } catch (const std::exception& error) {
      log_error(log_target, std::string("A web view handler failed: ") + error.what());
      return S_OK;
    }
  });
}

}  // namespace

bool inside_webview_callback() { return callback_depth > 0; }

std::filesystem::path webview_user_data_folder(const std::filesystem::path& local_app_data,
                                               std::string_view application_identifier) {
  // For an identifier "app", this is <local_app_data>\app\WebView2.
  return local_app_data / std::string(application_identifier) / "WebView2";
}

PageResponse serving_failed_page() {
  // An empty body with a policy of default-src 'none' leaves nothing for the page to load or run.
  return PageResponse{500, "Internal Server Error", "text/plain", "", "default-src 'none'"};
}

std::string page_response_headers(const PageResponse& page) {
  // Headers are separated by newlines: text/html with policy P gives "Content-Type:
  // text/html\nContent-Security-Policy: P\nX-Content-Type-Options: nosniff", and nosniff keeps the
  // browser from guessing another type.
  return "Content-Type: " + page.mime_type + "\nContent-Security-Policy: " + page.content_security_policy +
         "\nX-Content-Type-Options: nosniff";
}

// ---- one window's web view ----

WebView::WebView(HWND parent, std::string url, WebViewCallbacks callbacks)
    : parent_(parent), url_(std::move(url)), callbacks_(std::move(callbacks)) {}

// Closing here closes the controller, and with it the web view, along with the window.
WebView::~WebView() { close(); }

void WebView::start(const Ref<ICoreWebView2Environment>& environment) {
  // A view that was closed before the environment arrived stays closed.
  if (closed_) return;
  environment_ = environment;
  std::weak_ptr<WebView> weak = weak_from_this();
  // The handler holds only a weak pointer, so a completion that arrives after the view is
  // destroyed closes the orphaned controller instead of keeping a live web view.
  auto handler = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::make(
      [weak](HRESULT outcome, ICoreWebView2Controller* controller) -> HRESULT {
        InCallback marker;
        if (auto view = weak.lock()) return view->controller_created(outcome, controller);
        // The window went while the controller was being made.
        if (SUCCEEDED(outcome) && controller != nullptr) call(controller, &ICoreWebView2ControllerVtbl::Close);
        return S_OK;
      });
  const HRESULT started =
      call(environment_.get(), &ICoreWebView2EnvironmentVtbl::CreateCoreWebView2Controller, parent_, handler.get());
  if (FAILED(started)) {
    log_error(log_target, "The web view could not be created.", {{"code", hresult_text(started)}});
    fail(webview_failed_line);
  }
}

// Closing first sets closed_, so a controller still being made is closed when it arrives, and
// `unavailable` sees a view that is already torn down.
void WebView::fail(std::string_view line) {
  close();
  if (callbacks_.unavailable) callbacks_.unavailable(line);
}

HRESULT WebView::controller_created(HRESULT outcome, ICoreWebView2Controller* controller) {
  // closed_ was set by fail or close while the controller was being made, so the new controller is
  // closed at once.
  if (closed_) {
    if (SUCCEEDED(outcome) && controller != nullptr) call(controller, &ICoreWebView2ControllerVtbl::Close);
    return S_OK;
  }
  if (FAILED(outcome) || controller == nullptr) {
    log_error(log_target, "The web view could not be created.", {{"code", hresult_text(outcome)}});
    fail(webview_failed_line);
    return S_OK;
  }
  // The last reference to the controller closes the web view: it is held for the window's life.
  controller_ = Ref<ICoreWebView2Controller>::share(controller);
  // A failed configure closes the controller again through fail, so a half-configured view does
  // not remain.
  auto configured = configure();
  if (!configured) {
    log_error(log_target, configured.error());
    fail(webview_failed_line);
  }
  return S_OK;
}

Status WebView::configure() {
  auto check = [](HRESULT outcome, std::string_view what) -> Status {
    if (FAILED(outcome)) return tessaryn::fail(std::string(what) + " failed (" + hresult_text(outcome) + ").");
    return {};
  };
  // get_CoreWebView2 fills view_, and every later setting and handler goes through it.
  Status outcome = check(call(controller_.get(), &ICoreWebView2ControllerVtbl::get_CoreWebView2, view_.put()),
                         "Reaching the web view");
  if (!outcome) return outcome;
  ICoreWebView2* view = view_.get();

  // The page is the application's own: no browser menus, tools, status bubble or zoom.
  Ref<ICoreWebView2Settings> settings;
  if (!(outcome = check(call(view, &ICoreWebView2Vtbl::get_Settings, settings.put()), "Reading the settings"))) {
    return outcome;
  }
  using SV = ICoreWebView2SettingsVtbl;
  // Each tuple pairs a settings slot with its value and a label for the error, and the loop stops
  // at the first setter that fails.
  for (auto [slot, value, what] : {std::tuple{&SV::put_IsScriptEnabled, TRUE, "Enabling scripts"},
                                   std::tuple{&SV::put_IsWebMessageEnabled, TRUE, "Enabling page messages"},
                                   std::tuple{&SV::put_AreDefaultContextMenusEnabled, FALSE, "Turning off context menus"},
                                   std::tuple{&SV::put_AreDevToolsEnabled, FALSE, "Turning off developer tools"},
                                   std::tuple{&SV::put_IsStatusBarEnabled, FALSE, "Turning off the status bar"},
                                   std::tuple{&SV::put_IsZoomControlEnabled, FALSE, "Turning off zoom"}}) {
    if (!(outcome = check(call(settings.get(), slot, value), what))) return outcome;
  }

  // Every handler holds only a weak pointer, so the runtime's references to the handlers do not
  // keep the view alive.
  std::weak_ptr<WebView> weak = weak_from_this();
  EventRegistrationToken token{};
  // Top-level and frame navigations share one check; only the top-level handler passes true, which
  // lets it reset the page.
  auto top = handler_for<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventArgs>(
      weak, [](WebView& self, ICoreWebView2NavigationStartingEventArgs* args) {
        return self.on_navigation_starting(args, true);
      });
  auto frame = handler_for<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventArgs>(
      weak, [](WebView& self, ICoreWebView2NavigationStartingEventArgs* args) {
        return self.on_navigation_starting(args, false);
      });
  auto message = handler_for<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2WebMessageReceivedEventArgs>(
      weak, [](WebView& self, ICoreWebView2WebMessageReceivedEventArgs* args) { return self.on_web_message(args); });
  auto new_window =
      handler_for<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2NewWindowRequestedEventArgs>(
          weak, [](WebView&, ICoreWebView2NewWindowRequestedEventArgs* args) {
            // Handled without a window of ours: nothing opens.
            log_warn(log_target, "A page's request for a new window was refused.");
            return call(args, &ICoreWebView2NewWindowRequestedEventArgsVtbl::put_Handled, TRUE);
          });
  auto resource =
      handler_for<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2WebResourceRequestedEventArgs>(
          weak, [](WebView& self, ICoreWebView2WebResourceRequestedEventArgs* args) {
            return self.on_resource_requested(args);
          });
  // Made before any request, so that a request that cannot be served still has an answer.
  const PageResponse failed_page = serving_failed_page();
  const std::wstring failed_reason = platform::to_wide(failed_page.reason);
  const std::wstring failed_headers = platform::to_wide(page_response_headers(failed_page));
  // Created with no content stream, which gives a 500 response with an empty body.
  if (!(outcome = check(call(environment_.get(), &ICoreWebView2EnvironmentVtbl::CreateWebResourceResponse, nullptr,
                             failed_page.status, failed_reason.c_str(), failed_headers.c_str(), error_response_.put()),
                        "Making the answer for a page that cannot be served"))) {
    return outcome;
  }
  using VV = ICoreWebView2Vtbl;
  // The last call adds a filter so that only requests matching the app origin pattern, of every
  // resource kind, reach the resource handler.
  if (!(outcome = check(call(view, &VV::add_NavigationStarting, top.get(), &token), "Watching navigations")) ||
      !(outcome = check(call(view, &VV::add_FrameNavigationStarting, frame.get(), &token), "Watching frames")) ||
      !(outcome = check(call(view, &VV::add_WebMessageReceived, message.get(), &token), "Receiving page messages")) ||
      !(outcome = check(call(view, &VV::add_NewWindowRequested, new_window.get(), &token), "Watching new windows")) ||
      !(outcome = check(call(view, &VV::add_WebResourceRequested, resource.get(), &token), "Serving the pages")) ||
      !(outcome = check(call(view, &VV::AddWebResourceRequestedFilter, app_request_filter, web_resource_context_all),
                        "Serving the pages"))) {
    return outcome;
  }

  // Until now resize and visibility_changed returned early without a controller, so bounds and
  // visibility are synced with the parent here.
  resize();
  visibility_changed();
  // navigate may have stored url_ before view_ existed; that URL is opened here.
  if (!url_.empty()) {
    const std::wstring target = platform::to_wide(url_);
    if (!(outcome = check(call(view, &VV::Navigate, target.c_str()), "Opening the page"))) return outcome;
  }
  return {};
}

HRESULT WebView::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args, bool top_level) {
  auto uri = read_string([&](LPWSTR* out) { return call(args, &ICoreWebView2NavigationStartingEventArgsVtbl::get_Uri, out); });
  // A URI that cannot be read is treated as outside the application and is cancelled.
  if (!uri || !is_app_http_origin_url(*uri)) {
    log_warn(log_target, "A navigation away from the application was refused.");
    return call(args, &ICoreWebView2NavigationStartingEventArgsVtbl::put_Cancel, TRUE);
  }
  // page_reset runs only for top-level navigations that passed the origin check.
  if (top_level && callbacks_.page_reset) callbacks_.page_reset();
  return S_OK;
}

HRESULT WebView::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  // Only the application's own document speaks for the window.
  auto source =
      read_string([&](LPWSTR* out) { return call(args, &ICoreWebView2WebMessageReceivedEventArgsVtbl::get_Source, out); });
  if (!source || !is_app_http_origin_url(*source)) {
    log_warn(log_target, "A page message from outside the application was dropped.");
    return S_OK;
  }
  // TryGetWebMessageAsString fails for a message that is not a string, so read_string gives none.
  auto text = read_string(
      [&](LPWSTR* out) { return call(args, &ICoreWebView2WebMessageReceivedEventArgsVtbl::TryGetWebMessageAsString, out); });
  if (!text) {
    log_warn(log_target, "A page message that is not a string was dropped.");
    return S_OK;
  }
  if (callbacks_.page_message) callbacks_.page_message(*text);
  return S_OK;
}

HRESULT WebView::on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args) {
  // Starts as true, so an exception or an empty result from app_response still gets
  // error_response_; only a request outside the app origin clears it.
  bool ours = true;
  Ref<ICoreWebView2WebResourceResponse> response;
  try {
    response = app_response(args, ours);
  } catch (const std::exception& error) {
    log_error(log_target, std::string("A page could not be served: ") + error.what());
  }
  if (!ours) return S_OK;
  // A request left unanswered goes to the network, and *.localhost is the loopback: whatever
  // listens there would be served as the application's own origin, with the bridge.
  if (!response) response = error_response_;
  // error_response_ is empty after close, which leaves the request to the runtime.
  if (!response) return S_OK;
  return call(args, &ICoreWebView2WebResourceRequestedEventArgsVtbl::put_Response, response.get());
}

Ref<ICoreWebView2WebResourceResponse> WebView::app_response(ICoreWebView2WebResourceRequestedEventArgs* args,
                                                           bool& ours) {
  Ref<ICoreWebView2WebResourceRequest> request;
  HRESULT outcome = call(args, &ICoreWebView2WebResourceRequestedEventArgsVtbl::get_Request, request.put());
  // Each early return while `ours` is still true is answered with error_response_ by the caller.
  if (FAILED(outcome) || !request) return {};
  auto uri = read_string([&](LPWSTR* out) { return call(request.get(), &ICoreWebView2WebResourceRequestVtbl::get_Uri, out); });
  if (!uri) return {};
  auto url = Url::parse(*uri);
  // The filter names the origin; anything else is left to the runtime.
  if (!url || !is_app_http_origin_url(*uri)) {
    ours = false;
    return {};
  }
  // Without an environment or a serve callback, the request still gets the 500 answer.
  if (!environment_ || !callbacks_.serve) return {};

  // Only the URL's path reaches serve, because the origin has already been checked.
  const PageResponse page = callbacks_.serve(url->path());
  // SHCreateMemStream copies the body, so the stream does not depend on `page` outliving this
  // call.
  IStream* content = SHCreateMemStream(reinterpret_cast<const BYTE*>(page.body.data()), static_cast<UINT>(page.body.size()));
  if (content == nullptr) {
    log_error(log_target, "A page response could not be made.", {{"code", hresult_text(E_OUTOFMEMORY)}});
    return {};
  }
  const std::wstring reason = platform::to_wide(page.reason);
  const std::wstring headers = platform::to_wide(page_response_headers(page));
  Ref<ICoreWebView2WebResourceResponse> response;
  outcome = call(environment_.get(), &ICoreWebView2EnvironmentVtbl::CreateWebResourceResponse, content, page.status,
                 reason.c_str(), headers.c_str(), response.put());
  // The response keeps its own reference to the stream; this releases the reference
  // SHCreateMemStream returned.
  content->Release();
  if (FAILED(outcome) || !response) {
    log_error(log_target, "A page response could not be made.", {{"code", hresult_text(outcome)}});
    return {};
  }
  return response;
}

void WebView::navigate(std::string url) {
  // The URL is kept even when there is no page yet, so configure opens it once the view exists.
  url_ = std::move(url);
  if (!view_) return;
  const std::wstring target = platform::to_wide(url_);
  const HRESULT outcome = call(view_.get(), &ICoreWebView2Vtbl::Navigate, target.c_str());
  if (FAILED(outcome)) log_warn(log_target, "The page could not be opened.", {{"code", hresult_text(outcome)}});
}

void WebView::post(const std::string& text) {
  // Messages posted before the view exists are dropped, not queued.
  if (!view_) return;
  const std::wstring wide = platform::to_wide(text);
  const HRESULT outcome = call(view_.get(), &ICoreWebView2Vtbl::PostWebMessageAsString, wide.c_str());
  if (FAILED(outcome)) log_warn(log_target, "A message to the page could not be posted.", {{"code", hresult_text(outcome)}});
}

void WebView::resize() {
  if (!controller_) return;
  RECT client{};
  // The web view fills the parent's whole client area.
  GetClientRect(parent_, &client);
  call(controller_.get(), &ICoreWebView2ControllerVtbl::put_Bounds, client);
}

void WebView::parent_moved() {
  // Tells the runtime that the parent window moved, so it can update positions it keeps relative
  // to that window.
  if (controller_) call(controller_.get(), &ICoreWebView2ControllerVtbl::NotifyParentWindowPositionChanged);
}

void WebView::visibility_changed() {
  if (controller_) {
    call(controller_.get(), &ICoreWebView2ControllerVtbl::put_IsVisible, IsWindowVisible(parent_) ? TRUE : FALSE);
  }
}

void WebView::focus() {
  if (controller_) call(controller_.get(), &ICoreWebView2ControllerVtbl::MoveFocus, move_focus_programmatic);
}

void WebView::close() {
  // Set first, so a controller completion that is still pending closes its own controller. A
  // second call finds every reference already reset and does nothing more.
  closed_ = true;
  error_response_.reset();
  view_.reset();
  // The page and the error response are released before the controller closes, and the environment
  // is released last.
  if (controller_) call(controller_.get(), &ICoreWebView2ControllerVtbl::Close);
  controller_.reset();
  environment_.reset();
}

// ---- the shared environment ----

WebViewHost::WebViewHost(std::filesystem::path user_data_folder) : user_data_folder_(std::move(user_data_folder)) {}

// The ready, missing-runtime and failed states answer at once, and calls made during creation just
// queue; only a call made while idle goes on to search for the runtime.
void WebViewHost::start(const std::shared_ptr<WebView>& view) {
  switch (state_) {
    case State::ready:
      view->start(environment_);
      return;
    case State::no_runtime:
      view->fail(webview_runtime_missing_line);
      return;
    case State::failed:
      view->fail(webview_failed_line);
      return;
    case State::creating:
      waiting_.push_back(view);
      return;
    case State::idle:
      break;
  }
  // Searched once: on failure, state_ becomes no_runtime and later views fail without searching
  // again.
  runtime_ = find_webview2_runtime();
  if (!runtime_) {
    log_warn(log_target, "No WebView2 runtime is installed: the windows show no page.");
    state_ = State::no_runtime;
    view->fail(webview_runtime_missing_line);
    return;
  }
  if (user_data_folder_.empty()) {
    // The runtime's default would put the data beside the program, where a user usually cannot write.
    log_error(log_target, "The user's local application folder is unknown: the web view has nowhere to keep its data.");
    state_ = State::failed;
    view->fail(webview_failed_line);
    return;
  }
  // State and queue are set before creation starts, so a view started during the call queues
  // behind this one.
  state_ = State::creating;
  waiting_.push_back(view);
  std::error_code ignored;
  // A failure to create the folder is ignored, and creation goes ahead with the path as given.
  std::filesystem::create_directories(user_data_folder_, ignored);
  std::weak_ptr<WebViewHost> weak = weak_from_this();
  auto started = create_webview2_environment(*runtime_, user_data_folder_,
                                             [weak](HRESULT outcome, ICoreWebView2Environment* environment) {
                                               InCallback marker;
                                               if (auto host = weak.lock()) host->environment_created(outcome, environment);
                                             });
  // A failure to start fails every queued view, this one included.
  if (!started) {
    log_error(log_target, started.error());
    state_ = State::failed;
    fail_waiting(webview_failed_line);
  }
}

void WebViewHost::environment_created(HRESULT outcome, ICoreWebView2Environment* environment) {
  if (FAILED(outcome) || environment == nullptr) {
    log_error(log_target, "The WebView2 environment could not be created.", {{"code", hresult_text(outcome)}});
    state_ = State::failed;
    fail_waiting(webview_failed_line);
    return;
  }
  // share takes a reference of its own, because the runtime's pointer is only borrowed for the
  // length of the callback.
  environment_ = Ref<ICoreWebView2Environment>::share(environment);
  state_ = State::ready;
  // The queue is moved out before any view starts, so a start or failure that re-enters the host
  // cannot change the vector being walked. The moved-from vector is then cleared to a known empty
  // state, and views destroyed while waiting are skipped.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& weak : waiting) {
    if (auto view = weak.lock()) view->start(environment_);
  }
}

void WebViewHost::fail_waiting(std::string_view line) {
  // Uses the same pattern as environment_created; state_ is already failed, so a view started from
  // one of these callbacks fails at once instead of queuing.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& weak : waiting) {
    if (auto view = weak.lock()) view->fail(line);
  }
}

}  // namespace tessaryn::win32
