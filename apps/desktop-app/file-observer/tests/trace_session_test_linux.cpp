// The Linux trace in this process: fanotify and the proc connector (needs root).
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/process.hpp"
#include "testing/support/test_support.hpp"
#include "trace_session.hpp"

namespace tessaryn::observer {
namespace {

using namespace std::chrono_literals;

// What the trace handed on, and a gate the first open of the sentinel file waits at.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<FileOpenEvent> opens;
  std::vector<std::pair<std::uint32_t, std::string>> starts;
  bool held = false;
  std::shared_future<void> gate;

  template <class Predicate>
  bool wait_until(Predicate done, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return done(); });
  }
};

// A program that ran and ended while the trace was held still gets its name: from the exec-open
// event for the file it opened, and for its start.
TEST(LinuxTrace, AProcessThatEndedBeforeItsEventsWereReadIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "fanotify and the proc connector need root";
  const auto root = tessaryn::testing::scratch_dir("linux-trace");
  const auto folder = root / "Users" / "ann" / "Documents";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "report.docx") << "quarterly figures";
  std::ofstream(folder / "sentinel.txt") << "held";
  ::setenv("TESSARYN_OBSERVER_USERS_ROOT", (root / "Users").c_str(), 1);
  ::setenv("ProgramData", (root / "pd").c_str(), 1);

  std::promise<void> release;
  auto seen = std::make_shared<Seen>();
  seen->gate = release.get_future().share();
  auto on_open = [seen](FileOpenEvent event) {
    bool hold = false;
    {
      std::lock_guard lock(seen->mutex);
      hold = event.path.ends_with("sentinel.txt") && !seen->held;
      seen->held = seen->held || hold;
      seen->opens.push_back(std::move(event));
    }
    seen->changed.notify_all();
    if (hold) seen->gate.wait();
  };
  auto on_start = [seen](std::uint32_t process_id, std::string image) {
    {
      std::lock_guard lock(seen->mutex);
      seen->starts.emplace_back(process_id, std::move(image));
    }
    seen->changed.notify_all();
  };
  // The trace runs until the process ends; its handlers hold only the shared record.
  std::thread([on_open, on_start] { (void)run_trace_session(on_open, on_start); }).detach();

  // Held at the sentinel's first open (opened again until the trace has started).
  bool held = false;
  for (int attempt = 0; attempt < 400 && !held; ++attempt) {
    std::ifstream(folder / "sentinel.txt").get();
    held = seen->wait_until([&] { return seen->held; }, 50ms);
  }
  ASSERT_TRUE(held) << "the trace saw no open";

  platform::SpawnOptions options;
  options.program = "/usr/bin/cat";
  options.args = {(folder / "report.docx").string()};
  options.stdout_mode = platform::StdioMode::Pipe;
  auto cat = platform::spawn(options);
  ASSERT_TRUE(cat) << cat.error();
  const std::uint32_t cat_id = cat->pid();
  auto output = cat->collect_output();
  ASSERT_TRUE(output) << output.error();
  ASSERT_EQ(output->stdout_text, "quarterly figures");
  release.set_value();

  const auto opened = [&]() -> const FileOpenEvent* {
    for (const auto& event : seen->opens) {
      if (event.process_id == cat_id && event.path.ends_with("\\Documents\\report.docx")) return &event;
    }
    return nullptr;
  };
  const auto started = [&]() -> const std::string* {
    for (const auto& [id, image] : seen->starts) {
      if (id == cat_id) return &image;
    }
    return nullptr;
  };
  ASSERT_TRUE(seen->wait_until([&] { return opened() != nullptr && started() != nullptr; }))
      << "open seen: " << (opened() != nullptr) << ", start seen: " << (started() != nullptr);
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(opened()->path, "C:\\Users\\ann\\Documents\\report.docx");
  EXPECT_EQ(opened()->process_name, std::optional<std::string>("cat"));
  EXPECT_EQ(*started(), "/usr/bin/cat");
}

// The loader that the kernel opens after a program does not name it; the program and scripts do.
TEST(LinuxTrace, TellsTheProgramInterpreterFromPrograms) {
  const auto bytes_of = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::byte> head(4096);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
  };
  EXPECT_FALSE(is_elf_program_interpreter(bytes_of("/proc/self/exe"))) << "this test program";
  EXPECT_FALSE(is_elf_program_interpreter(bytes_of("/usr/bin/cat")));
  std::string interpreter;
  for (const char* candidate : {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"}) {
    if (std::filesystem::exists(candidate)) interpreter = candidate;
  }
  if (!interpreter.empty()) {
    auto head = bytes_of(interpreter);
    EXPECT_TRUE(is_elf_program_interpreter(head));
    head.resize(64);  // its program headers cut off: not known to be one
    EXPECT_FALSE(is_elf_program_interpreter(head));
  }
  const std::string script = "#!/bin/sh\necho\n";
  EXPECT_FALSE(is_elf_program_interpreter(std::as_bytes(std::span(script))));
}

}  // namespace
}  // namespace tessaryn::observer
