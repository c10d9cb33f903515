// The Unix socket that stands in for the named pipe, with real client processes: a copy of the
// test client as tessaryn-desktop beside the "service", and one elsewhere.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/file_observer_messages.hpp"
#include "pipe.hpp"
#include "platform/process.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn::observer {
namespace {

using namespace std::chrono_literals;

class SocketServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tessaryn::testing::scratch_dir("observer-socket");
    const auto client = tessaryn::testing::executable_dir() / "tessaryn-observer-test-client";
    std::filesystem::create_directories(dir_ / "other");
    std::filesystem::copy_file(client, dir_ / "tessaryn-desktop");
    std::filesystem::copy_file(client, dir_ / "other" / "tessaryn-desktop");
    socket_ = dir_ / "rt" / "tessaryn-file-observer";
    PipeSystemOptions options;
    options.socket_path = socket_;
    options.own_executable = dir_ / "tessaryn-file-observer";
    options.stall_limit = 300ms;
    system_ = make_system_pipe(options);
    server_ = std::thread([this] {
      serve_observer_pipe(queue_, *system_, [this] { return running_.load(); });
      done_ = true;
    });
  }

  void TearDown() override {
    running_ = false;
    // Wakes a server waiting for a client, and one between polls.
    for (int i = 0; i < 50 && !stopped(); ++i) {
      run_client(dir_ / "other" / "tessaryn-desktop", {"connect-drop", "1", socket_.string()});
      std::this_thread::sleep_for(50ms);
    }
    server_.join();
    system_.reset();
  }

  bool stopped() { return done_.load(); }

  static std::string run_client(const std::filesystem::path& program, std::vector<std::string> args) {
    platform::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.stdout_mode = platform::StdioMode::Pipe;
    auto child = platform::spawn(options);
    if (!child) return "spawn failed: " + child.error();
    auto output = child->collect_output();
    return output ? output->stdout_text : "collect failed";
  }

  // Starts a reading client and gives back a way to collect what it printed.
  std::function<std::string()> start_reader(const std::filesystem::path& program, int lines, int ms,
                                            std::string match = "") {
    auto result = std::make_shared<std::string>();
    auto thread = std::make_shared<std::thread>([=, this] {
      std::vector<std::string> args{"read", std::to_string(lines), std::to_string(ms), socket_.string()};
      if (!match.empty()) args.push_back(match);
      *result = run_client(program, args);
    });
    return [thread, result] {
      thread->join();
      return *result;
    };
  }

  // A record whose process is this test, so the per-line checks pass.
  static std::string own_record(std::string path = "C:\\Users\\ann\\a.txt") {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    ObservedOpen open{1, static_cast<std::uint32_t>(::getpid()), *extract_exe_name(self.string()), std::move(path)};
    return serialize_observed_open(open).value();
  }

  void wait_for_socket() {
    for (int i = 0; i < 200 && !std::filesystem::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
  }

  std::filesystem::path dir_;
  std::filesystem::path socket_;
  std::shared_ptr<ObservationQueue> queue_ = std::make_shared<ObservationQueue>();
  std::unique_ptr<PipeSystem> system_;
  std::atomic<bool> running_{true};
  std::atomic<bool> done_{false};
  std::thread server_;
};

TEST_F(SocketServer, TheAgentBesideTheServiceGetsLinesOthersAreRefused) {
  wait_for_socket();
  const std::string line = own_record();
  queue_->push(line);
  queue_->push(R"({"schemaVersion":1,"processId":1,"processName":"not-init","path":"C:\\x.txt"})");
  auto agent = start_reader(dir_ / "tessaryn-desktop", 1, 5000);
  EXPECT_EQ(agent(), line + "\n");

  // The agent is gone; a copy from another folder is disconnected without a line.
  wait_for_socket();
  std::string refused;
  for (int i = 0; i < 20; ++i) {
    queue_->push(line);
    refused = run_client(dir_ / "other" / "tessaryn-desktop", {"read", "1", "3000", socket_.string()});
    if (refused != "connect failed\n") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(refused, "<closed>\n");
}

TEST_F(SocketServer, OneClientAtATimeAndAThousandDroppingClientsDoNotDisturbIt) {
  wait_for_socket();
  auto agent = start_reader(dir_ / "tessaryn-desktop", 2, 15000, "flood");
  std::this_thread::sleep_for(500ms);  // accepted and being served
  EXPECT_EQ(run_client(dir_ / "tessaryn-desktop", {"read", "1", "500", socket_.string()}), "connect failed\n");
  EXPECT_EQ(run_client(dir_ / "other" / "tessaryn-desktop", {"connect-drop", "1000", socket_.string()}), "0\n");
  queue_->push(own_record("C:\\Users\\ann\\flood-1.txt"));
  std::this_thread::sleep_for(300ms);
  queue_->push(own_record("C:\\Users\\ann\\flood-2.txt"));
  const std::string out = agent();
  EXPECT_NE(out.find("flood-1.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("flood-2.txt"), std::string::npos) << out;
}

TEST_F(SocketServer, AFloodBeforeTheAgentOnlyDelaysIt) {
  wait_for_socket();
  run_client(dir_ / "other" / "tessaryn-desktop", {"connect-drop", "1000", socket_.string()});
  std::string out;
  for (int i = 0; i < 60 && out.find("after-flood") == std::string::npos; ++i) {
    queue_->push(own_record("C:\\Users\\ann\\after-flood.txt"));
    out = run_client(dir_ / "tessaryn-desktop", {"read", "1", "2000", socket_.string(), "after-flood"});
    if (out == "connect failed\n") std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(out.find("after-flood.txt"), std::string::npos) << out;
}

// A local user who connects again as soon as the server lets go, for 20 s: the agent that comes
// meanwhile is served at its first attempt and receives the file open.
TEST_F(SocketServer, AClientReconnectingInALoopNeverKeepsTheAgentOut) {
  wait_for_socket();
  auto hostile = std::make_shared<std::string>();
  std::thread loop([&] {
    *hostile = run_client(dir_ / "other" / "tessaryn-desktop", {"reconnect-loop", "20000", socket_.string()});
  });
  std::this_thread::sleep_for(1s);  // the loop is under way
  std::string out;
  int attempts = 0;
  while (attempts < 10 && out.find("while-hostile") == std::string::npos) {
    if (attempts++ > 0) std::this_thread::sleep_for(1s);
    queue_->push(own_record("C:\\Users\\ann\\while-hostile.txt"));
    out = run_client(dir_ / "tessaryn-desktop", {"read", "1", "5000", socket_.string(), "while-hostile"});
  }
  loop.join();
  EXPECT_NE(out.find("while-hostile.txt"), std::string::npos) << out;
  EXPECT_EQ(attempts, 1) << "the agent waited behind the other client";
  EXPECT_GT(std::atoi(hostile->c_str()), 0) << "the other client was connected and dropped: " << *hostile;
}

TEST_F(SocketServer, AStalledClientIsDroppedAfterTheLimit) {
  wait_for_socket();
  auto staller = std::make_shared<std::string>();
  std::thread stall([&] { *staller = run_client(dir_ / "tessaryn-desktop", {"stall", "2500", socket_.string()}); });
  std::this_thread::sleep_for(500ms);
  const std::string big = own_record("C:\\Users\\ann\\" + std::string(60000, 'b') + ".txt");
  for (int i = 0; i < 60; ++i) queue_->push(big);  // far more than the socket holds
  // The server gives up on the staller within its limit and serves the next agent while the
  // staller still holds its end open.
  std::string out;
  for (int i = 0; i < 30 && out.find("fresh") == std::string::npos; ++i) {
    queue_->push(own_record("C:\\Users\\ann\\fresh.txt"));
    out = run_client(dir_ / "tessaryn-desktop", {"read", "1", "1000", socket_.string(), "fresh"});
    if (out == "connect failed\n") std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(out.find("fresh.txt"), std::string::npos) << out;
  stall.join();
  EXPECT_EQ(*staller, "connected\n");
}

}  // namespace
}  // namespace tessaryn::observer
