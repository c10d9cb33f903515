/*
 * Runs the creating thread's Win32 message pump and lets any thread hand it closures. post appends
 * to a mutex-guarded deque and posts a wake message to a message-only window only while none is
 * pending. That window's procedure finds the MessageLoop through GWLP_USERDATA and drains the
 * queue on the loop thread. run pumps until WM_QUIT or an error and then closes the loop, after
 * which posts are refused and queued work is discarded.
 */
#include "shell/win32_message_loop_win.hpp"

#include <utility>

namespace tessaryn::win32 {

namespace {

// Message numbers from WM_APP upward belong to the application, so this cannot clash with system
// messages.
constexpr UINT wake_message = WM_APP + 0x51;
constexpr wchar_t window_class[] = L"TessarynMessageLoop";

}  // namespace

// Reports failure only when registration fails for a reason other than the class already existing,
// so the same name can be registered again.
bool register_window_class(const wchar_t* name, bool visible) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = name;
  wc.lpfnWndProc = DefWindowProcW;  // each window sets its own
  if (visible) {
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  }
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// HWND_MESSAGE makes the window message-only, so it is never shown and only receives posted
// messages. The user data is set before the procedure is swapped in, and window_procedure also
// tolerates a null loop.
Result<std::unique_ptr<MessageLoop>> MessageLoop::create() {
  if (!register_window_class(window_class, false)) return fail("The message loop's window class could not be registered.");
  std::unique_ptr<MessageLoop> loop(new MessageLoop());
  // Messages posted to a window are handled on the thread that created it, which is this one, so
  // this id is what on_loop_thread compares against.
  loop->thread_ = GetCurrentThreadId();
  loop->window_ = CreateWindowExW(0, window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
  if (loop->window_ == nullptr) return fail("The message loop's window could not be created.");
  SetWindowLongPtrW(loop->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(loop.get()));
  SetWindowLongPtrW(loop->window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&MessageLoop::window_procedure));
  return loop;
}

// close drops any queued work first. The user data is then cleared so a wake message handled
// during DestroyWindow finds no loop to drain.
MessageLoop::~MessageLoop() {
  close();
  if (window_ != nullptr) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

// wake_pending_ becomes true only if PostMessageW succeeded, so after a failed post the next one
// tries to wake the loop again.
bool MessageLoop::post(Work work) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      queue_.push_back(std::move(work));
      if (!wake_pending_) {
        // PostMessageW only queues; it never waits for the loop thread.
        wake_pending_ = PostMessageW(window_, wake_message, 0, 0) != 0;
      }
      return true;
    }
  }
  return false;  // `work` is destroyed here, outside the lock
}

// Quitting travels through the queue, so PostQuitMessage runs only after the work posted earlier.
// Once the loop is closed, the call does nothing.
void MessageLoop::quit(int code) {
  post([code] { PostQuitMessage(code); });
}

bool MessageLoop::ended() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// GetMessageW returns 0 for WM_QUIT, with the code in wParam, and -1 on error. An error is turned
// into code 1.
int MessageLoop::run() {
  MSG message{};
  int code = 0;
  for (;;) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      code = static_cast<int>(message.wParam);
      break;
    }
    if (got == -1) {
      code = 1;
      break;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // Closing here means that posts made after run returns get false, and their work is dropped.
  close();
  return code;
}

// Clearing wake_pending_ before taking any work means a post that arrives during this drain sends
// a fresh wake message instead of being missed.
void MessageLoop::drain() {
  {
    std::lock_guard lock(mutex_);
    wake_pending_ = false;
  }
  // One item at a time, with a wake-up left pending while more wait: work that runs a nested
  // loop (a popup menu) lets the rest run inside it, and the queue's order still holds.
  for (;;) {
    Work work;
    {
      std::lock_guard lock(mutex_);
      // Checking closed_ on each item stops a drain already in progress once the loop has ended.
      if (queue_.empty() || closed_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
      if (!queue_.empty() && !wake_pending_) wake_pending_ = PostMessageW(window_, wake_message, 0, 0) != 0;
    }
    // The work runs outside the lock, so it can call post or close without deadlocking on mutex_.
    if (work) work();
  }
}

// The queued closures are moved into a local and destroyed after the lock is released, so their
// destructors run without mutex_ held.
void MessageLoop::close() {
  std::deque<Work> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
}

// Every message except the wake message goes to the default procedure.
LRESULT CALLBACK MessageLoop::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == wake_message) {
    auto* loop = reinterpret_cast<MessageLoop*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (loop != nullptr) loop->drain();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace tessaryn::win32
