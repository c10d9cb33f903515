#include "pipe.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tessaryn::observer {
namespace {

using namespace std::chrono_literals;

TEST(Queue, HoldsTheNewest256) {
  ObservationQueue queue;
  auto sink = make_observation_sink(std::shared_ptr<ObservationQueue>(&queue, [](ObservationQueue*) {}));
  for (int i = 0; i < 257; ++i) sink("line " + std::to_string(i));
  EXPECT_EQ(queue.size(), 256u);
  auto lines = queue.take_all();
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), "line 256");
  EXPECT_EQ(queue.size(), 0u);
}

// The system's side as a script: processes by id, the client's id, what was written, the pauses.
class FakePipeSystem final : public PipeSystem {
 public:
  std::map<std::uint32_t, ProcessIdentity> processes;
  std::vector<std::optional<std::uint32_t>> clients;  // one per connection, in order
  std::optional<std::string> expected = "C:\\Program Files\\Tessaryn\\tessaryn-desktop.exe";
  bool create_ok = true;
  int write_failures_after = -1;  // writes that succeed before every further one fails
  std::string written;
  std::vector<std::string> events;
  std::chrono::milliseconds slept{0};
  std::function<void()> on_sleep;

  bool create() override {
    events.push_back("create");
    return create_ok;
  }
  bool connect() override {
    if (next_client_ >= clients.size()) return false;
    events.push_back("connect");
    return true;
  }
  void serve_only_current() override { events.push_back("serve"); }
  std::optional<std::uint32_t> client_process_id() override { return clients[next_client_++]; }
  std::optional<std::string> expected_client_image() override { return expected; }
  std::optional<ProcessIdentity> query_process_identity(std::uint32_t id) override {
    auto it = processes.find(id);
    if (it == processes.end()) return std::nullopt;
    return it->second;
  }
  bool write(std::string_view bytes) override {
    if (write_failures_after == 0) return false;
    if (write_failures_after > 0) --write_failures_after;
    written += bytes;
    return true;
  }
  void disconnect() override { events.push_back("disconnect"); }
  void close() override { events.push_back("close"); }
  void sleep(std::chrono::milliseconds duration) override {
    slept += duration;
    events.push_back("sleep " + std::to_string(duration.count()));
    if (on_sleep) on_sleep();
  }

 private:
  std::size_t next_client_ = 0;
};

constexpr std::uint64_t kSession = 0x3E7;

FakePipeSystem system_with_agent() {
  FakePipeSystem system;
  system.processes[100] = {"C:\\Program Files\\Tessaryn\\tessaryn-desktop.exe", kSession};
  system.clients = {100};
  return system;
}

TEST(PipeAccept, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> image;
    bool accepted;
  };
  const Case cases[] = {
      {"exact", "C:\\Program Files\\Tessaryn\\tessaryn-desktop.exe", true},
      {"letter case", "c:\\PROGRAM FILES\\tessaryn\\Tessaryn-Desktop.EXE", true},
      {"another folder", "C:\\Users\\ann\\Downloads\\tessaryn-desktop.exe", false},
      {"same length, another name", "C:\\Program Files\\Tessaryn\\tessaryn-desktop.exf", false},
      {"longer", "C:\\Program Files\\Tessaryn\\tessaryn-desktop.exe ", false},
      {"identity unreadable", std::nullopt, false},
  };
  for (const auto& c : cases) {
    FakePipeSystem system;
    if (c.image) system.processes[100] = {*c.image, kSession};
    system.clients = {100};
    ObserverPipe pipe;
    ASSERT_TRUE(create_observer_pipe(system, pipe));
    EXPECT_EQ(accept_observer_client(system, pipe),
              c.accepted ? AcceptOutcome::accepted : AcceptOutcome::refused) << c.name;
    EXPECT_EQ(pipe.connected, c.accepted) << c.name;
    EXPECT_EQ(pipe.client_session.has_value(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(system.events.back(), "disconnect") << c.name;
    }
  }
  FakePipeSystem unknown_own = system_with_agent();
  unknown_own.expected.reset();
  ObserverPipe pipe;
  create_observer_pipe(unknown_own, pipe);
  EXPECT_EQ(accept_observer_client(unknown_own, pipe), AcceptOutcome::refused);
  FakePipeSystem no_id = system_with_agent();
  no_id.clients = {std::nullopt};
  create_observer_pipe(no_id, pipe);
  EXPECT_EQ(accept_observer_client(no_id, pipe), AcceptOutcome::refused);
  FakePipeSystem nobody;  // waiting fails
  create_observer_pipe(nobody, pipe);
  EXPECT_EQ(accept_observer_client(nobody, pipe), AcceptOutcome::failed);
}

TEST(PipeSend, ChecksEachLineAgainstTheClientsSession) {
  FakePipeSystem system = system_with_agent();
  system.processes[7] = {"C:\\Tools\\WinWord.exe", kSession};
  system.processes[8] = {"C:\\Tools\\winword.exe", kSession + 1};  // another logon session
  system.processes[9] = {"C:\\Tools\\other.exe", kSession};        // id taken over by another program
  ObserverPipe pipe;
  create_observer_pipe(system, pipe);
  ASSERT_EQ(accept_observer_client(system, pipe), AcceptOutcome::accepted);
  const std::string ok = R"({"schemaVersion":1,"processId":7,"processName":"winword.exe","path":"C:\\a.txt"})";
  const std::string start = R"({"schemaVersion":1,"kind":"processStart","processId":7,"processName":"winword.exe"})";
  EXPECT_TRUE(send_observer_line(system, pipe, ok));
  EXPECT_TRUE(send_observer_line(system, pipe, start));
  EXPECT_TRUE(send_observer_line(system, pipe, R"({"schemaVersion":1,"processId":8,"processName":"winword.exe","path":"C:\\a.txt"})"));
  EXPECT_TRUE(send_observer_line(system, pipe, R"({"schemaVersion":1,"processId":9,"processName":"winword.exe","path":"C:\\a.txt"})"));
  EXPECT_TRUE(send_observer_line(system, pipe, R"({"schemaVersion":1,"processId":6,"processName":"winword.exe","path":"C:\\a.txt"})"));
  EXPECT_TRUE(send_observer_line(system, pipe, "not a record"));
  EXPECT_TRUE(send_observer_line(system, pipe, ""));
  EXPECT_EQ(system.written, ok + "\n" + start + "\n\n");

  system.write_failures_after = 0;
  EXPECT_FALSE(send_observer_line(system, pipe, ok));
  EXPECT_FALSE(pipe.connected);
  EXPECT_FALSE(pipe.client_session.has_value());
  EXPECT_FALSE(send_observer_line(system, pipe, ""));
}

TEST(PipeLoop, KeepAlivesWhenIdle) {
  FakePipeSystem system = system_with_agent();
  int polls = 0;
  std::vector<std::chrono::milliseconds> keep_alive_at;
  system.on_sleep = [&] {
    if (system.written.size() > keep_alive_at.size()) keep_alive_at.push_back(system.slept);
  };
  serve_observer_pipe(std::make_shared<ObservationQueue>(), system, [&] { return ++polls < 60; });
  // The first poll is at once, so the first keep-alive comes 24 pauses (4.8 s) after acceptance.
  ASSERT_GE(keep_alive_at.size(), 2u);
  EXPECT_EQ(keep_alive_at[0], 4800ms + 200ms);  // noticed at the pause after it was written
  EXPECT_EQ(keep_alive_at[1] - keep_alive_at[0], 5000ms);
  EXPECT_EQ(system.written.substr(0, 2), "\n\n");
}

TEST(PipeLoop, SendsQueuedLinesAndRecreatesThePipeAfterAFailedWrite) {
  FakePipeSystem system = system_with_agent();
  system.processes[7] = {"C:\\a\\x.exe", kSession};
  system.clients = {100, 100};
  auto queue = std::make_shared<ObservationQueue>();
  const std::string line = R"({"schemaVersion":1,"processId":7,"processName":"x.exe","path":"C:\\a.txt"})";
  for (int i = 0; i < 3; ++i) queue->push(line);
  system.write_failures_after = 1;  // the second line fails: the third is lost with the client
  int steps = 0;
  serve_observer_pipe(queue, system, [&] {
    if (steps == 6) system.write_failures_after = -1, queue->push(line);
    return ++steps < 10;
  });
  EXPECT_EQ(system.written, line + "\n" + line + "\n");
  const std::vector<std::string> head(system.events.begin(), system.events.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{"create", "connect", "serve", "disconnect", "close", "create"}));
}

TEST(PipeLoop, RetryDelays) {
  // Refused clients are dropped at once and the next one is taken without a pause: the agent
  // behind them is served.
  FakePipeSystem refused = system_with_agent();
  refused.clients = {200, 201, 202, 100};  // unknown processes first
  int steps = 0;
  serve_observer_pipe(std::make_shared<ObservationQueue>(), refused, [&] { return ++steps < 7; });
  EXPECT_EQ(refused.events, (std::vector<std::string>{"create", "connect", "disconnect", "connect", "disconnect",
                                                      "connect", "disconnect", "connect", "serve", "disconnect",
                                                      "close"}));
  EXPECT_EQ(refused.slept, 0ms);

  FakePipeSystem waiting_fails;  // no client: waiting fails, a pause before the pipe is made again
  steps = 0;
  serve_observer_pipe(std::make_shared<ObservationQueue>(), waiting_fails, [&] { return ++steps < 3; });
  EXPECT_EQ(waiting_fails.events, (std::vector<std::string>{"create", "sleep 1000", "close"}));

  FakePipeSystem taken;
  taken.create_ok = false;
  steps = 0;
  serve_observer_pipe(std::make_shared<ObservationQueue>(), taken, [&] { return ++steps < 3; });
  EXPECT_EQ(taken.events, (std::vector<std::string>{"create", "sleep 5000", "create", "sleep 5000"}));
}

}  // namespace
}  // namespace tessaryn::observer
