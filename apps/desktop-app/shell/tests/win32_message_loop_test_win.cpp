/*
 * Checks MessageLoop: work posted from many threads runs on the thread that called run, in each
 * poster's order; run returns the code given to quit; work queued before the end still runs while
 * work posted after run returns is released unrun; a nested Windows message pump still runs posted
 * work in order; and post returns while the loop thread is busy.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "shell/win32_message_loop_win.hpp"

namespace tessaryn::win32 {
namespace {

TEST(Win32MessageLoop, WorkFromManyThreadsRunsOnTheLoopThreadInOrderPerThread) {
  auto loop = MessageLoop::create();
  ASSERT_TRUE(loop) << loop.error();
  constexpr int threads = 6;
  constexpr int per_thread = 500;

  // run is called on this thread, so every task must see this id.
  const DWORD main_thread = GetCurrentThreadId();
  // No lock: only tasks on the loop thread touch it.
  std::map<int, std::vector<int>> seen;  // touched on the loop thread only
  std::atomic<int> wrong_thread = 0;
  std::atomic<int> finished = 0;

  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        EXPECT_TRUE((*loop)->post([&, t, i] {
          if (GetCurrentThreadId() != main_thread) ++wrong_thread;
          seen[t].push_back(i);
        }));
      }
      // The last poster to finish quits; the others' posts were all made before that, and all 3000
      // are expected to run.
      if (++finished == threads) (*loop)->quit(7);
    });
  }
  const int code = (*loop)->run();
  for (auto& poster : posters) poster.join();

  EXPECT_EQ(code, 7);
  EXPECT_EQ(wrong_thread, 0);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(threads));
  for (const auto& [t, order] : seen) {
    ASSERT_EQ(order.size(), static_cast<std::size_t>(per_thread)) << "thread " << t;
    for (int i = 0; i < per_thread; ++i) ASSERT_EQ(order[i], i) << "thread " << t;
  }
}

TEST(Win32MessageLoop, WorkPostedBeforeQuitRunsAndWorkAfterTheEndIsDropped) {
  auto loop = MessageLoop::create();
  ASSERT_TRUE(loop);
  std::vector<std::string> log;
  (*loop)->post([&] { log.push_back("first"); });
  (*loop)->post([&] {
    log.push_back("second");
    (*loop)->quit(3);
    (*loop)->post([&] { log.push_back("after quit, before the end"); });
  });
  EXPECT_EQ((*loop)->run(), 3);
  EXPECT_TRUE((*loop)->ended());

  // Work left in the queue at the end and work posted afterwards are released, not run.
  auto token = std::make_shared<int>(1);
  // The lambda holds the only owner of the token, so the weak pointer expiring shows the refused
  // work was destroyed, not kept in a queue.
  std::weak_ptr<int> watch = token;
  EXPECT_FALSE((*loop)->post([token = std::move(token), &log] { log.push_back("late"); }));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "after quit, before the end"}));
}

TEST(Win32MessageLoop, NestedLoopKeepsTheQueueOrder) {
  // Work that runs its own message loop (as a popup menu does) lets later work run inside it,
  // still in posting order.
  auto loop = MessageLoop::create();
  ASSERT_TRUE(loop);
  std::vector<int> order;
  (*loop)->post([&] {
    order.push_back(1);
    MSG message{};
    while (order.size() < 3 && GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    order.push_back(4);
    (*loop)->quit(0);
  });
  (*loop)->post([&] { order.push_back(2); });
  (*loop)->post([&] { order.push_back(3); });
  EXPECT_EQ((*loop)->run(), 0);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Win32MessageLoop, PostingNeverWaitsForABusyLoop) {
  auto loop = MessageLoop::create();
  ASSERT_TRUE(loop);
  std::atomic<bool> posted = false;
  std::atomic<int> ran = 0;
  (*loop)->post([&] {
    // The loop thread is busy until the other thread's posts have all returned.
    std::thread other([&] {
      // The loop thread sits in join below while these 20000 posts are made, so a post that waited
      // for the loop would never return.
      for (int i = 0; i < 20000; ++i) (*loop)->post([&] { ++ran; });
      posted = true;
    });
    other.join();
    (*loop)->quit(0);
  });
  (*loop)->run();
  EXPECT_TRUE(posted);
  EXPECT_EQ(ran, 20000);
}

}  // namespace
}  // namespace tessaryn::win32
