/*
 * Helpers shared by the tests: paths into the source tree and beside the running executable,
 * scratch folders that a static registry removes at normal exit, a polling wait, and a probe for
 * symbolic-link support. A thread-local flag records whether the calling thread plays a peer, and
 * on_peer_thread reads it back. scratch_dir registers each folder it makes with one function-local
 * ScratchFolders, whose destructor removes them all during static destruction. executable_dir and
 * test_child_path both build on executable_path and fall back to the working folder when the
 * system gives no path.
 */
#include "test_support.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/executable.hpp"

namespace tessaryn::testing {

namespace {
// Per thread: each new thread starts unmarked, and marking one thread leaves every other thread's
// flag as it was.
thread_local bool peer_thread = false;
}  // namespace

void mark_peer_thread(bool peer) { peer_thread = peer; }

bool on_peer_thread() { return peer_thread; }

std::filesystem::path source_path(std::string_view relative) {
  // TESSARYN_SOURCE_DIR must be defined when this file is compiled; on Windows the prefix turns a
  // root such as /work/src into Z:/work/src.
  std::string root = TESSARYN_SOURCE_DIR;
#ifdef _WIN32
  root = "Z:" + root;
#endif
  return std::filesystem::path(root) / std::filesystem::path(std::string(relative));
}

namespace {

// Every scratch folder goes when the test program ends normally (a failed test's too); one killed
// or crashed keeps them to look at. Left behind, a suite's runs fill the temporary folder (and the
// Wine prefix) by gigabytes: some tests copy whole programs into theirs.
class ScratchFolders {
 public:
  void add(const std::filesystem::path& dir) {
    // scratch_dir may be called from several test threads at once, so additions are serialised.
    std::lock_guard lock(mutex_);
    dirs_.push_back(dir);
  }
  // Runs when the function-local instance is destroyed at normal exit; each removal error is
  // ignored, so one folder that cannot go does not stop the rest.
  ~ScratchFolders() {
    for (const auto& dir : dirs_) {
      std::error_code ignored;  // a program still running from it on Windows, say
      std::filesystem::remove_all(dir, ignored);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::filesystem::path> dirs_;
};

// Built on the first scratch_dir call, so a program that never asks for a scratch folder registers
// nothing.
ScratchFolders& scratch_folders() {
  static ScratchFolders folders;
  return folders;
}

}  // namespace

std::filesystem::path scratch_dir(std::string_view name) {
  // The counter keeps two calls in the same clock tick apart, and the stamp keeps a later run,
  // whose counter starts at 0 again, from reusing an earlier run's folder. Example: name "vault"
  // gives a folder ending in vault-<stamp>-0, then vault-<stamp>-1.
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  auto dir = std::filesystem::temp_directory_path() /
             ("tessaryn-test-" + std::string(name) + "-" + std::to_string(stamp) + "-" +
              std::to_string(counter++));
  // Clears anything already there under that name, then creates it; both calls throw
  // filesystem_error on failure, unlike the error-code overloads used elsewhere here.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  scratch_folders().add(dir);
  return dir;
}

std::filesystem::path executable_path() {
  auto self = platform::current_executable_path();
  // An empty path when the platform call gives none, which executable_dir turns into the working
  // folder.
  return self ? *self : std::filesystem::path();
}

std::string read_published_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Polls every 5 ms until the deadline, then checks once more, so a condition that turns true
  // during the last sleep still counts; with a limit of 0 the loop is skipped and done() runs
  // exactly once.
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

bool can_make_symlinks(const std::filesystem::path& dir) {
  std::error_code error;
  const auto probe = dir / "link-probe";
  // A symbolic link needs no existing target; the symlink_status check catches a system that
  // reports success but makes no link.
  std::filesystem::create_symlink(dir / "missing-target", probe, error);
  const bool made = !error && std::filesystem::is_symlink(std::filesystem::symlink_status(probe, error));
  // Removed whatever happened; reusing error here does not change the answer already taken.
  std::filesystem::remove(probe, error);
  return made;
}

std::filesystem::path executable_dir() {
  auto self = executable_path();
  if (self.empty()) return std::filesystem::current_path();
  return self.parent_path();
}

std::filesystem::path test_child_path() {
#ifdef _WIN32
  return executable_dir() / "tessaryn-test-child.exe";
#else
  return executable_dir() / "tessaryn-test-child";
#endif
}

}  // namespace tessaryn::testing
