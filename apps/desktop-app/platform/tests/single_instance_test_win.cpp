/*
 * Checks on Windows that claim_single_instance, started while the per-user mutex is already held
 * but before any pipe exists, still reaches the first instance once the pipe appears, forwards its
 * launch and reports it as forwarded. The test acts as that first instance: it creates the mutex,
 * starts the claim on a thread, then opens the pipe, reads the length-prefixed message, answers
 * with one byte and waits for the claim to close its end.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <random>
#include <thread>

#include "platform/single_instance.hpp"
#include "platform/user_sid_win.hpp"

namespace tessaryn::platform {
namespace {

TEST(SingleInstanceWindows, AClaimWaitsForAFirstInstanceWhosePipeIsNotUpYet) {
  std::random_device random;
  const std::string name = "com.tessaryn.test." + std::to_string(random());
  const std::wstring suffix = std::wstring(name.begin(), name.end()) + L"." + current_user_sid();
  // The mutex held, the pipe not yet there: a first instance in the middle of starting.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, (L"Local\\" + suffix).c_str());
  ASSERT_NE(mutex, nullptr);
  // A random name that already existed would mean another process holds this mutex, and the test
  // would not control the first instance.
  ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  Result<SingleInstanceClaim> claim = fail("not run");
  std::thread claimer([&] { claim = claim_single_instance(name, {"late"}, "C:\\", [](ForwardedLaunch) {}); });
  // Joins the claim thread when an ASSERT returns early, since destroying a joinable std::thread
  // calls std::terminate.
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{claimer};

  HANDLE pipe = CreateNamedPipeW((L"\\\\.\\pipe\\" + suffix).c_str(), PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  if (!ConnectNamedPipe(pipe, nullptr)) {
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
  }
  const std::string expected = encode_forwarded_launch({{"late"}, "C:\\"});
  std::string received;
  char buffer[256];
  // Reads until the 4-byte length prefix and the whole payload have arrived, as one ReadFile may
  // return only part of it.
  while (received.size() < 4 + expected.size()) {
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(pipe, buffer, sizeof buffer, &got, nullptr));
    received.append(buffer, got);
  }
  EXPECT_EQ(received.substr(4), expected);
  // The first prefix byte is compared with the size; this holds because the message is shorter
  // than 256 bytes.
  EXPECT_EQ(static_cast<unsigned char>(received[0]), expected.size());
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(pipe, "A", 1, &put, nullptr));
  // Until the claim has read the answer and closed its end.
  DWORD got = 0;
  // This read fails only once the claim has read the answer and closed its end, so the claim
  // cannot still be using the pipe when it is torn down.
  EXPECT_FALSE(ReadFile(pipe, buffer, 1, &got, nullptr));
  claimer.join();
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
  CloseHandle(mutex);
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(claim->forwarded);
}

}  // namespace
}  // namespace tessaryn::platform
