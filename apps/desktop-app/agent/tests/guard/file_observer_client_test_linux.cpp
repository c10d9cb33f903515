// The pipe client's connection loop over a real Unix domain socket: a fake server writes what the
// test scripts, and the connector checks it through its peer credentials.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "guard/file_observer_client.hpp"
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
