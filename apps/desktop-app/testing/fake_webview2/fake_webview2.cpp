// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll, for the Windows shell's tests
// under Wine (where no runtime exists). It exports the environment entry point and implements the
// runtime's objects just far enough to record what the shell calls and to play a page: deliver a
// page message, request a file, start a navigation, ask for a new window.
//
// Its method tables are filled by slot number, written here independently of the shell's own
// declarations: a slot the shell reaches by mistake lands on a stub that records
// "unexpected <object> slot N". Completions arrive later through this thread's message queue, as
// the runtime delivers them.
#include <windows.h>

#include <objbase.h>
#include <objidl.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- the record ----

std::mutex record_mutex;
// Every line recorded so far, in order, guarded by record_mutex. fake_webview2_log reads it back
// and fake_webview2_reset clears it.
std::vector<std::string> record_lines;
// The outcome the next environment creation hands to its completion handler. S_OK builds an
// environment; any failing HRESULT is passed on with a null result. Only fake_webview2_reset sets
// it.
HRESULT environment_failure = S_OK;
// Shares record_mutex with the log. environment_create_response takes one away for each call it
// refuses.
int response_failures = 0;  // the next this many responses cannot be made

// Converts in two passes: the first call asks for the size including the terminator, the second
// fills the string. For L"ab", n is 3 and the string holds 2 bytes. A null pointer gives "(null)"
// so record lines show the absence.
std::string utf8(const wchar_t* text) {
  if (text == nullptr) return "(null)";
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // A result of 1 means an empty input (terminator only) and 0 means the conversion failed; both
  // give an empty string.
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  // Writes n bytes including the terminator: data() has n - 1 bytes plus the terminator
  // std::string always keeps.
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// Callable from any thread; the lock keeps lines from interleaving.
void record(std::string line) {
  std::lock_guard lock(record_mutex);
  record_lines.push_back(std::move(line));
}

// Out-strings handed to the shell are in CoTaskMemAlloc memory with the terminator copied, so the
// shell frees them with CoTaskMemFree. A failed allocation returns null.
LPWSTR task_string(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out != nullptr) std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
  return out;
}

// ---- objects: a table of slots first, then a reference count ----

struct Object {
  // Must stay the first member: the shell treats a pointer to the object as an interface pointer
  // and reads its method table from the object's first word.
  void* const* table;
  const char* name;
  // Starts at 1 for the reference the creator holds.
  std::atomic<long> references{1};
  // Called when the count reaches zero. Controllers, views, settings and the environment leave it
  // null, so release never frees them.
  void (*destroy)(Object*) = nullptr;
};

// Ignores the IID and returns the same object with one more reference, so every interface the
// shell asks for is served by this one table.
HRESULT STDMETHODCALLTYPE query_interface(Object* self, REFIID, void** out) {
  if (out == nullptr) return E_POINTER;
  ++self->references;
  *out = self;
  return S_OK;
}
ULONG STDMETHODCALLTYPE add_ref(Object* self) { return static_cast<ULONG>(++self->references); }
// Returns the count left after the decrement; at zero the object's destroy function, if any, frees
// it.
ULONG STDMETHODCALLTYPE release(Object* self) {
  const long left = --self->references;
  if (left == 0 && self->destroy != nullptr) self->destroy(self);
  return static_cast<ULONG>(left);
}

// One stub per slot index, so the record names exactly which slot was reached, e.g. "unexpected
// webview slot 9".
template <std::size_t Slot>
HRESULT STDMETHODCALLTYPE unexpected(Object* self) {
  record(std::string("unexpected ") + self->name + " slot " + std::to_string(Slot));
  return E_NOTIMPL;
}

// Builds a slot table in three layers: every slot first gets its unexpected stub, then 0 to 2 get
// IUnknown, then the given pairs override. For table_of<8>({{3, f}}), slots 0 to 2 are IUnknown, 3
// is f, and 4 to 7 are unexpected<4> to unexpected<7>.
template <std::size_t Count>
std::array<void*, Count> table_of(std::initializer_list<std::pair<std::size_t, void*>> slots) {
  std::array<void*, Count> table{};
  // A fold over an index sequence, because unexpected<I> needs each index as a compile-time
  // constant.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((table[I] = reinterpret_cast<void*>(&unexpected<I>)), ...);
  }(std::make_index_sequence<Count>());
  table[0] = reinterpret_cast<void*>(&query_interface);
  table[1] = reinterpret_cast<void*>(&add_ref);
  table[2] = reinterpret_cast<void*>(&release);
  // Pairs are applied in order, so a later pair for the same slot wins. Each slot must be below
  // Count, since std::array's operator[] does not check.
  for (auto [slot, function] : slots) table[slot] = function;
  return table;
}

// Turns any typed function pointer into a table entry.
template <class F>
void* slot(F function) {
  return reinterpret_cast<void*>(function);
}

// Deletes through the derived type so its string members are destroyed too; stored in
// Object::destroy.
template <class T>
void destroy_as(Object* object) {
  delete static_cast<T*>(object);
}

// Handlers of the shell: IUnknown, then Invoke at slot 3.
void handler_add_ref(void* handler) {
  // Calls slot 1 of the shell's object, its AddRef.
  reinterpret_cast<ULONG(STDMETHODCALLTYPE*)(void*)>((*static_cast<void***>(handler))[1])(handler);
}
void handler_release(void* handler) {
  reinterpret_cast<ULONG(STDMETHODCALLTYPE*)(void*)>((*static_cast<void***>(handler))[2])(handler);
}
// Completion handlers take the outcome and the created object.
HRESULT invoke_completed(void* handler, HRESULT outcome, void* result) {
  return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, HRESULT, void*)>((*static_cast<void***>(handler))[3])(
      handler, outcome, result);
}
// Event handlers take the sender and the event arguments.
HRESULT invoke_event(void* handler, void* sender, void* args) {
  return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, void*, void*)>((*static_cast<void***>(handler))[3])(
      handler, sender, args);
}

// ---- later work on the creating thread ----

constexpr UINT run_message = WM_APP + 7;
// Created by the first call to later(). A window's messages are handled on the thread that created
// it, so all queued work runs there when that thread pumps messages.
HWND queue_window = nullptr;

// Takes ownership of the heap std::function in lparam: runs it once, then deletes it.
LRESULT CALLBACK queue_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == run_message) {
    auto* work = reinterpret_cast<std::function<void()>*>(lparam);
    (*work)();
    delete work;
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Runs work only after the current call has returned and the thread next pumps messages, so
// completions never arrive inside the call that requested them. The class is registered once,
// because queue_window stays set afterwards.
void later(std::function<void()> work) {
  if (queue_window == nullptr) {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = queue_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"FakeWebView2Queue";
    RegisterClassW(&window_class);
    queue_window = CreateWindowExW(0, L"FakeWebView2Queue", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
  }
  // Ownership of the heap copy passes with the message; queue_procedure deletes it after running
  // it.
  PostMessageW(queue_window, run_message, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(work))));
}

// ---- settings: slots 3-20, get then put for each of nine flags ----

struct Settings : Object {};
// Index k belongs to put_setting<k> at slot 4 + 2k. For example, index 2,
// "AreDefaultScriptDialogsEnabled", is put at slot 8. The getters at odd slots stay unexpected
// stubs.
constexpr std::array<const char*, 9> setting_names{"IsScriptEnabled",        "IsWebMessageEnabled",
                                                    "AreDefaultScriptDialogsEnabled", "IsStatusBarEnabled",
                                                    "AreDevToolsEnabled",     "AreDefaultContextMenusEnabled",
                                                    "AreHostObjectsAllowed",  "IsZoomControlEnabled",
                                                    "IsBuiltInErrorPageEnabled"};

// WebView needs a Controller pointer before Controller is defined.
struct Controller;
std::string prefix_of(const Controller* controller);

template <std::size_t Index>
HRESULT STDMETHODCALLTYPE put_setting(Settings* self, BOOL value);

// ---- the web view (ICoreWebView2): slots 3-60 ----

struct WebView : Object {
  // Back pointer used only to prefix this view's record lines with its controller's id.
  Controller* controller = nullptr;
  // Each handler field holds the one reference keep_handler took. It is dropped when the handler
  // is replaced or the controller closes.
  void* navigation_starting = nullptr;
  void* frame_navigation_starting = nullptr;
  void* web_message = nullptr;
  void* new_window = nullptr;
  void* resource_requested = nullptr;
  // Created by the first get_Settings and shared by all later ones.
  Settings* settings = nullptr;
};

struct Controller : Object {
  // One-based position in controllers, set at creation; the test addresses controllers by this
  // number.
  int id = 0;
  HWND parent = nullptr;
  // Set by close. Closed controllers stay in the vector so ids stay stable, but the test entry
  // points treat them as absent.
  bool closed = false;
  WebView* view = nullptr;
};

// Id 2 gives "c2 "; a null controller gives "c0 ".
std::string prefix_of(const Controller* controller) { return "c" + std::to_string(controller ? controller->id : 0) + " "; }

std::mutex controllers_mutex;
// Every controller ever created, in creation order; entries are never removed.
std::vector<Controller*> controllers;

template <std::size_t Index>
HRESULT STDMETHODCALLTYPE put_setting(Settings* self, BOOL value) {
  (void)self;
  // A BOOL prints as its integer, e.g. "setting IsWebMessageEnabled 1".
  record(std::string("setting ") + setting_names[Index] + " " + std::to_string(value));
  return S_OK;
}

void* settings_table() {
  static const auto table = table_of<21>({{4, slot(&put_setting<0>)},
                                          {6, slot(&put_setting<1>)},
                                          {8, slot(&put_setting<2>)},
                                          {10, slot(&put_setting<3>)},
                                          {12, slot(&put_setting<4>)},
                                          {14, slot(&put_setting<5>)},
                                          {16, slot(&put_setting<6>)},
                                          {18, slot(&put_setting<7>)},
                                          {20, slot(&put_setting<8>)}});
  return const_cast<void**>(table.data());
}

// Every call returns the same Settings with one more reference. Settings has no destroy function,
// so the count never frees it.
HRESULT STDMETHODCALLTYPE view_get_settings(WebView* self, Settings** out) {
  if (self->settings == nullptr) {
    self->settings = new Settings();
    self->settings->table = static_cast<void* const*>(settings_table());
    self->settings->name = "settings";
  }
  ++self->settings->references;
  *out = self->settings;
  return S_OK;
}
// Only records the request. No navigation event follows; the test plays navigations through
// fake_webview2_navigation.
HRESULT STDMETHODCALLTYPE view_navigate(WebView* self, LPCWSTR uri) {
  record(prefix_of(self->controller) + "navigate " + utf8(uri));
  return S_OK;
}
// Keeps one handler per event: a later add releases the earlier handler and keeps the new one.
// Every registration gets token 1.
HRESULT keep_handler(void*& slot_value, void* handler, std::int64_t* token) {
  if (handler == nullptr || token == nullptr) return E_POINTER;
  if (slot_value != nullptr) handler_release(slot_value);
  handler_add_ref(handler);
  slot_value = handler;
  *token = 1;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_add_navigation_starting(WebView* self, void* handler, std::int64_t* token) {
  return keep_handler(self->navigation_starting, handler, token);
}
HRESULT STDMETHODCALLTYPE view_add_frame_navigation_starting(WebView* self, void* handler, std::int64_t* token) {
  return keep_handler(self->frame_navigation_starting, handler, token);
}
HRESULT STDMETHODCALLTYPE view_add_web_message(WebView* self, void* handler, std::int64_t* token) {
  return keep_handler(self->web_message, handler, token);
}
HRESULT STDMETHODCALLTYPE view_add_new_window(WebView* self, void* handler, std::int64_t* token) {
  return keep_handler(self->new_window, handler, token);
}
HRESULT STDMETHODCALLTYPE view_add_resource_requested(WebView* self, void* handler, std::int64_t* token) {
  return keep_handler(self->resource_requested, handler, token);
}
HRESULT STDMETHODCALLTYPE view_post_string(WebView* self, LPCWSTR text) {
  record(prefix_of(self->controller) + "post " + utf8(text));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_post_json(WebView* self, LPCWSTR text) {
  record(prefix_of(self->controller) + "post-json " + utf8(text));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_add_filter(WebView* self, LPCWSTR uri, int context) {
  record(prefix_of(self->controller) + "filter " + utf8(uri) + " " + std::to_string(context));
  return S_OK;
}

// 61 slots; only the listed ones act, and any other call records an unexpected slot line.
void* view_table() {
  static const auto table = table_of<61>({{3, slot(&view_get_settings)},
                                          {5, slot(&view_navigate)},
                                          {7, slot(&view_add_navigation_starting)},
                                          {17, slot(&view_add_frame_navigation_starting)},
                                          {32, slot(&view_post_json)},
                                          {33, slot(&view_post_string)},
                                          {34, slot(&view_add_web_message)},
                                          {44, slot(&view_add_new_window)},
                                          {55, slot(&view_add_resource_requested)},
                                          {57, slot(&view_add_filter)}});
  return const_cast<void**>(table.data());
}

// ---- the controller: slots 3-25 ----

HRESULT STDMETHODCALLTYPE controller_put_visible(Controller* self, BOOL visible) {
  // Records the BOOL as an integer, e.g. "c1 visible 1".
  record(prefix_of(self) + "visible " + std::to_string(visible));
  return S_OK;
}
// RECT by value: on x64 the caller passes a pointer to its copy, which this signature reads.
HRESULT STDMETHODCALLTYPE controller_put_bounds(Controller* self, RECT bounds) {
  // Records left, top, right, bottom in that order, e.g. "c1 bounds 0 0 800 600".
  record(prefix_of(self) + "bounds " + std::to_string(bounds.left) + " " + std::to_string(bounds.top) + " " +
         std::to_string(bounds.right) + " " + std::to_string(bounds.bottom));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_move_focus(Controller* self, int reason) {
  record(prefix_of(self) + "focus " + std::to_string(reason));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_parent_moved(Controller* self) {
  record(prefix_of(self) + "moved");
  return S_OK;
}
// Marks the controller closed and drops every event handler the view holds, so no page event can
// reach the shell afterwards. The controller and view objects themselves stay allocated.
HRESULT STDMETHODCALLTYPE controller_close(Controller* self) {
  record(prefix_of(self) + "close");
  self->closed = true;
  WebView* view = self->view;
  for (void** handler : {&view->navigation_starting, &view->frame_navigation_starting, &view->web_message,
                         &view->new_window, &view->resource_requested}) {
    // The field is cleared before the release, so it never points at a handler this object no
    // longer holds.
    if (*handler != nullptr) handler_release(std::exchange(*handler, nullptr));
  }
  return S_OK;
}
// Hands out the controller's view with one more reference; WebView has no destroy function.
HRESULT STDMETHODCALLTYPE controller_get_view(Controller* self, WebView** out) {
  ++self->view->references;
  *out = self->view;
  return S_OK;
}

void* controller_table() {
  static const auto table = table_of<26>({{4, slot(&controller_put_visible)},
                                          {6, slot(&controller_put_bounds)},
                                          {12, slot(&controller_move_focus)},
                                          {23, slot(&controller_parent_moved)},
                                          {24, slot(&controller_close)},
                                          {25, slot(&controller_get_view)}});
  return const_cast<void**>(table.data());
}

// ---- responses the shell makes (environment slot 4) ----

struct Response : Object {
  // Holds what the shell passed to the create call: the reason and headers converted to UTF-8, and
  // the body as raw stream bytes.
  int status = 0;
  std::string reason;
  std::string headers;
  std::string body;
};

// Only IUnknown is served: the response's data is read directly from the struct, never through its
// table.
void* response_table() {
  static const auto table = table_of<10>({});
  return const_cast<void**>(table.data());
}

// ---- the environment: slots 3-7 ----

struct Environment : Object {};

// Builds the controller and its view at once, registers them and records the creation, but reports
// completion only later through the queue. The handler receives the controller without an extra
// reference, and the fake keeps the creation reference.
HRESULT STDMETHODCALLTYPE environment_create_controller(Environment* self, HWND parent, void* handler) {
  if (handler == nullptr) return E_POINTER;
  auto* controller = new Controller();
  controller->table = static_cast<void* const*>(controller_table());
  controller->name = "controller";
  controller->parent = parent;
  controller->view = new WebView();
  controller->view->table = static_cast<void* const*>(view_table());
  controller->view->name = "webview";
  controller->view->controller = controller;
  {
    std::lock_guard lock(controllers_mutex);
    controllers.push_back(controller);
    // The id is the new size, taken under the lock, so the first controller is c1 and the second
    // c2.
    controller->id = static_cast<int>(controllers.size());
  }
  char hwnd[32];
  std::snprintf(hwnd, sizeof hwnd, "%p", static_cast<void*>(parent));
  record(prefix_of(controller) + "created parent=" + hwnd);
  (void)self;
  // The handler's reference is held across the queue and released only after the completion has
  // run.
  handler_add_ref(handler);
  later([handler, controller] {
    // The handler gets the controller borrowed, as the runtime hands it.
    invoke_completed(handler, S_OK, controller);
    handler_release(handler);
  });
  return S_OK;
}

// The failure budget is checked under record_mutex, the lock fake_webview2_fail_responses writes
// it under. After fail_responses(2), the first two calls return E_OUTOFMEMORY with *out null and
// the third succeeds.
HRESULT STDMETHODCALLTYPE environment_create_response(Environment*, IStream* content, int status, LPCWSTR reason,
                                                      LPCWSTR headers, Response** out) {
  {
    std::lock_guard lock(record_mutex);
    if (response_failures > 0) {
      --response_failures;
      *out = nullptr;
      return E_OUTOFMEMORY;
    }
  }
  auto* response = new Response();
  response->table = static_cast<void* const*>(response_table());
  response->name = "response";
  // Unlike the runtime's long-lived objects, a response is freed when its last reference goes.
  response->destroy = &destroy_as<Response>;
  response->status = status;
  response->reason = utf8(reason);
  response->headers = utf8(headers);
  if (content != nullptr) {
    LARGE_INTEGER start{};
    // Rewinds first, so a stream the shell already wrote to its end still yields all of its
    // content; the Seek result is not checked.
    content->Seek(start, STREAM_SEEK_SET, nullptr);
    char buffer[4096];
    // Reads in 4096-byte chunks. Each read's bytes are appended before testing, so a short last
    // chunk is kept; the loop stops on a failed read or a read of zero bytes.
    for (;;) {
      ULONG read = 0;
      const HRESULT outcome = content->Read(buffer, sizeof buffer, &read);
      response->body.append(buffer, read);
      if (FAILED(outcome) || read == 0) break;
    }
  }
  *out = response;
  return S_OK;
}

// Slot 3 creates controllers and slot 4 creates responses; the other slots of the 8 are stubs.
void* environment_table() {
  static const auto table =
      table_of<8>({{3, slot(&environment_create_controller)}, {4, slot(&environment_create_response)}});
  return const_cast<void**>(table.data());
}

// ---- event arguments the page plays ----

struct MessageArgs : Object {
  // Source and json are always filled. Text only matters when is_string is set.
  std::wstring source;
  std::wstring json;
  bool is_string = false;
  std::wstring text;
};
// The shell owns the returned copy and frees it with CoTaskMemFree.
HRESULT STDMETHODCALLTYPE message_source(MessageArgs* self, LPWSTR* out) {
  *out = task_string(self->source);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE message_json(MessageArgs* self, LPWSTR* out) {
  *out = task_string(self->json);
  return S_OK;
}
// For a message that was not a string, this fails with E_INVALIDARG and a null out-string, so the
// shell sees its string request refused.
HRESULT STDMETHODCALLTYPE message_string(MessageArgs* self, LPWSTR* out) {
  if (!self->is_string) {
    *out = nullptr;
    return E_INVALIDARG;
  }
  *out = task_string(self->text);
  return S_OK;
}
void* message_table() {
  static const auto table =
      table_of<6>({{3, slot(&message_source)}, {4, slot(&message_json)}, {5, slot(&message_string)}});
  return const_cast<void**>(table.data());
}

struct NavigationArgs : Object {
  std::wstring uri;
  // Starts FALSE; the shell's put at slot 8 sets it, and fake_webview2_navigation reads it after
  // the handler returns.
  BOOL cancel = FALSE;
};
HRESULT STDMETHODCALLTYPE navigation_uri(NavigationArgs* self, LPWSTR* out) {
  *out = task_string(self->uri);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE navigation_get_cancel(NavigationArgs* self, BOOL* out) {
  *out = self->cancel;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE navigation_put_cancel(NavigationArgs* self, BOOL cancel) {
  self->cancel = cancel;
  return S_OK;
}
void* navigation_table() {
  static const auto table = table_of<10>(
      {{3, slot(&navigation_uri)}, {7, slot(&navigation_get_cancel)}, {8, slot(&navigation_put_cancel)}});
  return const_cast<void**>(table.data());
}

// put_Handled comes before get_Handled in this interface.
struct NewWindowArgs : Object {
  std::wstring uri;
  // Starts FALSE; fake_webview2_new_window reads it after the shell's handler returns.
  BOOL handled = FALSE;
};
HRESULT STDMETHODCALLTYPE new_window_uri(NewWindowArgs* self, LPWSTR* out) {
  *out = task_string(self->uri);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_put_handled(NewWindowArgs* self, BOOL handled) {
  self->handled = handled;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_get_handled(NewWindowArgs* self, BOOL* out) {
  *out = self->handled;
  return S_OK;
}
void* new_window_table() {
  static const auto table = table_of<11>(
      {{3, slot(&new_window_uri)}, {6, slot(&new_window_put_handled)}, {7, slot(&new_window_get_handled)}});
  return const_cast<void**>(table.data());
}

struct Request : Object {
  std::wstring uri;
};
HRESULT STDMETHODCALLTYPE request_uri(Request* self, LPWSTR* out) {
  *out = task_string(self->uri);
  return S_OK;
}
// Every request reports the method GET.
HRESULT STDMETHODCALLTYPE request_method(Request*, LPWSTR* out) {
  *out = task_string(L"GET");
  return S_OK;
}
void* request_table() {
  static const auto table = table_of<10>({{3, slot(&request_uri)}, {5, slot(&request_method)}});
  return const_cast<void**>(table.data());
}

struct ResourceArgs : Object {
  // Holds the creator's reference to the request. The response field holds the reference
  // resource_put_response took.
  Request* request = nullptr;
  Response* response = nullptr;
};
HRESULT STDMETHODCALLTYPE resource_request(ResourceArgs* self, Request** out) {
  ++self->request->references;
  *out = self->request;
  return S_OK;
}
// Counts the new response before releasing the old one, so putting the same response twice keeps
// it alive. A null response clears the field.
HRESULT STDMETHODCALLTYPE resource_put_response(ResourceArgs* self, Response* response) {
  if (response != nullptr) ++response->references;
  if (self->response != nullptr) release(self->response);
  self->response = response;
  return S_OK;
}
void* resource_table() {
  static const auto table = table_of<8>({{3, slot(&resource_request)}, {5, slot(&resource_put_response)}});
  return const_cast<void**>(table.data());
}

// Ids are one-based. Id 0, an id beyond the list, or a closed controller gives null; with two
// controllers, ids 0 and 3 both give null.
Controller* controller_by_id(int id) {
  std::lock_guard lock(controllers_mutex);
  if (id <= 0 || id > static_cast<int>(controllers.size())) return nullptr;
  Controller* controller = controllers[static_cast<std::size_t>(id - 1)];
  return controller->closed ? nullptr : controller;
}

// Copies at most size - 1 bytes plus a terminator but returns the full length, so the caller can
// spot truncation and call again with a larger buffer. "hello" into size 4 writes "hel" and
// returns 5; a null buffer or size 0 only returns the length.
int copy_out(const std::string& text, char* buffer, int size) {
  if (buffer != nullptr && size > 0) {
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size - 1));
    std::copy(text.data(), text.data() + n, buffer);
    buffer[n] = '\0';
  }
  return static_cast<int>(text.size());
}

}  // namespace

// ---- the runtime's export ----

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_kind, PCWSTR user_data_folder, IUnknown* options, void* handler) {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  // Records "sta" for a single-threaded apartment, "other" for any other apartment, and "unknown"
  // when the query fails.
  std::string apartment = "unknown";
  if (SUCCEEDED(CoGetApartmentType(&type, &qualifier))) {
    apartment = type == APTTYPE_STA || type == APTTYPE_MAINSTA ? "sta" : "other";
  }
  record("environment check=" + std::to_string(check_running_instance ? 1 : 0) +
         " kind=" + std::to_string(runtime_kind) + " options=" + (options == nullptr ? "null" : "set") +
         " apartment=" + apartment + " folder=" + utf8(user_data_folder));
  // A null handler is refused only after the call has been recorded, so the log still shows the
  // attempt.
  if (handler == nullptr) return E_POINTER;
  handler_add_ref(handler);
  // Captured now, so a reset between this call and the queued completion does not change this
  // creation's outcome.
  const HRESULT failure = environment_failure;
  later([handler, failure] {
    if (FAILED(failure)) {
      invoke_completed(handler, failure, nullptr);
    } else {
      // The environment is built only when the completion runs. The handler receives it borrowed,
      // and the release drops the creation reference; with no destroy function it is not freed.
      auto* environment = new Environment();
      environment->table = static_cast<void* const*>(environment_table());
      environment->name = "environment";
      invoke_completed(handler, S_OK, environment);
      release(environment);
    }
    handler_release(handler);
  });
  return S_OK;
}

// Always answers S_FALSE, telling COM the DLL may not be unloaded, so its tables and window
// procedure stay in memory.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_FALSE; }

// ---- the test's controls ----

extern "C" __declspec(dllexport) int fake_webview2_log(char* buffer, int size) {
  // The lines are joined under the lock, each ending in a newline, and copied out after the lock
  // is released.
  std::string all;
  {
    std::lock_guard lock(record_mutex);
    for (const auto& line : record_lines) all += line + "\n";
  }
  return copy_out(all, buffer, size);
}

extern "C" __declspec(dllexport) void fake_webview2_reset(HRESULT next_environment_failure) {
  // Controllers are not cleared, so ids keep counting up across resets.
  std::lock_guard lock(record_mutex);
  record_lines.clear();
  environment_failure = next_environment_failure;
  response_failures = 0;
}

// The next `count` responses the shell asks for cannot be made.
extern "C" __declspec(dllexport) void fake_webview2_fail_responses(int count) {
  // Replaces any remaining budget rather than adding to it; zero or a negative count refuses none.
  std::lock_guard lock(record_mutex);
  response_failures = count;
}

// The newest open controller made for `parent`, 0 when there is none.
extern "C" __declspec(dllexport) int fake_webview2_controller_for(HWND parent) {
  std::lock_guard lock(controllers_mutex);
  // Scans newest first, so for a parent with a closed controller and a newer open one, the newer
  // id comes back.
  for (auto it = controllers.rbegin(); it != controllers.rend(); ++it) {
    if ((*it)->parent == parent && !(*it)->closed) return (*it)->id;
  }
  return 0;
}

// The page posts a message: a string (`text`) or, with `text` null, a JSON value that is not one.
extern "C" __declspec(dllexport) HRESULT fake_webview2_page_message(int id, const wchar_t* source, const wchar_t* text,
                                                                    const wchar_t* json) {
  Controller* controller = controller_by_id(id);
  // E_UNEXPECTED covers an unknown or closed id and a view with no message handler.
  if (controller == nullptr || controller->view->web_message == nullptr) return E_UNEXPECTED;
  auto* args = new MessageArgs();
  args->table = static_cast<void* const*>(message_table());
  args->name = "message-args";
  args->destroy = &destroy_as<MessageArgs>;
  args->source = source;
  // Decides whether message_string succeeds; the json getter always answers, with "null" when none
  // was given.
  args->is_string = text != nullptr;
  args->text = text != nullptr ? text : L"";
  args->json = json != nullptr ? json : L"null";
  // The shell's handler runs synchronously on the calling thread, with the view as sender, and its
  // return value is returned here.
  const HRESULT outcome = invoke_event(controller->view->web_message, controller->view, args);
  // Drops the creation reference; if the shell took its own, the arguments live until it releases
  // them.
  release(args);
  return outcome;
}

// A navigation of the page (or of a frame): 1 when the shell cancelled it, 0 when it may go on.
extern "C" __declspec(dllexport) int fake_webview2_navigation(int id, const wchar_t* uri, int frame) {
  Controller* controller = controller_by_id(id);
  // -1 means an unknown or closed controller, or no handler for the chosen kind of navigation.
  if (controller == nullptr) return -1;
  // A nonzero frame picks the frame handler; zero picks the page handler.
  void* handler = frame ? controller->view->frame_navigation_starting : controller->view->navigation_starting;
  if (handler == nullptr) return -1;
  auto* args = new NavigationArgs();
  args->table = static_cast<void* const*>(navigation_table());
  args->name = "navigation-args";
  args->destroy = &destroy_as<NavigationArgs>;
  args->uri = uri;
  invoke_event(handler, controller->view, args);
  // Read only after the handler has returned, so any cancel the shell put during the event is
  // seen.
  const int cancelled = args->cancel ? 1 : 0;
  release(args);
  return cancelled;
}

// window.open: 1 when the shell handled (refused) it, 0 when the runtime would open a window.
extern "C" __declspec(dllexport) int fake_webview2_new_window(int id, const wchar_t* uri) {
  Controller* controller = controller_by_id(id);
  // -1 when the controller is unknown or closed, or no new-window handler is registered.
  if (controller == nullptr || controller->view->new_window == nullptr) return -1;
  auto* args = new NewWindowArgs();
  args->table = static_cast<void* const*>(new_window_table());
  args->name = "new-window-args";
  args->destroy = &destroy_as<NewWindowArgs>;
  args->uri = uri;
  invoke_event(controller->view->new_window, controller->view, args);
  const int handled = args->handled ? 1 : 0;
  release(args);
  return handled;
}

// The page requests `uri`: the shell's response as "status reason\nheaders\n\nbody" (its length,
// as snprintf gives it); -1 when the shell left the request alone, -2 without a handler.
extern "C" __declspec(dllexport) int fake_webview2_request(int id, const wchar_t* uri, char* buffer, int size) {
  Controller* controller = controller_by_id(id);
  // -2 when the controller is unknown or closed, or no resource handler is registered.
  if (controller == nullptr || controller->view->resource_requested == nullptr) return -2;
  auto* request = new Request();
  request->table = static_cast<void* const*>(request_table());
  request->name = "request";
  request->destroy = &destroy_as<Request>;
  request->uri = uri;
  auto* args = new ResourceArgs();
  args->table = static_cast<void* const*>(resource_table());
  args->name = "resource-args";
  args->destroy = &destroy_as<ResourceArgs>;
  args->request = request;
  // The shell's handler runs synchronously; any response it puts is stored on args.
  invoke_event(controller->view->resource_requested, controller->view, args);
  // Stays -1 when the shell put no response.
  int written = -1;
  if (args->response != nullptr) {
    const Response& response = *args->response;
    // Status 200, reason "OK", headers "Content-Type: text/plain" and body "hi" give "200
    // OK\nContent-Type: text/plain\n\nhi" and return 35, even when the buffer is too small for all
    // of it.
    written = copy_out(std::to_string(response.status) + " " + response.reason + "\n" + response.headers + "\n\n" +
                           response.body,
                       buffer, size);
    // Drops the reference resource_put_response took; a response the shell still holds stays
    // alive.
    release(args->response);
  }
  // Drops the creation reference to the request.
  release(request);
  delete args;
  return written;
}
