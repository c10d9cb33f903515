/*
 * Implements the Windows process lock as a named mutex in the session's Local namespace whose name
 * ends in the current user's SID. The mutex is created on the first lock() and kept open until
 * destruction. lock() waits with a timeout clamped into the DWORD range and counts an abandoned
 * mutex as taken; unlock() and the destructor release only when held_ says this object holds it.
 */
#include <windows.h>
#include <sddl.h>

#include <string>

#include "platform/process_lock.hpp"
#include "platform/user_sid_win.hpp"

namespace tessaryn::platform {
namespace {

// Maps each byte to the same code unit, which is correct only for ASCII; lock() refuses any other
// name first.
std::wstring widen_ascii(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (char c : text) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

class NamedMutexLock final : public ProcessLock {
 public:
  explicit NamedMutexLock(std::string name) : name_(std::move(name)) {}
  NamedMutexLock(const NamedMutexLock&) = delete;
  NamedMutexLock& operator=(const NamedMutexLock&) = delete;
  ~NamedMutexLock() override {
    if (held_) ReleaseMutex(mutex_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
  }

  Status lock(std::chrono::milliseconds timeout) override {
    if (held_) return fail("The process lock is already held.");
    if (mutex_ == nullptr) {
      // Only printable ASCII without spaces or backslashes passes: a backslash would split the
      // object name, and widen_ascii needs ASCII. Checked once, when the mutex is first made.
      bool plain = !name_.empty();
      for (char c : name_) {
        plain = plain && static_cast<unsigned char>(c) > 0x20 &&
                static_cast<unsigned char>(c) < 0x7F && c != '\\';
      }
      if (!plain) return fail("The process lock's name is not usable.");
      const std::wstring sid = current_user_sid();
      if (sid.empty()) return fail("The current user's identity could not be read.");
      const std::wstring full = L"Local\\" + widen_ascii(name_) + L"." + sid;
      mutex_ = CreateMutexW(nullptr, FALSE, full.c_str());
      if (mutex_ == nullptr) {
        return fail("The process lock could not be opened (error " +
                    std::to_string(GetLastError()) + ").");
      }
    }
    // Negative timeouts become 0, a single check. Values at or above INFINITE become INFINITE - 1
    // so a huge finite timeout never turns into waiting forever.
    const auto millis = timeout.count() < 0 ? 0 : timeout.count();
    const DWORD wait = millis >= static_cast<long long>(INFINITE) ? INFINITE - 1
                                                                   : static_cast<DWORD>(millis);
    switch (WaitForSingleObject(mutex_, wait)) {
      case WAIT_OBJECT_0:
      case WAIT_ABANDONED:  // its holder died; what it guarded is re-read by the next holder
        held_ = true;
        return {};
      case WAIT_TIMEOUT:
        return fail("The process lock was not released in time.");
      default:
        return fail("The process lock could not be taken (error " +
                    std::to_string(GetLastError()) + ").");
    }
  }

  // held_ is cleared before the release, so a second call does nothing.
  void unlock() override {
    if (!held_) return;
    held_ = false;
    ReleaseMutex(mutex_);
  }

 private:
  std::string name_;
  HANDLE mutex_ = nullptr;
  // True only between a successful wait and unlock; guards against releasing a mutex this object
  // does not hold.
  bool held_ = false;
};

}  // namespace

std::unique_ptr<ProcessLock> make_user_process_lock(std::string_view name) {
  return std::make_unique<NamedMutexLock>(std::string(name));
}

}  // namespace tessaryn::platform
