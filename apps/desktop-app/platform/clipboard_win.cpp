/*
 * Connects the clipboard and focus ports to Win32. Win32Clipboard opens the clipboard through a
 * short-lived OpenClipboardScope for each read or write. Each clear or replace first compares the
 * caller's sequence number, so content someone else changed is left alone. Focus checks use UI
 * Automation through hand-laid COM vtables. run_clipboard_monitor builds a listener window,
 * clipboard listener, two WinEvent hooks and a timer, routes their events to the thread's
 * handlers, and pumps messages until stopped.
 */
#include "platform/clipboard.hpp"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/text.hpp"
#include "platform/wide_string_win.hpp"

namespace tessaryn::platform {
namespace {

// ---- UI Automation: the few COM slots the focus check uses. MinGW's headers lack these
// interfaces, and its uiautomationclient.h defines UIA_* names as macros, so ours differ. ----

struct UiaElement;
struct UiaAutomation;
using ComSlot = void*;

// Only the slots used are named; the array keeps the offsets, so 3 IUnknown slots plus 5 skipped
// put GetFocusedElement at slot 8. Changing a count makes every later call reach a different
// method.
struct UiaAutomationVtbl {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(UiaAutomation*, REFIID, void**);
  ULONG(STDMETHODCALLTYPE* AddRef)(UiaAutomation*);
  ULONG(STDMETHODCALLTYPE* Release)(UiaAutomation*);
  ComSlot unused_3_to_7[5];  // CompareElements .. ElementFromPoint
  HRESULT(STDMETHODCALLTYPE* GetFocusedElement)(UiaAutomation*, UiaElement**);
};
struct UiaAutomation {
  const UiaAutomationVtbl* vtbl;
};

// Same trick: 3 + 13 slots put GetCurrentPattern at 16, and 4 more put get_CurrentControlType at
// 21.
struct UiaElementVtbl {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(UiaElement*, REFIID, void**);
  ULONG(STDMETHODCALLTYPE* AddRef)(UiaElement*);
  ULONG(STDMETHODCALLTYPE* Release)(UiaElement*);
  ComSlot unused_3_to_15[13];  // SetFocus .. GetCachedPatternAs
  HRESULT(STDMETHODCALLTYPE* GetCurrentPattern)(UiaElement*, int, IUnknown**);
  ComSlot unused_17_to_20[4];  // GetCachedPattern .. get_CurrentProcessId
  HRESULT(STDMETHODCALLTYPE* get_CurrentControlType)(UiaElement*, int*);
};
struct UiaElement {
  const UiaElementVtbl* vtbl;
};

constexpr CLSID clsid_cui_automation = {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
constexpr IID iid_ui_automation = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
constexpr int uia_text_pattern = 10014;
constexpr int uia_value_pattern = 10002;

// Only presence matters: any returned object is released at once, and the result is true just when
// the call succeeded and produced an object.
bool has_pattern(UiaElement* element, int pattern) {
  IUnknown* object = nullptr;
  const HRESULT hr = element->vtbl->GetCurrentPattern(element, pattern, &object);
  if (object) object->Release();
  return SUCCEEDED(hr) && object != nullptr;
}

// Fills FocusFacts step by step, so the caller can tell how far the query got. CoCreateInstance
// needs COM initialised on the calling thread, or only default facts come back.
FocusFacts query_focus_facts() {
  FocusFacts facts;
  UiaAutomation* automation = nullptr;
  if (FAILED(CoCreateInstance(clsid_cui_automation, nullptr, CLSCTX_INPROC_SERVER, iid_ui_automation,
                              reinterpret_cast<void**>(&automation))) ||
      automation == nullptr)
    return facts;
  facts.automation = true;
  UiaElement* element = nullptr;
  if (SUCCEEDED(automation->vtbl->GetFocusedElement(automation, &element)) && element != nullptr) {
    facts.element = true;
    int type = 0;
    if (SUCCEEDED(element->vtbl->get_CurrentControlType(element, &type))) {
      facts.control_type = type;
      // Patterns are queried only when the control type alone does not satisfy focus_takes_text,
      // and the value pattern only when the text pattern is absent.
      if (!focus_takes_text(facts)) {
        facts.text_pattern = has_pattern(element, uia_text_pattern);
        if (!facts.text_pattern) facts.value_pattern = has_pattern(element, uia_value_pattern);
      }
    }
    element->vtbl->Release(element);
  }
  automation->vtbl->Release(automation);
  return facts;
}

// ---- the clipboard, opened through a message-only owner window ----

class OpenClipboardScope {
 public:
  // The message-only window is the owner handle OpenClipboard needs. Each failed try sleeps 10 ms
  // times its number, so three failures wait 10 + 20 + 30 = 60 ms; without a window, open() stays
  // false.
  OpenClipboardScope() {
    window_ = CreateWindowExW(0, L"STATIC", L"Tessaryn clipboard", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (!window_) return;
    for (int attempt = 1; attempt <= clipboard_open_attempts; ++attempt) {
      if (OpenClipboard(window_)) {
        open_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
    }
  }
  ~OpenClipboardScope() {
    if (open_) CloseClipboard();
    if (window_) DestroyWindow(window_);
  }
  OpenClipboardScope(const OpenClipboardScope&) = delete;
  OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;
  bool open() const { return open_; }

 private:
  HWND window_ = nullptr;
  bool open_ = false;
};

// Index 0xFFFFFFFF asks DragQueryFileW for the count, and a null buffer for a name's length
// without its terminator; the buffer size is passed in UTF-16 units.
class HdropQuery final : public DropQuery {
 public:
  explicit HdropQuery(HDROP drop) : drop_(drop) {}
  std::uint32_t count() override { return DragQueryFileW(drop_, 0xFFFFFFFF, nullptr, 0); }
  std::uint32_t length(std::uint32_t index) override { return DragQueryFileW(drop_, index, nullptr, 0); }
  std::uint32_t read(std::uint32_t index, std::span<char16_t> buffer) override {
    return DragQueryFileW(drop_, index, reinterpret_cast<wchar_t*>(buffer.data()), static_cast<UINT>(buffer.size()));
  }

 private:
  HDROP drop_;
};

class Win32Clipboard final : public ClipboardPort {
 public:
  std::uint32_t sequence_number() override { return GetClipboardSequenceNumber(); }

  bool has_unicode_text() override { return IsClipboardFormatAvailable(CF_UNICODETEXT) != 0; }

  std::optional<ClipboardText> read_unicode_text() override {
    OpenClipboardScope scope;
    if (!scope.open()) return std::nullopt;
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (!data) return std::nullopt;
    const SIZE_T size = GlobalSize(data);
    // The block must be even-sized, hold at least one UTF-16 unit and stay within
    // clipboard_max_text_block; a 7-byte block is rejected.
    if (size < 2 || size > clipboard_max_text_block || size % 2 != 0) return std::nullopt;
    const void* memory = GlobalLock(data);
    if (!memory) return std::nullopt;
    auto text = parse_unicode_block(std::span(static_cast<const std::uint8_t*>(memory), size));
    GlobalUnlock(data);
    if (!text) return std::nullopt;
    // The sequence number is read while the clipboard is still open, so it tags the data just
    // read.
    return ClipboardText{std::move(*text), GetClipboardSequenceNumber()};
  }

  std::optional<ClipboardFileList> read_file_list() override {
    OpenClipboardScope scope;
    if (!scope.open()) return std::nullopt;
    HANDLE data = GetClipboardData(CF_HDROP);
    if (!data) return std::nullopt;
    // The HDROP belongs to the clipboard, so the scope stays open until collect_drop_list has read
    // every name.
    HdropQuery query(static_cast<HDROP>(data));
    auto list = collect_drop_list(query);
    if (list) list->sequence = GetClipboardSequenceNumber();
    return list;
  }

  // An empty optional means the clipboard changed since the caller's sequence and nothing was
  // done; on success the new sequence is returned so the caller can recognise its own change.
  Result<std::optional<std::uint32_t>> clear(std::uint32_t sequence) override {
    OpenClipboardScope scope;
    if (!scope.open()) return fail(clipboard_clear_failure);
    if (GetClipboardSequenceNumber() != sequence) return std::optional<std::uint32_t>{};
    if (!EmptyClipboard()) return fail(clipboard_clear_failure);
    return std::optional<std::uint32_t>(GetClipboardSequenceNumber());
  }

  Result<std::optional<std::uint32_t>> replace_text(std::uint32_t sequence, std::string_view text) override {
    OpenClipboardScope scope;
    if (!scope.open()) return fail(clipboard_update_failure);
    if (GetClipboardSequenceNumber() != sequence) return std::optional<std::uint32_t>{};
    std::wstring wide = to_wide(text);
    // The count includes the terminator from c_str: with two-byte wchar_t, "ab" needs (2 + 1) * 2
    // = 6 bytes.
    const SIZE_T bytes = (wide.size() + 1) * sizeof(wchar_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!block) return fail(clipboard_update_failure);
    void* memory = GlobalLock(block);
    if (!memory) {
      GlobalFree(block);
      return fail(clipboard_update_failure);
    }
    std::memcpy(memory, wide.c_str(), bytes);
    GlobalUnlock(block);
    SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
    // Once SetClipboardData succeeds the system owns the block, so it is freed only when the
    // hand-over did not happen.
    if (!EmptyClipboard() || !SetClipboardData(CF_UNICODETEXT, block)) {
      GlobalFree(block);
      return fail(clipboard_update_failure);
    }
    return std::optional<std::uint32_t>(GetClipboardSequenceNumber());
  }

  // A process that cannot be opened or queried still yields its pid, with no image name.
  std::optional<ForegroundProcess> foreground_process() override {
    HWND window = GetForegroundWindow();
    if (!window) return std::nullopt;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == 0) return std::nullopt;
    ForegroundProcess foreground{pid, std::nullopt};
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return foreground;
    wchar_t buffer[260];
    DWORD size = 260;
    const BOOL ok = QueryFullProcessImageNameW(process, 0, buffer, &size);
    CloseHandle(process);
    if (!ok) return foreground;
    std::string path = utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), size));
    // Keeps the text after the last backslash, lowercased: C:\Tools\Editor.EXE gives editor.exe;
    // an empty name leaves image_name unset.
    const auto slash = path.rfind('\\');
    std::string name = ascii_lower(slash == std::string::npos ? path : path.substr(slash + 1));
    if (!name.empty()) foreground.image_name = std::move(name);
    return foreground;
  }

  bool focused_element_takes_text() override { return focus_takes_text(query_focus_facts()); }
};

// ---- the listener thread's window, hooks and timer ----

constexpr wchar_t listener_class[] = L"TessarynPasteGuardWindow";
constexpr UINT_PTR recheck_timer_id = 1;
constexpr UINT recheck_timer_ms = 1000;

// Set by run_clipboard_monitor; the window procedure and out-of-context WinEvent callbacks run on
// that same thread while it pumps messages.
thread_local const ClipboardMonitorHandlers* active_handlers = nullptr;

// WM_DESTROY ends the loop through WM_QUIT; timer messages with other ids fall through to
// DefWindowProcW.
LRESULT CALLBACK listener_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_CLIPBOARDUPDATE:
      if (active_handlers && active_handlers->clipboard_changed) active_handlers->clipboard_changed();
      return 0;
    case WM_TIMER:
      if (wparam == recheck_timer_id) {
        if (active_handlers && active_handlers->focus_recheck) active_handlers->focus_recheck();
        return 0;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void CALLBACK listener_win_event(HWINEVENTHOOK, DWORD, HWND, LONG, LONG, DWORD, DWORD) {
  if (active_handlers && active_handlers->focus_recheck) active_handlers->focus_recheck();
}

// Undoes whatever part of the set-up was done, in reverse order, on every way out.
struct ListenerSetup {
  HINSTANCE instance = nullptr;
  bool com = false;
  bool class_registered = false;
  HWND window = nullptr;
  bool listening = false;
  HWINEVENTHOOK foreground_hook = nullptr;
  HWINEVENTHOOK focus_hook = nullptr;
  bool timer = false;
  ClipboardMonitorStop* stop = nullptr;

  // The waker is cleared first so nothing posts WM_QUIT afterwards; timer, hooks and listener go
  // before their window, the class after it, COM last.
  ~ListenerSetup() {
    if (stop) stop->set_waker(nullptr);
    if (timer) KillTimer(window, recheck_timer_id);
    if (foreground_hook) UnhookWinEvent(foreground_hook);
    if (focus_hook) UnhookWinEvent(focus_hook);
    if (listening) RemoveClipboardFormatListener(window);
    if (window) DestroyWindow(window);
    if (class_registered) UnregisterClassW(listener_class, instance);
    active_handlers = nullptr;
    if (com) CoUninitialize();
  }
};

}  // namespace

// A function-local static: every caller shares one Win32Clipboard.
std::shared_ptr<ClipboardPort> system_clipboard() {
  static const std::shared_ptr<ClipboardPort> clipboard = std::make_shared<Win32Clipboard>();
  return clipboard;
}

std::shared_ptr<ClipboardPort> open_clipboard_connection(ClipboardConnectionOptions) { return system_clipboard(); }

// Must run on the thread that pumps the messages. Any failed step returns early and setup's
// destructor undoes what was done.
Status run_clipboard_monitor(const ClipboardMonitorHandlers& handlers, ClipboardMonitorStop& stop) {
  ListenerSetup setup;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  setup.com = true;
  // Cleared first, so only a null handle with a fresh error code counts as failure.
  SetLastError(0);
  setup.instance = GetModuleHandleW(nullptr);
  if (!setup.instance && GetLastError() != 0) return fail("The module handle is unavailable.");
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = listener_window_proc;
  window_class.hInstance = setup.instance;
  window_class.lpszClassName = listener_class;
  // An already registered class is reused.
  RegisterClassW(&window_class);
  setup.class_registered = true;
  setup.window = CreateWindowExW(0, listener_class, nullptr, 0, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, HWND_MESSAGE,
                                 nullptr, setup.instance, nullptr);
  if (!setup.window) return fail("The paste protection listener window could not be created.");
  active_handlers = &handlers;
  if (!AddClipboardFormatListener(setup.window)) return fail("Clipboard change notifications were refused.");
  setup.listening = true;
  const DWORD flags = WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS;
  // Each hook and the timer is tried only after the previous step succeeded;
  // WINEVENT_SKIPOWNPROCESS drops events from this process's own windows.
  setup.foreground_hook =
      SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr, listener_win_event, 0, 0, flags);
  if (setup.foreground_hook)
    setup.focus_hook = SetWinEventHook(EVENT_OBJECT_FOCUS, EVENT_OBJECT_FOCUS, nullptr, listener_win_event, 0, 0, flags);
  if (setup.focus_hook) setup.timer = SetTimer(setup.window, recheck_timer_id, recheck_timer_ms, nullptr) != 0;
  if (!setup.foreground_hook || !setup.focus_hook || !setup.timer)
    return fail("Windows focus notifications could not be started.");

  const DWORD thread = GetCurrentThreadId();
  setup.stop = &stop;
  // The waker posts WM_QUIT, which makes GetMessageW return 0; it is installed before ready is
  // signalled.
  stop.set_waker([thread] { PostThreadMessageW(thread, WM_QUIT, 0, 0); });
  if (handlers.ready) handlers.ready();
  MSG message;
  // A GetMessageW error (-1) also ends the loop, and the function still reports success.
  while (!stop.requested() && GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return {};
}

}  // namespace tessaryn::platform
