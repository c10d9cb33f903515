#pragma once
// The main thread's message loop, and work posted to it from any thread.
//
// A message-only window receives one wake-up message per batch of posted work; the work itself
// waits in a guarded queue, so posting never blocks on the loop and never loses order: work
// posted by one thread runs in the order it was posted. Work posted once the loop has ended is
// dropped.
#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/result.hpp"

namespace tessaryn::win32 {

// Registers a window class of this module under `name` (again is fine); each window sets its
// own procedure. `visible` classes get the arrow cursor and the window background.
bool register_window_class(const wchar_t* name, bool visible);

class MessageLoop {
 public:
  using Work = std::function<void()>;

  // Makes the loop of the calling thread, which must be the thread that later calls run().
  static Result<std::unique_ptr<MessageLoop>> create();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;
  ~MessageLoop();

  // From any thread; never waits. False when the loop has ended and the work was dropped.
  bool post(Work work);
  // Ends run() with `code` once the work posted before this call has run. From any thread.
  void quit(int code);

  // Dispatches messages and posted work until quit; gives the quit code. Only once.
  int run();

  bool on_loop_thread() const { return GetCurrentThreadId() == thread_; }
  bool ended() const;

 private:
  MessageLoop() = default;
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void drain();
  void close();

  DWORD thread_ = 0;
  HWND window_ = nullptr;
  mutable std::mutex mutex_;
  std::deque<Work> queue_;
  bool wake_pending_ = false;
  bool closed_ = false;
};

}  // namespace tessaryn::win32
