#include "service_host.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_log.hpp"

namespace tessaryn::observer {
namespace {

using namespace std::chrono_literals;

struct ProcessExit {
  int code;
};

class FakeServiceHost final : public ServiceHost {
 public:
  bool dispatcher_runs = false;
  std::uint32_t error = 1063;
  bool registration_ok = true;
  std::vector<ServiceStatusRecord> statuses;
  std::vector<std::string> errors;
  std::function<void()> in_dispatcher;
  std::optional<std::string> problem;

  bool start_dispatcher() override {
    if (in_dispatcher) in_dispatcher();
    return dispatcher_runs;
  }
  std::uint32_t last_error() override { return error; }
  bool register_control_handler() override { return registration_ok; }
  void set_status(const ServiceStatusRecord& status) override { statuses.push_back(status); }
  void write_error_line(std::string_view text) override { errors.emplace_back(text); }
  [[noreturn]] void exit_process(int code) override { throw ProcessExit{code}; }
  std::optional<std::string> console_problem() override { return problem; }
};

// A run loop whose trace follows a script and whose pauses are only recorded.
struct ScriptedLoop {
  std::vector<Status> results;
  std::size_t runs = 0;
  std::vector<std::string> log;
  std::vector<std::chrono::seconds> sleeps;
  int pipe_threads = 0;
  std::function<void(std::size_t run)> during_run;

  RunLoopDependencies dependencies() {
    RunLoopDependencies loop;
    loop.start_pipe_thread = [this](std::shared_ptr<ObservationQueue>) { ++pipe_threads; };
    loop.run_trace = [this](ObservationSink) -> Status {
      const std::size_t run = runs++;
      if (during_run) during_run(run);
      if (run >= results.size()) throw ProcessExit{-1};  // the script is over
      return results[run];
    };
    loop.log = [this](std::string_view message) { log.emplace_back(message); };
    loop.sleep = [this](std::chrono::seconds delay) { sleeps.push_back(delay); };
    return loop;
  }
};

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_observer_service_state(); }
  void TearDown() override { reset_observer_service_state(); }
};

int run_entry(std::vector<std::string_view> arguments, FakeServiceHost& host, ScriptedLoop& loop) {
  try {
    return start_file_observer(arguments, host, loop.dependencies());
  } catch (const ProcessExit& exit) {
    return exit.code;
  }
}

TEST_F(ServiceHostTest, ArgumentsChooseTheMode) {
  struct Case {
    std::vector<std::string_view> arguments;
    bool console;
  };
  const Case cases[] = {
      {{"tessaryn-file-observer.exe", "--console"}, true},
      {{"tessaryn-file-observer.exe", "x", "--console", "y"}, true},
      {{"--console"}, true},  // the program name counts too
      {{"tessaryn-file-observer.exe", "--Console"}, false},
      {{"tessaryn-file-observer.exe", "--console=1"}, false},
      {{"tessaryn-file-observer.exe", " --console"}, false},
      {{"tessaryn-file-observer.exe"}, false},
  };
  for (const auto& c : cases) {
    FakeServiceHost host;
    ScriptedLoop loop;
    const int code = run_entry(c.arguments, host, loop);
    if (c.console) {
      EXPECT_EQ(loop.runs, 1u);  // the run loop, on this thread
      EXPECT_TRUE(host.errors.empty());
    } else {
      EXPECT_EQ(loop.runs, 0u);
      EXPECT_EQ(code, 1);
      EXPECT_EQ(host.errors, std::vector<std::string>{"Not started as a service. Use --console to observe directly."});
    }
  }
}

// A run by hand that cannot observe says why and ends; the service mode is not asked.
TEST_F(ServiceHostTest, AConsoleRunThatCannotObserveSaysWhyAndEnds) {
  FakeServiceHost host;
  host.problem = kConsoleNeedsRoot;
  ScriptedLoop loop;
  EXPECT_EQ(run_entry({"tessaryn-file-observer", "--console"}, host, loop), 1);
  EXPECT_EQ(loop.runs, 0u);
  EXPECT_EQ(loop.pipe_threads, 0);
  EXPECT_EQ(host.errors, std::vector<std::string>{kConsoleNeedsRoot});

  FakeServiceHost service;
  service.problem = kConsoleNeedsRoot;
  service.dispatcher_runs = true;
  EXPECT_EQ(run_entry({"tessaryn-file-observer"}, service, loop), 0);
  EXPECT_TRUE(service.errors.empty());
}

TEST_F(ServiceHostTest, DispatcherOutcomes) {
  FakeServiceHost ran;
  ran.dispatcher_runs = true;
  ScriptedLoop loop;
  EXPECT_EQ(run_entry({"x"}, ran, loop), 0);
  FakeServiceHost silent;
  silent.error = 0;
  EXPECT_EQ(run_entry({"x"}, silent, loop), 0);
  EXPECT_TRUE(silent.errors.empty());
}

TEST_F(ServiceHostTest, BackOffNeverResets) {
  ScriptedLoop loop;
  loop.results = {fail("A."), fail("B."), {}, fail("C."), fail("D."), {}, fail("E.")};
  try {
    run_file_observer(loop.dependencies());
  } catch (const ProcessExit&) {
  }
  EXPECT_EQ(loop.pipe_threads, 1);
  EXPECT_EQ(loop.sleeps, (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 60s, 60s, 60s}));
  const std::vector<std::string> head(loop.log.begin(), loop.log.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{"Starting the file observation trace.", "File observation failed: A.",
                                            "Starting the file observation trace.", "File observation failed: B.",
                                            "Starting the file observation trace.",
                                            "The file observation trace stopped."}));
}

TEST_F(ServiceHostTest, ServiceRunsReportsAndStopsOnTheFlag) {
  FakeServiceHost host;
  ScriptedLoop loop;
  loop.results = {fail("The file observer trace could not be opened.")};
  loop.during_run = [&](std::size_t) {
    // A control arriving while the trace runs ends the process with 0 at once.
    EXPECT_THROW(
        try { handle_observer_service_control(host, kServiceControlStop); } catch (const ProcessExit& e) {
          EXPECT_EQ(e.code, 0);
          throw;
        },
        ProcessExit);
  };
  run_observer_service(host, loop.dependencies());
  EXPECT_EQ(host.statuses, (std::vector<ServiceStatusRecord>{kServiceRunning, kServiceStopped, kServiceStopped}));
  EXPECT_EQ(loop.log.back(), "The service is stopping; observation will not restart.");
  EXPECT_TRUE(loop.sleeps.empty());
}

TEST_F(ServiceHostTest, ControlCodes) {
  const std::pair<std::uint32_t, bool> cases[] = {{1, true}, {5, true}, {4, false}, {2, false}, {3, false}, {0x40, false}};
  for (const auto& [code, stops] : cases) {
    reset_observer_service_state();
    FakeServiceHost host;
    ScriptedLoop loop;
    loop.during_run = [&](std::size_t) {
      try {
        handle_observer_service_control(host, code);
      } catch (const ProcessExit& e) {
        EXPECT_TRUE(stops) << code;
        EXPECT_EQ(e.code, 0);
      }
      throw ProcessExit{-2};
    };
    try {
      run_observer_service(host, loop.dependencies());
    } catch (const ProcessExit&) {
    }
    EXPECT_EQ(is_observer_stopping(), stops) << code;
    // Running, then the stopped record for a stop; nothing in answer to the others.
    EXPECT_EQ(host.statuses.size(), stops ? 2u : 1u) << code;
  }
}

TEST_F(ServiceHostTest, FailedRegistrationRunsNothing) {
  FakeServiceHost host;
  host.registration_ok = false;
  ScriptedLoop loop;
  run_observer_service(host, loop.dependencies());
  EXPECT_TRUE(host.statuses.empty());
  EXPECT_EQ(loop.runs, 0u);
  EXPECT_EQ(loop.pipe_threads, 0);
}

TEST_F(ServiceHostTest, ConsoleModeSendsNoStatus) {
  FakeServiceHost host;
  ScriptedLoop loop;
  loop.during_run = [&](std::size_t) {
    try {
      handle_observer_service_control(host, kServiceControlStop);
    } catch (const ProcessExit&) {
    }
  };
  loop.results = {{}};
  run_file_observer(loop.dependencies());
  EXPECT_TRUE(host.statuses.empty());
}

}  // namespace
}  // namespace tessaryn::observer
