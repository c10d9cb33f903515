/*
 * Tests the system ProcessControl against real processes. The snapshot and an opened handle must
 * both name this test program. A spawned child that is opened and terminated must end with the
 * given code on Windows or with signal 9 elsewhere. own_pid and own_file_name read this process's
 * identity straight from the operating system, so the checks do not rest on ProcessControl itself.
 */
#include "platform/process_control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/process.hpp"
#include "testing/support/test_support.hpp"

#ifdef _WIN32
#include <windows.h>

#include <process.h>
#else
#include <unistd.h>
#endif

namespace tessaryn::platform {
namespace {

using namespace std::chrono_literals;

std::uint32_t own_pid() {
#ifdef _WIN32
  return static_cast<std::uint32_t>(_getpid());
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

std::string own_file_name() {
#ifdef _WIN32
  wchar_t buffer[32768];
  // n is the number of characters written into the 32768-character buffer, so the wstring takes
  // only those.
  const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
  return std::filesystem::path(std::wstring(buffer, n)).filename().string();
#else
  return std::filesystem::read_symlink("/proc/self/exe").filename().string();
#endif
}

TEST(ProcessControl, TheSnapshotAndTheOpenedProcessNameThisProgram) {
  ProcessControl& control = system_process_control();
  auto listed = control.snapshot();
  ASSERT_TRUE(listed) << listed.error();
  auto self = std::find_if(listed->begin(), listed->end(), [](const RunningProcess& p) { return p.process_id == own_pid(); });
  ASSERT_NE(self, listed->end());
  EXPECT_EQ(self->executable_name, own_file_name());

  auto opened = control.open(own_pid());
  ASSERT_TRUE(opened) << opened.error();
  auto image = (*opened)->image_path();
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(std::filesystem::path(*image).filename().string(), own_file_name());
}

TEST(ProcessControl, TerminationEndsTheOpenedProcessAndAnEndedOneCannotBeOpenedOrRead) {
  SpawnOptions options;
  options.program = tessaryn::testing::test_child_path();
  // The sleeping child should outlast the 60-second wait below, so only the terminate call can end
  // it within that wait.
  options.args = {"sleep", "120000"};
  options.hide_console = true;
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error();
  auto opened = system_process_control().open(child->pid());
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE((*opened)->terminate(1));
  auto ended = child->wait_for(60s);
  ASSERT_TRUE(ended && *ended);
#ifdef _WIN32
  EXPECT_EQ((*ended)->code, 1);
#else
  // On Linux, terminate is expected to deliver signal 9, whatever code was passed.
  EXPECT_EQ((*ended)->signal, 9);
  // Reaped: the held process object no longer answers for the identifier.
  EXPECT_FALSE((*opened)->image_path());
  EXPECT_FALSE(system_process_control().open(child->pid()));
#endif
}

}  // namespace
}  // namespace tessaryn::platform
