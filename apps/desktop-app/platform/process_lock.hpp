#pragma once
// A lock that processes of one user share by name: the guard of state that several processes
// read, change and write back (the credential vault, which every MCP proxy process uses too).
// A process that dies while holding it releases it.
//
// Windows: the named mutex "Local\{name}.{user SID}". Linux: an advisory lock (flock) on a
// file opened afresh for every hold, so threads of one process exclude each other as well.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.hpp"

namespace tessaryn::platform {

class ProcessLock {
 public:
  virtual ~ProcessLock() = default;
  // Waits at most `timeout` for the lock. The failure sentence is for logs.
  virtual Status lock(std::chrono::milliseconds timeout) = 0;
  // Called only by the thread that holds the lock.
  virtual void unlock() = 0;
};

// Holds a lock for one scope.
class ProcessLockGuard {
 public:
  ProcessLockGuard() = default;
  ProcessLockGuard(const ProcessLockGuard&) = delete;
  ProcessLockGuard& operator=(const ProcessLockGuard&) = delete;
  ~ProcessLockGuard() {
    if (lock_ != nullptr) lock_->unlock();
  }

  // Takes the lock; nothing is held after a failure.
  Status acquire(ProcessLock& lock, std::chrono::milliseconds timeout) {
    auto taken = lock.lock(timeout);
    if (taken) lock_ = &lock;
    return taken;
  }

 private:
  ProcessLock* lock_ = nullptr;
};

// The lock of this user's processes for the name. Windows: the named mutex above. Linux:
// "{name}.lock" in the application's private data folder ($XDG_DATA_HOME/com.tessaryn.desktop,
// created 0700); locking fails when there is no such folder.
std::unique_ptr<ProcessLock> make_user_process_lock(std::string_view name);

#if !defined(_WIN32)
// An advisory lock on the given file (created 0600 when missing; a link is refused).
std::unique_ptr<ProcessLock> make_file_process_lock(std::filesystem::path lock_file);
#endif

}  // namespace tessaryn::platform
