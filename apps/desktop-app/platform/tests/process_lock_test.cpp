// The lock that processes of one user share by name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/process_lock.hpp"
#include "testing/support/test_support.hpp"

using namespace tessaryn;
using namespace std::chrono_literals;

namespace {

// Two handles on one lock, as two processes would have them.
std::pair<std::unique_ptr<platform::ProcessLock>, std::unique_ptr<platform::ProcessLock>> lock_pair() {
#if defined(_WIN32)
  // The steady-clock count in the name keeps separate runs from sharing one named lock.
  const std::string name = "tessaryn-test.lock." +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  return {platform::make_user_process_lock(name), platform::make_user_process_lock(name)};
#else
  const auto file = tessaryn::testing::scratch_dir("process-lock") / "held.lock";
  return {platform::make_file_process_lock(file), platform::make_file_process_lock(file)};
#endif
}

}  // namespace

TEST(ProcessLock, OneHolderAtATimeAcrossHandlesAndThreads) {
  auto [first, second] = lock_pair();
  ASSERT_TRUE(first->lock(5s));

  Status while_held;
  // The second attempt runs on another thread and gives up after 20 ms, so it must fail while
  // first holds the lock.
  std::thread([&] { while_held = second->lock(20ms); }).join();
  ASSERT_FALSE(while_held);

  first->unlock();
  Status after_release;
  std::thread([&] {
    after_release = second->lock(5s);
    // Released at once, so the turn-taking loop below starts with the lock free.
    if (after_release) second->unlock();
  }).join();
  EXPECT_TRUE(after_release) << after_release.error();

  // Holders take turns: a counter bumped only under the lock never sees a second holder.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (auto* lock : {first.get(), second.get()}) {
    threads.emplace_back([&, lock] {
      for (int i = 0; i < 200; ++i) {
        // An ASSERT inside a thread lambda only returns from that lambda, so a failed lock ends
        // that thread's loop without stopping the other thread.
        ASSERT_TRUE(lock->lock(10s));
        // fetch_add returns the previous count, so anything but 0 means another holder was inside
        // at the same moment.
        if (inside.fetch_add(1) != 0) overlapped = true;
        inside.fetch_sub(1);
        lock->unlock();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped.load());
}

#if !defined(_WIN32)
TEST(ProcessLock, ALinkInPlaceOfTheLockFileIsRefused) {
  const auto folder = tessaryn::testing::scratch_dir("process-lock-link");
  // The lock path is a dangling symbolic link, and the lock must fail without creating the link's
  // target through it.
  std::filesystem::create_symlink(folder / "elsewhere", folder / "held.lock");
  auto lock = platform::make_file_process_lock(folder / "held.lock");
  EXPECT_FALSE(lock->lock(1s));
  EXPECT_FALSE(std::filesystem::exists(folder / "elsewhere"));
  std::filesystem::remove_all(folder);
}

TEST(ProcessLock, UserLocksLiveInThePrivateDataFolderAndTakePlainNamesOnly) {
  // make_user_process_lock still returns an object for a name with a parent step or an empty name,
  // and the refusal comes when lock is called.
  EXPECT_FALSE(platform::make_user_process_lock("../escape")->lock(1s));
  EXPECT_FALSE(platform::make_user_process_lock("")->lock(1s));
}
#endif
