// The real program started by hand as an ordinary user.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <string>

#include "service_host.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn::observer {
namespace {

TEST(ServiceHostLinux, AConsoleRunWithoutRootSaysItNeedsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to start a process of another user";
  const std::string program = (tessaryn::testing::executable_dir() / "tessaryn-file-observer").string();
  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(output[1], 2);
    ::close(output[0]);
    ::close(output[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    ::alarm(20);  // a program that keeps running is ended, and the test fails on the signal
    // ProgramData names a folder the user cannot write: nothing reaches a log either way.
    char* const environment[] = {const_cast<char*>("ProgramData=/nonexistent"), nullptr};
    ::execle(program.c_str(), program.c_str(), "--console", static_cast<char*>(nullptr), environment);
    ::_exit(errno == EACCES ? 12 : 11);
  }
  ::close(output[1]);
  std::string error;
  char buffer[512];
  for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) error.append(buffer, static_cast<std::size_t>(n));
  ::close(output[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // A tree under a folder closed to others (a clone in mktemp -d's folder) cannot be run by them.
  if (WEXITSTATUS(status) == 12) GTEST_SKIP() << "a folder above " << program << " is closed to other users";
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(error, std::string(kConsoleNeedsRoot) + "\n");
}

}  // namespace
}  // namespace tessaryn::observer
