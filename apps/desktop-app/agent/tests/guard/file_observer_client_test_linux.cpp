// The pipe client's connection loop over a real Unix domain socket: a fake server writes what the
// test scripts, and the connector checks it through its peer credentials.
#include <linux/sockios.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include "guard/file_observer_client.hpp"
#include "platform/known_folders.hpp"
#include "agent/tests/guard/observation_test_support.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn {
namespace {

using testing::free_permits;

using namespace std::chrono_literals;

// Accepts `connections` clients one after another; each gets the chunks in order, then is
// closed, or held until the client goes away.
class FakeObserverServer {
 public:
  struct Connection {
    std::vector<std::string> chunks;
    bool hold_open = false;
  };

  FakeObserverServer(std::filesystem::path path, std::vector<Connection> script)
      : path_(std::move(path)), script_(std::move(script)) {
    std::filesystem::remove(path_);
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeObserverServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }

 private:
  void serve() {
    for (auto& connection : script_) {
      const int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) return;
      for (const auto& chunk : connection.chunks) {
        ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        // Each chunk a read of its own: wait until the client took it.
        for (int i = 0; i < 2000; ++i) {
          int queued = 0;
          if (::ioctl(client, SIOCOUTQ, &queued) == 0 && queued == 0) break;
          std::this_thread::sleep_for(1ms);
        }
      }
      if (connection.hold_open) {
        char byte;
        while (::recv(client, &byte, 1, 0) > 0) {
        }
      }
      ::close(client);
    }
  }

  std::filesystem::path path_;
  std::vector<Connection> script_;
  int listen_ = -1;
  std::thread thread_;
};


struct ConnectionFixture : ::testing::Test {
  std::shared_ptr<PasteGuardState> guard = std::make_shared<PasteGuardState>();
  FileObserverClient client;
  std::filesystem::path dir = testing::scratch_dir("observer-connection");
  std::filesystem::path socket = dir / "observer.sock";
  std::vector<std::chrono::milliseconds> slept;
  std::vector<std::string> started_paths;
  std::optional<std::uint32_t> service_pid = static_cast<std::uint32_t>(::getpid());
  int attempts_left = 1;

  void SetUp() override {
    guard->enabled = true;
    guard->mark_started(guard->clock->steady_now() - std::chrono::seconds(31));  // past the start-up grace
    guard->store_scope(FileObservationScope::Metadata);
    platform::ObserverConnectorOptions options;
    options.socket_path = socket;
    options.service_process_id = [this](std::uint32_t) { return service_pid; };
    client.connector = platform::make_system_observer_connector(options);
    client.guard = guard.get();
    client.sleep = [this](std::chrono::milliseconds d) {
      slept.push_back(d);
      --attempts_left;
    };
    client.keep_running = [this] { return attempts_left > 0; };
    client.start_observation = [this](ObservedFileUse use) { started_paths.push_back(use.path); };
    client.silence_limit = 10s;
  }

  std::string file(std::string name) {
    std::ofstream(dir / name, std::ios::binary) << "data";
    return (dir / name).string();
  }
  static std::string line(std::string name, std::string path) {
    return serialize_observed_open({1, 9, std::move(name), std::move(path)}).value() + "\n";
  }
  ComponentHealth health() {
    return guard->component_health(ProtectionComponent::FileObserver);
  }
};

TEST_F(ConnectionFixture, RecordsSplitOrJoinedAreHandledInOrder) {
  const auto a = file("a.txt"), b = file("b.txt"), c = file("c.txt");
  const std::string first = line("notepad.exe", a), second = line("notepad.exe", b), third = line("claude.exe", c);
  FakeObserverServer server(socket, {{{first.substr(0, 10), first.substr(10) + second + "\n", third}}});
  run_file_observer_client(client);
  EXPECT_EQ(guard->observed.load(), 3u);
  EXPECT_EQ(started_paths, std::vector<std::string>{c});
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{observer_retry_after_end});
  EXPECT_EQ(health().state, ComponentHealthState::Healthy);
}

TEST_F(ConnectionFixture, AnOverlongLineEndsTheConnectionAndLosesBothLines) {
  const auto a = file("a.txt");
  FakeObserverServer server(socket, {{{std::string(262140, 'x'), "abcdef\n" + line("notepad.exe", a)}}});
  run_file_observer_client(client);
  EXPECT_EQ(guard->observed.load(), 0u);
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{observer_retry_after_end});
}

TEST_F(ConnectionFixture, ASilentServerIsDroppedAndConnectedAgain) {
  const auto a = file("a.txt");
  client.silence_limit = 50ms;
  attempts_left = 2;
  // Only the first connection is to fall silent: on a busy machine the server may take longer than
  // 50 ms to send the second its line.
  client.sleep = [this, counted = client.sleep](std::chrono::milliseconds d) {
    counted(d);
    client.silence_limit = 10s;
  };
  FakeObserverServer server(socket, {{{"\n"}, true}, {{line("notepad.exe", a)}}});
  run_file_observer_client(client);
  EXPECT_EQ(guard->observed.load(), 1u) << "the second connection was read";
  EXPECT_EQ(slept.size(), 2u);
}

TEST_F(ConnectionFixture, ASquattingServerIsRefusedAndNothingIsRead) {
  const auto a = file("a.txt");
  service_pid = static_cast<std::uint32_t>(::getpid()) + 1;  // the service runs elsewhere
  FakeObserverServer server(socket, {{{line("notepad.exe", a)}}});
  run_file_observer_client(client);
  EXPECT_EQ(guard->observed.load(), 0u);
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{observer_retry_after_failure});
  EXPECT_EQ(health().code, ComponentProblemCode::IpcUnavailable);
  EXPECT_EQ(health().detail, "The file observer service is not reachable.");

  service_pid = 0;  // a stopped service reports process 0, which never matches
  attempts_left = 1;
  slept.clear();
  std::filesystem::remove(socket);
  run_file_observer_client(client);  // and no socket at all
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{observer_retry_after_failure});
}

TEST_F(ConnectionFixture, AFloodOfOpensKeepsTwoPermitsAndBoundedMemory) {
  const auto a = file("a.txt");
  std::vector<ObservedFileUse> held;
  client.start_observation = [&](ObservedFileUse use) { held.push_back(std::move(use)); };
  std::string block;
  std::vector<std::string> chunks;
  for (int i = 0; i < 100000; ++i) {
    block += line("claude.exe", a);
    if (block.size() > 60000) chunks.push_back(std::move(block)), block.clear();
  }
  chunks.push_back(block);
  FakeObserverServer server(socket, {{chunks}});
  run_file_observer_client(client);
  EXPECT_EQ(held.size(), 2u) << "two observations at most; the rest is dropped at once";
  EXPECT_EQ(guard->observed.load(), 2u);
  EXPECT_EQ(free_permits(*guard), 0u);
  held.clear();
  EXPECT_EQ(free_permits(*guard), 2u);
}

// A socket listening as the user who runs the test, in a folder of the given mode. The peer
// credentials of a listening socket are those of its creator, so no thread needs to accept.
struct ListeningSocket {
  std::filesystem::path dir;
  std::filesystem::path path;
  int fd = -1;
  ListeningSocket(std::filesystem::path folder, mode_t mode) : dir(std::move(folder)), path(dir / "tessaryn-file-observer") {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), mode);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::chmod(path.c_str(), 0666);
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  ~ListeningSocket() { ::close(fd); }
};

// Runs the system's connector (no verification of the test's own) in a child process as `uid`;
// true when it accepted the server.
bool child_accepts(const std::filesystem::path& socket, uid_t uid, gid_t gid) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(3);
    }
    platform::ObserverConnectorOptions options;
    options.socket_path = socket;
    auto connection = platform::make_system_observer_connector(options)->connect();
    ::_exit(connection ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3) << "the child could not become the user";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ObserverServiceCheck, AnOrdinaryUserAcceptsARootServerInRootsFolderOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the server side runs as root, the agent as an ordinary user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const auto root = testing::scratch_dir("observer-service-check");
  ::chmod(root.c_str(), 0755);
  const struct {
    const char* name;
    mode_t folder_mode;
    bool as_nobody;
    bool accepted;
  } cases[] = {
      // The image of a root process is not readable for the user: uid and folder decide.
      {"root server, root's folder, ordinary agent", 0755, true, true},
      {"a folder anyone may write", 0777, true, false},
      {"a folder the group may write", 0775, true, false},
      // Root reads the image: the test program is not tessaryn-file-observer.
      {"root agent reads the image", 0755, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListeningSocket server(root / (std::string("rt-") + std::to_string(&c - cases)), c.folder_mode);
    const uid_t uid = c.as_nobody ? nobody->pw_uid : 0;
    const gid_t gid = c.as_nobody ? nobody->pw_gid : 0;
    EXPECT_EQ(child_accepts(server.path, uid, gid), c.accepted);
  }
  // A server that is not root, its socket in root's folder (made there while the folder was open
  // to all, then closed): refused.
  const auto folder = root / "rt-user";
  std::filesystem::create_directories(folder);
  int status = 0;
  ::chmod(folder.c_str(), 0777);
  const pid_t listener = ::fork();
  if (listener == 0) {
    if (::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
        ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) {
      ::_exit(3);
    }
    ListeningSocket user_server(folder, 0777);
    ::pause();
    ::_exit(0);
  }
  for (int i = 0; i < 500 && !std::filesystem::exists(folder / "tessaryn-file-observer"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ::chmod(folder.c_str(), 0755);
  EXPECT_FALSE(child_accepts(folder / "tessaryn-file-observer", nobody->pw_uid, nobody->pw_gid))
      << "a server that is not root";
  ::kill(listener, SIGKILL);
  ::waitpid(listener, &status, 0);
}

TEST(ObserverServiceCheck, TheSocketFollowsTheSameSettingAsTheService) {
  const auto saved = platform::system_environment_variable("TESSARYN_OBSERVER_RUNTIME_DIR");
  const struct {
    const char* setting;
    const char* socket;
  } cases[] = {
      {nullptr, "/run/tessaryn/tessaryn-file-observer"},
      {"/srv/observer", "/srv/observer/tessaryn-file-observer"},
      {"relative/folder", "/run/tessaryn/tessaryn-file-observer"},
      {"", "/run/tessaryn/tessaryn-file-observer"},
  };
  for (const auto& c : cases) {
    if (c.setting) {
      ::setenv("TESSARYN_OBSERVER_RUNTIME_DIR", c.setting, 1);
    } else {
      ::unsetenv("TESSARYN_OBSERVER_RUNTIME_DIR");
    }
    EXPECT_EQ(platform::default_observer_socket_path(), std::filesystem::path(c.socket)) << (c.setting ? c.setting : "unset");
  }
  if (saved) {
    ::setenv("TESSARYN_OBSERVER_RUNTIME_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TESSARYN_OBSERVER_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace tessaryn

namespace tessaryn {
namespace {

TEST(ObserverClientThread, EndsPromptlyWhenTheGuardStopsItsThreads) {
  auto guard = std::make_shared<PasteGuardState>();
  std::jthread thread([&](std::stop_token stop) {
    GuardThreadContext ctx{nullptr, *guard, nullptr, stop};
    file_observer_client_thread_main(ctx);  // no service here: it waits 15 s between attempts
  });
  thread.request_stop();
  thread.join();
  SUCCEED();
}

}  // namespace
}  // namespace tessaryn
