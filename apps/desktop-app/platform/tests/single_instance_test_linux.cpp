/*
 * Linux-only checks of the Unix socket and lock file that claim_single_instance keeps as
 * <name>.sock and <name>.lock under XDG_RUNTIME_DIR. Each test points that variable at its own
 * scratch folder. Raw socket calls stand in for the other side: a stale socket, a sender of
 * another user, and a first instance that holds the lock before it listens. The last two also fix
 * the wire form: a four-byte little-endian length, the JSON body, and a single byte back as the
 * answer.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <thread>

#include "platform/single_instance.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn::platform {
namespace {

// One random draw keeps each test's socket and lock names apart.
std::string unique_linux_name() {
  std::random_device random;
  return "com.tessaryn.test." + std::to_string(random());
}

TEST(SingleInstanceLinux, AStaleSocketIsReplacedAndRemovedWithTheHold) {
  const auto runtime = tessaryn::testing::scratch_dir("runtime");
  ::chmod(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const std::string name = unique_linux_name();
  // Where the claim is expected to put its socket.
  const auto socket_path = runtime / (name + ".sock");

  // A socket file nobody listens on, as a crashed instance leaves it.
  {
    // Binding creates the socket file; closing without listening leaves it with nobody answering.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(socket_path));

  std::vector<ForwardedLaunch> received;
  // The claim must still become primary, replacing the dead file.
  auto first = claim_single_instance(name, {}, "/", [&](ForwardedLaunch l) { received.push_back(l); });
  ASSERT_TRUE(first) << first.error();
  ASSERT_NE(first->primary, nullptr);
  struct stat info {};
  ASSERT_EQ(::stat(socket_path.c_str(), &info), 0);
  // The new socket is open to its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto second = claim_single_instance(name, {"b"}, "/", [](ForwardedLaunch) {});
  ASSERT_TRUE(second && second->forwarded);
  // Releasing the hold also removes the socket file, which the last check shows.
  first->primary.reset();  // joins the thread, so `received` is settled
  EXPECT_EQ(received, (std::vector<ForwardedLaunch>{{{"b"}, "/"}}));
  EXPECT_FALSE(std::filesystem::exists(socket_path));
}

// A runtime folder open to everyone is not used; the socket goes into /tmp/<name>-<euid>, created
// for the owner only.
TEST(SingleInstanceLinux, WithoutAPrivateRuntimeFolderAPrivateFolderUnderTmpIsUsed) {
  const auto shared = tessaryn::testing::scratch_dir("shared-runtime");
  ::chmod(shared.c_str(), 0777);
  ::setenv("XDG_RUNTIME_DIR", shared.c_str(), 1);
  const std::string name = unique_linux_name();
  auto first = claim_single_instance(name, {}, "/", [](ForwardedLaunch) {});
  ASSERT_TRUE(first && first->primary);
  EXPECT_FALSE(std::filesystem::exists(shared / (name + ".sock")));
  const auto folder = std::filesystem::path("/tmp") / (name + "-" + std::to_string(::geteuid()));
  struct stat info {};
  // lstat checks the entry itself, so a link there would fail the 0700 mode check.
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(folder / (name + ".sock")));
  first->primary.reset();
  // That folder lies outside the scratch area, so it is removed here.
  std::filesystem::remove_all(folder);
}

TEST(SingleInstanceLinux, ASenderOfAnotherUserIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to start a process of another user";
  const auto runtime = tessaryn::testing::scratch_dir("runtime-foreign");
  ::chmod(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const std::string name = unique_linux_name();
  std::vector<ForwardedLaunch> received;
  auto first = claim_single_instance(name, {}, "/", [&](ForwardedLaunch l) { received.push_back(l); });
  ASSERT_TRUE(first && first->primary);
  // Open the way for the other user, so that only the peer check stands.
  const auto socket_path = runtime / (name + ".sock");
  // 0711 lets other users pass through the folder and 0666 lets them connect, so only the check on
  // the peer's identity can refuse them.
  ASSERT_EQ(::chmod(runtime.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket_path.c_str(), 0666), 0);

  const std::string body = encode_forwarded_launch({{"foreign"}, "/"});
  std::string message(4, '\0');
  // Four length bytes, least significant first, then the body.
  for (int i = 0; i < 4; ++i) message[i] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
  message += body;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes 10 and 11 mark which setup step failed. The final exit gives 0 unless an answer
    // byte arrives within the 10-second receive time-out.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    // The first instance may have dropped the connection already: that is no failure here.
    (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char answer = 0;
    ::_exit(::read(fd, &answer, 1) == 1 ? 13 : 0);  // dropped: closed without an answer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The folder is made private again before the claim of the test's own user.
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);

  auto own = claim_single_instance(name, {"own"}, "/", [](ForwardedLaunch) {});
  ASSERT_TRUE(own && own->forwarded);
  first->primary.reset();
  // Only the own-user launch reached the handler; the foreign one never did.
  EXPECT_EQ(received, (std::vector<ForwardedLaunch>{{{"own"}, "/"}}));
}

TEST(SingleInstanceLinux, AClaimWaitsForAFirstInstanceThatIsNotListeningYet) {
  const auto runtime = tessaryn::testing::scratch_dir("runtime-late");
  ::chmod(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const std::string name = unique_linux_name();
  // The lock taken, the socket not yet there: a first instance in the middle of starting.
  const int lock = ::open((runtime / (name + ".lock")).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  Result<SingleInstanceClaim> claim = fail("not run");
  std::thread claimer([&] { claim = claim_single_instance(name, {"late"}, "/", [](ForwardedLaunch) {}); });
  // Joins on any early ASSERT return, since destroying a joinable std::thread calls
  // std::terminate.
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{claimer};

  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (runtime / (name + ".sock")).c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  std::string received;
  char buffer[256];
  const std::string expected = encode_forwarded_launch({{"late"}, "/"});
  // Reads until the four length bytes and the whole expected body are in.
  while (received.size() < 4 + expected.size()) {
    const ssize_t got = ::read(peer, buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    received.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(received.substr(4), expected);
  // Only the low length byte is compared; this short body fits in it.
  EXPECT_EQ(static_cast<unsigned char>(received[0]), expected.size());
  // A single byte back counts as the answer, and the claim then reports forwarded.
  ASSERT_EQ(::write(peer, "A", 1), 1);
  ::close(peer);
  claimer.join();
  ::close(listener);
  ::close(lock);
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(claim->forwarded);
}

}  // namespace
}  // namespace tessaryn::platform
