/*
 * Tests spawning child processes and the fake launcher that stands in for them. Most tests start
 * the shared test child through child(), which hides its console, and choose its behaviour with
 * the first argument. run() turns Null output modes into pipes and captures both streams within 60
 * seconds. The real tests cover argument quoting, environment building, pipe capture without
 * deadlock, exit statuses, waiting and killing, handle inheritance and lookup errors. The last two
 * tests check that FakeProcessLauncher records options and replays scripted children.
 */
#include "platform/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "platform/executable.hpp"
#include "platform/process_fake.hpp"
#include "testing/support/test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tessaryn::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::filesystem::path child_path() { return tessaryn::testing::test_child_path(); }

// This is the file name alone, as it appears in the timeout message checked below.
std::string child_name() { return child_path().filename().string(); }

SpawnOptions child(std::vector<std::string> args) {
  SpawnOptions o;
  o.program = child_path();
  o.args = std::move(args);
  o.hide_console = true;
  return o;
}

CapturedOutput run(SpawnOptions options) {
  // Only Null modes are changed, so a caller that asked for Inherit or Pipe keeps its choice.
  if (options.stdout_mode == StdioMode::Null) options.stdout_mode = StdioMode::Pipe;
  if (options.stderr_mode == StdioMode::Null) options.stderr_mode = StdioMode::Pipe;
  auto out = run_and_capture(options, 60s);
  EXPECT_TRUE(out.has_value()) << out.error();
  // On failure, EXPECT_TRUE has already marked the test failed, and an empty CapturedOutput lets
  // the caller go on to its own checks.
  return out ? *out : CapturedOutput{};
}

// Splits at each NUL and keeps only pieces that end in one, so text after the last NUL is dropped.
// For example, a, NUL, NUL gives "a" and an empty string.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

void set_parent_variable(const std::string& name, const std::string& value) {
#ifdef _WIN32
  // The variable is set in this test process, so children that inherit the environment can see it.
  SetEnvironmentVariableA(name.c_str(), value.c_str());
#else
  setenv(name.c_str(), value.c_str(), 1);
#endif
}

TEST(ExitStatusText, ShowsCodesInDecimalOrHexAndSignals) {
  struct Case {
    ExitStatus status;
    const char* text;
    bool success;
  };
  // The table shows small codes in decimal, while 0xC0000005 and -1 appear in hex as their 32-bit
  // pattern, -1 giving 0xffffffff. Only exited(0) counts as a success.
  const Case cases[] = {
      {ExitStatus::exited(0), "exit code: 0", true},
      {ExitStatus::exited(3), "exit code: 3", false},
      {ExitStatus::exited(255), "exit code: 255", false},
      {ExitStatus::exited(static_cast<std::int32_t>(0xC0000005u)), "exit code: 0xc0000005", false},
      {ExitStatus::exited(-1), "exit code: 0xffffffff", false},
      {ExitStatus::killed_by(9), "terminated by signal 9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.text(), c.text);
    EXPECT_EQ(c.status.success(), c.success) << c.text;
  }
  // A signal death also carries a code of 128 plus the signal, which is 137 for signal 9.
  EXPECT_EQ(ExitStatus::killed_by(9).code, 137);
}

TEST(Spawn, ArgumentsRoundTripExactly) {
  // The list holds empty strings, quotes, runs of backslashes before quotes and at the end, a
  // newline, shell and batch metacharacters and non-ASCII UTF-8.
  const std::vector<std::string> args = {
      "plain",
      "",
      "with space",
      "two  spaces and\ttab",
      "quote\"inside",
      "\"",
      "\"\"",
      "\"quoted\"",
      "back\\slash",
      "trailing\\",
      "trailing two\\\\",
      "\\\"",
      "\\\\\"",
      "a\\\\\\\"b c",
      "spaced trailing\\",
      "new\nline",
      "--server-name=my server",
      "--",
      "%PATH% ^& | < > !x!",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
      "",
  };
  // The child's output is split at NUL bytes and must equal args, so each argument, including the
  // two empty ones, has to arrive as its own exact string.
  std::vector<std::string> argv = {"echo-args0"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = run(child(argv));
  EXPECT_EQ(out.status, ExitStatus::exited(0));
  EXPECT_EQ(split_nul(out.stdout_text), args);
}

// The variable names the child sees, without those that Wine adds to every process.
std::vector<std::string> child_variable_names(SpawnOptions options) {
  // This overwrites the caller's args, so only the environment settings of the passed options
  // matter.
  options.args = {"env-names"};
  auto text = run(options).stdout_text;
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    names.push_back(text.substr(start, end - start));
    start = end + 1;
  }
#ifdef _WIN32
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
    std::erase_if(names, [](const std::string& n) {
      return n.starts_with("WINE") || n == "SystemDrive" || n == "SystemRoot";
    });
  }
#endif
  // Sorted so the comparisons do not depend on the order in which the child lists its variables.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Spawn, EnvironmentIsClearedUnlessGivenOrInherited) {
  set_parent_variable("TESSARYN_PROC_PARENT", "from parent");

  // With no given environment and no inheritance, the child sees no variables at all.
  EXPECT_EQ(child_variable_names(child({})), std::vector<std::string>{});
  auto only_given = child({});
  only_given.environment = {{"ONE", "1"}, {"NO_COLOR", "1"}};
  EXPECT_EQ(child_variable_names(only_given), (std::vector<std::string>{"NO_COLOR", "ONE"}));

  auto given = child({"echo-env", "ONE", "TWO", "TESSARYN_PROC_PARENT", "PATH"});
  given.environment = {{"ONE", "1"}, {"TWO", "two words = \xc3\xa9"}};
  // Given values pass through with spaces and '=' intact. Without inheritance, parent variables,
  // PATH included, stay unset.
  EXPECT_EQ(run(given).stdout_text,
            "ONE=1\nTWO=two words = \xc3\xa9\nTESSARYN_PROC_PARENT unset\nPATH unset\n");

  auto inherited = child({"echo-env", "TESSARYN_PROC_PARENT", "EXTRA", "PATH"});
  inherited.inherit_environment = true;
  inherited.environment = {{"EXTRA", "x"}};
  auto text = run(inherited).stdout_text;
  // Inherited and given variables appear together, and PATH from the parent is present.
  EXPECT_THAT(text, HasSubstr("TESSARYN_PROC_PARENT=from parent\nEXTRA=x\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("PATH unset")));

  auto replaced = child({"echo-env", "TESSARYN_PROC_PARENT"});
#ifdef _WIN32
  // Names differ only in case: one variable, replaced.
  replaced.environment = {{"tessaryn_proc_parent", "replaced"}};
#else
  replaced.environment = {{"TESSARYN_PROC_PARENT", "replaced"}};
#endif
  replaced.inherit_environment = true;
  // A given variable takes precedence over the inherited one of the same name.
  EXPECT_EQ(run(replaced).stdout_text, "TESSARYN_PROC_PARENT=replaced\n");
  auto names = child_variable_names(replaced);
  // Exactly one spelling may remain, so the replacement did not add a second variable beside the
  // inherited one.
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) {
                            return n == "TESSARYN_PROC_PARENT" || n == "tessaryn_proc_parent";
                          }),
            1);
}

TEST(Spawn, InvalidEnvironmentNamesAreRefused) {
  // An empty name and a name holding '=' cannot be written as NAME=value, so spawn must refuse
  // both.
  for (const char* name : {"", "A=B"}) {
    auto o = child({"exit", "0"});
    o.environment = {{name, "v"}};
    auto c = spawn(o);
    ASSERT_FALSE(c.has_value()) << name;
    EXPECT_THAT(c.error(), HasSubstr("is not valid"));
  }
}

TEST(Spawn, LargeDataThroughCatWithoutDeadlock) {
  // 4 << 20 is 4 MiB. The formula fills it with varied bytes, starting with a NUL, so any lost or
  // reordered byte shows.
  std::string data(4 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  auto o = child({"cat"});
  o.stdin_mode = StdioMode::Pipe;
  o.stdout_mode = StdioMode::Pipe;
  auto c = spawn(o);
  ASSERT_TRUE(c.has_value()) << c.error();
  Status written;
  // Writing on another thread while this one reads stdout keeps both pipes moving. Writing
  // everything first would stall once cat's output pipe filled.
  std::jthread writer([&, in = c->take_stdin()]() mutable {
    written = in.write(data);
    // Closing stdin gives cat the end of its input, which ends its output and lets read_all_stdout
    // return.
    in.close();
  });
  auto echoed = c->read_all_stdout();
  writer.join();
  ASSERT_TRUE(written.has_value()) << written.error();
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  EXPECT_EQ(echoed->size(), data.size());
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print 4 MiB of data.
  EXPECT_TRUE(*echoed == data);
  auto status = c->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

TEST(Spawn, StdoutAndStderrAreCapturedSeparately) {
  // The both command writes its second argument to stdout and its third to stderr, then exits with
  // the fourth.
  auto both = run(child({"both", "to out", "to err", "3"}));
  EXPECT_EQ(both.stdout_text, "to out");
  EXPECT_EQ(both.stderr_text, "to err");
  EXPECT_EQ(both.status, ExitStatus::exited(3));

  // Far more than a pipe holds on both streams at once.
  auto o = child({"spew", "1048576"});
  o.stdout_mode = StdioMode::Pipe;
  o.stderr_mode = StdioMode::Pipe;
  auto c = spawn(o);
  ASSERT_TRUE(c.has_value()) << c.error();
  // collect_output has to drain both pipes together, because 1 MiB on each would fill one pipe
  // while the other is being read.
  auto collected = c->collect_output();
  ASSERT_TRUE(collected.has_value()) << collected.error();
  EXPECT_EQ(collected->stdout_text, std::string(1048576, 'o'));
  EXPECT_EQ(collected->stderr_text, std::string(1048576, 'e'));
  EXPECT_TRUE(collected->status.success());
}

TEST(Spawn, NullStreamsAreNotPipes) {
  auto o = child({"both", "out", "err", "0"});
  o.stderr_mode = StdioMode::Pipe;
  auto c = spawn(o);
  ASSERT_TRUE(c.has_value()) << c.error();
  char buffer[16];
  // stdout and stdin are left at their defaults rather than Pipe, so reading and writing them
  // fail.
  EXPECT_FALSE(c->read_stdout(buffer).has_value());
  EXPECT_FALSE(c->write_stdin("x").has_value());
  auto collected = c->collect_output();
  ASSERT_TRUE(collected.has_value()) << collected.error();
  EXPECT_EQ(collected->stdout_text, "");
  EXPECT_EQ(collected->stderr_text, "err");

  // run_and_capture keeps the Null modes as given, so nothing is captured. Only the local run()
  // helper turns them into pipes.
  auto captured = run_and_capture(child({"both", "out", "err", "0"}), 60s);
  ASSERT_TRUE(captured.has_value()) << captured.error();
  EXPECT_EQ(captured->stdout_text, "");
  EXPECT_EQ(captured->stderr_text, "");
}

TEST(Spawn, ExitCodesArePassedOn) {
  std::vector<std::pair<std::string, ExitStatus>> cases = {
      {"0", ExitStatus::exited(0)},
      {"1", ExitStatus::exited(1)},
      {"3", ExitStatus::exited(3)},
      {"255", ExitStatus::exited(255)},
  };
#ifdef _WIN32
  // -1073741819 is 0xC0000005 read as a signed 32-bit value, so the code must come back as the
  // same bits.
  cases.push_back({"-1073741819", ExitStatus::exited(static_cast<std::int32_t>(0xC0000005u))});
#endif
  for (const auto& [code, expected] : cases) {
    auto c = spawn(child({"exit", code}));
    ASSERT_TRUE(c.has_value()) << c.error();
    auto status = c->wait();
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(*status, expected) << code;
  }
}

TEST(Spawn, WaitForTimesOutThenKillEndsTheChild) {
  auto c = spawn(child({"sleep", "60000"}));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_GT(c->pid(), 0u);
  // When the time runs out, wait_for returns a result holding an empty optional, not an error.
  auto first = c->wait_for(50ms);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(first->has_value());
  // try_wait does not block and likewise reports a running child as empty.
  auto polled = c->try_wait();
  ASSERT_TRUE(polled.has_value());
  EXPECT_FALSE(polled->has_value());

  ASSERT_TRUE(c->kill().has_value());
  auto status = c->wait();
  ASSERT_TRUE(status.has_value()) << status.error();
  // after_kill() is the status kill produces on this platform, and on non-Windows systems its text
  // names signal 9.
  EXPECT_EQ(*status, ExitStatus::after_kill());
#ifndef _WIN32
  EXPECT_EQ(status->text(), "terminated by signal 9");
#endif
  // Killing or waiting again after the end changes nothing.
  EXPECT_TRUE(c->kill().has_value());
  // A zero timeout on an ended child still returns the stored status.
  auto again = c->wait_for(0ms);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::optional<ExitStatus>(ExitStatus::after_kill()));
}

TEST(Spawn, WaitAndKillFromAnotherThread) {
  auto c = spawn(child({"sleep", "60000"}));
  ASSERT_TRUE(c.has_value()) << c.error();
  Result<ExitStatus> seen = fail("not waited");
  // wait blocks on the waiter thread while this thread kills the child, so kill must work while a
  // wait is in progress.
  std::jthread waiter([&] { seen = c->wait(); });
  ASSERT_TRUE(c->kill().has_value());
  waiter.join();
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_EQ(*seen, ExitStatus::after_kill());
}

TEST(Spawn, DroppingTheHandleKillsARunningChild) {
  auto c = spawn(child({"sleep", "60000"}));
  ASSERT_TRUE(c.has_value()) << c.error();
  const auto pid = c->pid();
#ifdef _WIN32
  // SYNCHRONIZE access is enough to wait on the process, and this handle keeps the process object,
  // so its end can be observed after the drop.
  HANDLE watch = OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(watch, nullptr);
  { auto dropped = std::move(*c); }
  // A zero-timeout wait that reports signalled means the process had ended by the time the moved
  // handle's destructor returned.
  EXPECT_EQ(WaitForSingleObject(watch, 0), WAIT_OBJECT_0);
  CloseHandle(watch);
#else
  { auto dropped = std::move(*c); }
  // Killed and reaped: no process and no zombie is left under that pid.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
  // kill with signal 0 only checks existence, and ESRCH means nothing, not even a zombie, still
  // holds the pid.
  EXPECT_EQ(errno, ESRCH);
#endif
  // The moved-from handle has nothing left to end.
  EXPECT_FALSE(c->wait().has_value());
}

// Whether a process of that id still runs (a zombie left to a parent that does not reap counts
// as ended).
bool process_running(std::uint32_t pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return false;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
#else
  // The state letter comes after the last ')' and a space, since the command name in parentheses
  // may itself contain ')' or spaces.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  // State Z marks a zombie, which counts as not running.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
#endif
}

// When set, this variable names the file that receives the sleeper's pid, and it turns this
// process into the dying parent.
constexpr char dying_parent_variable[] = "TESSARYN_TEST_DYING_PARENT_PIDS";

// This test program started as the parent of the test below: it starts a sleeping child that
// must end with it, writes the child's id where the test asks, and waits to be killed.
const bool acting_as_dying_parent = [] {
  // Runs during static initialization, before main, so a copy started as the dying parent does its
  // work and exits without running tests.
  const char* pid_file = std::getenv(dying_parent_variable);
  if (!pid_file || !*pid_file) return false;
  SpawnOptions options = child({"sleep", "120000"});
  options.kill_with_parent = true;
  auto sleeper = spawn(options);
  // _Exit skips destructors and atexit handlers, and exit code 3 marks a failed spawn.
  if (!sleeper) std::_Exit(3);
  const std::string path = pid_file;
  // The pid is written to a .part file and then renamed, so the test never reads a half-written
  // pid.
  std::ofstream(path + ".part") << sleeper->pid() << "\n";
  std::error_code ec;
  std::filesystem::rename(path + ".part", path, ec);
  (void)sleeper->wait();
  std::_Exit(0);
}();

TEST(Spawn, AChildMadeToEndWithItsParentEndsWhenTheParentIsKilled) {
  // The test itself must run in the normal process, where the variable is unset.
  ASSERT_FALSE(acting_as_dying_parent);
  const auto pid_file = tessaryn::testing::scratch_dir("proc-dying-parent") / "child.pid";
  auto self = current_executable_path();
  ASSERT_TRUE(self);
  SpawnOptions parent;
  parent.program = *self;
  // The filter excludes every test, as a second guard in case the parent reaches main.
  parent.args = {"--gtest_filter=-*"};
  parent.inherit_environment = true;
  parent.environment = {{dying_parent_variable, pid_file.string()}};
  parent.hide_console = true;
  auto started = spawn(parent);
  ASSERT_TRUE(started) << started.error();
  std::uint32_t pid = 0;
  // Polls until the pid file holds a nonzero pid. Because of the rename, the file is whole once it
  // appears.
  ASSERT_TRUE(tessaryn::testing::eventually([&] { return (std::ifstream(pid_file) >> pid) && pid != 0; }));
  ASSERT_TRUE(process_running(pid));
  // Killed as a crash or a task manager would: nothing of the parent's own runs.
  ASSERT_TRUE(started->kill());
  ASSERT_TRUE(started->wait());
  // The child is expected to end within 5 seconds of the parent's death.
  EXPECT_TRUE(tessaryn::testing::eventually([&] { return !process_running(pid); }, 5s));
  // A child still running is killed here, so a failed check does not leave the long sleeper
  // behind.
  if (process_running(pid)) {
#ifdef _WIN32
    if (HANDLE left = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
      TerminateProcess(left, 1);
      CloseHandle(left);
    }
#else
    ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
  }
}

TEST(Spawn, MissingOrRelativeProgramGivesASentence) {
  auto missing_path = tessaryn::testing::scratch_dir("proc-missing") / "no-such-program";
  SpawnOptions missing;
  missing.program = missing_path;
  auto c = spawn(missing);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "The program " + missing_path.string() + " was not found.");

  SpawnOptions relative;
  relative.program = "tessaryn-test-child";
  c = spawn(relative);
  ASSERT_FALSE(c.has_value());
  // Without search_path, a bare name is refused as not absolute.
  EXPECT_EQ(c.error(), "The program path tessaryn-test-child is not absolute.");

  relative.search_path = true;
  relative.program = "tessaryn-no-such-program-anywhere";
  c = spawn(relative);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "The program tessaryn-no-such-program-anywhere was not found.");

  auto bad_dir = child({"pwd"});
  // A missing working directory is reported as such, not as a missing program.
  bad_dir.working_directory = missing_path;
  c = spawn(bad_dir);
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error(), HasSubstr("does not exist"));
}

TEST(Spawn, SearchedProgramIsFoundInTheSystemFolders) {
  SpawnOptions o;
  o.search_path = true;
  o.stdout_mode = StdioMode::Pipe;
  o.hide_console = true;
#ifdef _WIN32
  o.program = "reg";
  o.args = {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid", "/reg:64"};
  // With no inherited environment the child has no PATH of its own, yet reg must still be found in
  // the system folders.
  o.environment = {{"SYSTEMROOT", "C:\\windows"}};
  auto out = run_and_capture(o, 60s);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_THAT(out->stdout_text, HasSubstr("MachineGuid"));
#else
  o.program = "sh";
  o.args = {"-c", "echo found; exit 7"};
  auto out = run_and_capture(o, 60s);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_text, "found\n");
  EXPECT_EQ(out->status, ExitStatus::exited(7));
#endif
}

TEST(Spawn, WorkingDirectoryIsUsed) {
  auto dir = tessaryn::testing::scratch_dir("proc-cwd");
  auto o = child({"pwd"});
  o.working_directory = dir;
  auto out = run(o);
  ASSERT_FALSE(out.stdout_text.empty());
  // Drops the trailing newline the child prints after the directory.
  std::string printed = out.stdout_text.substr(0, out.stdout_text.size() - 1);
  // u8path reads the printed text as UTF-8, and equivalent compares the actual folders, so
  // different spellings of one directory pass.
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::u8path(printed), dir)) << printed;
}

TEST(Spawn, WritingToAChildThatLeftFailsWithoutEndingUs) {
  auto o = child({"exit", "0"});
  o.stdin_mode = StdioMode::Pipe;
  auto c = spawn(o);
  ASSERT_TRUE(c.has_value()) << c.error();
  ASSERT_TRUE(c->wait().has_value());
  // 1 MiB is more than a pipe holds, so the write has to reach the closed read end instead of
  // finishing into the buffer.
  auto written = c->write_stdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "The child process closed its standard input.");
}

TEST(Spawn, AnotherChildDoesNotHoldOurPipes) {
  // A write end that leaked into a second child would keep the first one's input open.
  auto o = child({"cat"});
  o.stdin_mode = StdioMode::Pipe;
  o.stdout_mode = StdioMode::Pipe;
  auto first = spawn(o);
  ASSERT_TRUE(first.has_value()) << first.error();
  // The second child is spawned while the first child's stdin is still open.
  auto second = spawn(child({"sleep", "60000"}));
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_TRUE(first->write_stdin("through").has_value());
  // collect_output can finish only after cat sees the end of its input, so no copy of that stdin
  // write end may stay open in the second child.
  auto out = first->collect_output();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_text, "through");
  EXPECT_TRUE(out->status.success());
}

TEST(Spawn, NoOtherHandleIsInherited) {
  auto file = tessaryn::testing::scratch_dir("proc-leak") / "marker.txt";
  std::ofstream(file) << "leaked-marker";
#ifdef _WIN32
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // The handle is created inheritable, so only spawn's own handling keeps it away from the child.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The child gets the raw handle value and tries to read through it, so the marker text must not
  // appear.
  auto o = child({"read-handle", std::to_string(reinterpret_cast<std::uintptr_t>(h))});
  auto out = run(o);
  CloseHandle(h);
  EXPECT_THAT(out.stdout_text, ::testing::Not(HasSubstr("leaked-marker")));
#else
  int fd = ::open(file.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  // count-fds must list only descriptors 0, 1 and 2, so the open marker descriptor must not reach
  // the child.
  auto o = child({"count-fds"});
  o.stdout_mode = StdioMode::Pipe;
  auto out = run_and_capture(o, 60s);
  ::close(fd);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_text, "0 1 2\n");
#endif
}

TEST(Spawn, InheritedStreamsAreThisProcessStreams) {
#ifdef _WIN32
  HANDLE read_end, write_end;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  // The standard output handle is swapped only around spawn and restored at once, so only the
  // child inherits the pipe.
  SetStdHandle(STD_OUTPUT_HANDLE, write_end);
  auto o = child({"echo-args", "inherited"});
  o.stdout_mode = StdioMode::Inherit;
  auto c = spawn(o);
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  // This process's write end is closed, so the read loop ends when the child closes its copy.
  CloseHandle(write_end);
  ASSERT_TRUE(c.has_value()) << c.error();
  std::string text;
  char buffer[256];
  DWORD got;
  while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(read_end);
#else
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // dup keeps the real stdout, so it can be restored after fd 1 is pointed at the pipe for the
  // child.
  int saved = ::dup(1);
  ::dup2(fds[1], 1);
  auto o = child({"echo-args", "inherited"});
  o.stdout_mode = StdioMode::Inherit;
  auto c = spawn(o);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fds[1]);
  ASSERT_TRUE(c.has_value()) << c.error();
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
#endif
  EXPECT_EQ(text, "inherited\n");
  auto status = c->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

TEST(RunAndCapture, TimeOutKillsTheChild) {
  auto out = run_and_capture(child({"sleep", "60000"}), 200ms);
  ASSERT_FALSE(out.has_value());
  // The message uses the program's file name and prints 200ms in milliseconds, while the fake test
  // below shows 30s printed in seconds.
  EXPECT_EQ(out.error(), child_name() + " did not finish within 200 milliseconds and was stopped.");
}

TEST(RunAndCapture, OutputHeldOpenByAGrandchildDoesNotHang) {
  // The grandchild holds the pipes far longer than the limit, which is only a bound on a slow start.
  auto o = child({"hold-stdout", "30000"});
  o.stdout_mode = StdioMode::Pipe;
  o.stderr_mode = StdioMode::Pipe;
  // Returning within the 10-second limit shows the capture ends when the child exits, not when the
  // grandchild releases the pipes.
  auto out = run_and_capture(o, 10s);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_text, "started\n");
  EXPECT_TRUE(out->status.success());
}

TEST(FakeLauncher, RecordsOptionsAndPlaysScripts) {
  FakeProcessLauncher fake;
  FakeChildScript refused, ended, running;
  refused.spawn_error = "The program x was not found.";
  ended.exit_status = ExitStatus::exited(3);
  ended.stdout_text = "out";
  ended.stderr_text = "err";
  running.runs_until_killed = true;
  // Each spawn takes the next script in push order: the first fails, the second ends with code 3,
  // and the third runs until killed.
  fake.push(refused);
  fake.push(ended);
  fake.push(running);

  SpawnOptions o;
  o.program = "/opt/x";
  o.args = {"a", "b"};
  o.environment = {{"NO_COLOR", "1"}};
  o.stdin_mode = StdioMode::Pipe;
  o.stdout_mode = StdioMode::Pipe;
  o.stderr_mode = StdioMode::Pipe;
  // A refused spawn is still recorded in spawned() but creates no child, which gives 3 spawned and
  // 2 children below.
  auto failed = fake.spawn(o);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "The program x was not found.");

  {
    auto c = fake.spawn(o);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->write_stdin("{\"schemaVersion\":1}").has_value());
    c->close_stdin();
    auto collected = c->collect_output();
    ASSERT_TRUE(collected.has_value());
    EXPECT_EQ(collected->stdout_text, "out");
    EXPECT_EQ(collected->stderr_text, "err");
    EXPECT_EQ(collected->status, ExitStatus::exited(3));
  }

  // The running script never ends, so run_and_capture stops it at the limit, as
  // children[1]->killed() confirms below.
  auto timed_out = run_and_capture(fake, o, 30s);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), "x did not finish within 30 seconds and was stopped.");

  ASSERT_EQ(fake.spawned().size(), 3u);
  EXPECT_EQ(fake.spawned()[0].args, (std::vector<std::string>{"a", "b"}));
  auto children = fake.children();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->stdin_text(), "{\"schemaVersion\":1}");
  EXPECT_TRUE(children[0]->stdin_closed());
  EXPECT_FALSE(children[0]->killed());
  EXPECT_TRUE(children[1]->killed());
  EXPECT_EQ(children[1]->options().environment, o.environment);
}

TEST(FakeLauncher, DroppedRunningChildIsKilledAndFinishedChildIsNot) {
  FakeProcessLauncher fake;
  FakeChildScript running;
  running.runs_until_killed = true;
  // set_default supplies the script for both spawns here, as nothing is pushed.
  fake.set_default(running);
  SpawnOptions o;
  o.program = "/opt/x";
  { auto c = fake.spawn(o); }
  {
    auto c = fake.spawn(o);
    // finish ends the second child with a chosen status before its handle is dropped, so the drop
    // must not kill it.
    fake.children()[1]->finish(ExitStatus::exited(0));
    auto status = c->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, ExitStatus::exited(0));
  }
  // The first handle was dropped while its child still ran, so the drop killed it.
  EXPECT_TRUE(fake.children()[0]->killed());
  EXPECT_FALSE(fake.children()[1]->killed());
}

}  // namespace
}  // namespace tessaryn::platform
