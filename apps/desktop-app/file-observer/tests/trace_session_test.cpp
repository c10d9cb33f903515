#include "trace_session.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "event_records.hpp"

namespace tessaryn::observer {
namespace {

using testing_records::file_create_data;
using testing_records::process_start_data;
using testing_records::utf16_bytes;

TEST(DeviceMap, Table) {
  const DriveDeviceMap drives = {{"\\Device\\HarddiskVolume1", "D:"},
                                 {"\\Device\\HarddiskVolume3", "C:"},
                                 {"\\Device\\HarddiskVolume3", "E:"}};
  EXPECT_EQ(map_device_path(drives, "\\Device\\HarddiskVolume3\\Users\\a.txt"), "C:\\Users\\a.txt");
  EXPECT_EQ(map_device_path(drives, "\\Device\\HarddiskVolume10\\x"), std::nullopt);
  EXPECT_EQ(map_device_path(drives, "\\Device\\HarddiskVolume3"), std::nullopt);
  EXPECT_EQ(map_device_path(drives, "\\Device\\HarddiskVolume3\\"), "C:\\");
  EXPECT_EQ(map_device_path(drives, "\\device\\harddiskvolume3\\a"), std::nullopt);
  EXPECT_EQ(map_device_path(drives, "\\Device\\Mup\\srv\\share\\x"), std::nullopt);
  EXPECT_EQ(map_device_path({}, "\\Device\\HarddiskVolume3\\a"), std::nullopt);
}

TEST(ProcessNames, CacheKeepsFirstInsertionOrderAndEvicts) {
  ProcessNameCache cache;
  remember_process_name(cache, 1, "\\Device\\HarddiskVolume2\\Windows\\System32\\Notepad.exe");
  EXPECT_EQ(cache.find(1), "notepad.exe");
  remember_process_name(cache, 1, "C:\\x\\reused.exe");  // a reused id takes the new name, keeps its place
  EXPECT_EQ(cache.find(1), "reused.exe");
  remember_process_name(cache, 9, "C:\\x\\   ");  // no name: nothing stored
  EXPECT_EQ(cache.find(9), std::nullopt);
  for (std::uint32_t id = 2; id <= 4097; ++id) remember_process_name(cache, id, "p.exe");
  EXPECT_EQ(cache.size(), ProcessNameCache::kLimit);
  EXPECT_EQ(cache.find(1), std::nullopt);  // the oldest id went first
  EXPECT_EQ(cache.find(2), "p.exe");
}

TEST(StringProperty, Bounds) {
  EXPECT_EQ(decode_utf16_property({}), std::nullopt);
  EXPECT_EQ(decode_utf16_property(utf16_bytes(u"", true)), std::nullopt);
  EXPECT_EQ(decode_utf16_property(utf16_bytes(u"abc", false)), "abc");  // no terminator: up to the end
  EXPECT_EQ(decode_utf16_property(utf16_bytes(std::u16string(u"ab\0cd", 5), true)), "ab");
  auto odd = utf16_bytes(u"ab", false);
  odd.push_back(std::byte{'c'});  // a half unit at the end is not read
  EXPECT_EQ(decode_utf16_property(odd), "ab");
  EXPECT_EQ(decode_utf16_property(utf16_bytes(std::u16string(u"a\xD800z"), true)), "a\xEF\xBF\xBDz");
  EXPECT_EQ(decode_utf16_property(utf16_bytes(std::u16string(32768, u'x'), true)).value().size(), 32768u);
  EXPECT_EQ(decode_utf16_property(utf16_bytes(std::u16string(32769, u'x'), true)), std::nullopt);
}

RawEventRecord record_of(const Guid& provider, std::uint16_t id, const std::vector<std::byte>& data,
                         std::uint8_t version = 0, std::uint16_t flags = kEventHeaderFlag64BitHeader) {
  RawEventRecord record;
  record.provider = provider;
  record.id = id;
  record.version = version;
  record.header_flags = flags;
  record.process_id = 321;
  record.user_data = data;
  return record;
}

TEST(EventFields, FileCreateEachVersionForBothPointerSizes) {
  for (std::uint8_t version = 0; version <= kLastKnownFileCreateVersion; ++version) {
    SCOPED_TRACE(int(version));
    const auto wide = file_create_data(u"\\Device\\HarddiskVolume3\\a.txt", 8, version);
    EXPECT_EQ(read_file_create_name(record_of(kKernelFileProvider, 12, wide, version)),
              "\\Device\\HarddiskVolume3\\a.txt");
    const auto narrow = file_create_data(u"\\Device\\X\\b.txt", 4, version);
    EXPECT_EQ(read_file_create_name(record_of(kKernelFileProvider, 12, narrow, version, kEventHeaderFlag32BitHeader)),
              "\\Device\\X\\b.txt");
  }
}

TEST(EventFields, ProcessStartEveryPublishedVersion) {
  for (std::uint8_t version = 0; version <= kLastKnownProcessStartVersion; ++version) {
    SCOPED_TRACE(int(version));
    for (const std::u16string image : {u"\\Device\\HarddiskVolume2\\Windows\\Notepad.exe", u"C:\\a\\ChatGPT.exe"}) {
      const auto data = process_start_data(4711, image, version);
      const auto fields = read_process_start_fields(record_of(kKernelProcessProvider, 1, data, version));
      ASSERT_TRUE(fields.has_value());
      EXPECT_EQ(fields->process_id, 4711u);
      EXPECT_EQ(fields->image_name, utf16_to_utf8_lossy(image));
    }
  }
}

// What the system's decoder would answer for a record of a version we do not know.
class FakeSystemProperties final : public EventPropertySource {
 public:
  std::optional<std::string> string_property(std::u16string_view name) override {
    if (name == u"FileName") return "\\Device\\HarddiskVolume3\\Users\\new.txt";
    if (name == u"ImageName") return "C:\\a\\Newer.exe";
    return std::nullopt;
  }
  std::optional<std::uint32_t> u32_property(std::u16string_view name) override {
    return name == u"ProcessID" ? std::optional<std::uint32_t>(808) : std::nullopt;
  }
};

TEST(EventFields, NewerVersionsGoToTheSystemsDecoderOrAreDroppedAndLoggedOnce) {
  // A layout we do not know is never read as the last one we do.
  const auto start = process_start_data(4711, u"C:\\a\\ChatGPT.exe", 3);
  const auto create = file_create_data(u"\\Device\\HarddiskVolume3\\Users\\a.txt", 8, 1);
  EXPECT_EQ(read_process_start_fields(record_of(kKernelProcessProvider, 1, start, 4)), std::nullopt);
  EXPECT_EQ(read_file_create_name(record_of(kKernelFileProvider, 12, create, 2)), std::nullopt);

  FakeSystemProperties system;
  auto newer_start = record_of(kKernelProcessProvider, 1, start, 4);
  newer_start.system_properties = &system;
  auto newer_create = record_of(kKernelFileProvider, 12, create, 2);
  newer_create.system_properties = &system;
  const auto fields = read_process_start_fields(newer_start);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->process_id, 808u);
  EXPECT_EQ(fields->image_name, "C:\\a\\Newer.exe");
  EXPECT_EQ(read_file_create_name(newer_create), "\\Device\\HarddiskVolume3\\Users\\new.txt");

  std::vector<std::string> logged;
  std::vector<std::string> starts;
  auto context = std::make_unique<EtwContext>();
  context->on_start = [&](std::uint32_t, std::string image) { starts.push_back(image); };
  context->log = [&](std::string_view line) { logged.emplace_back(line); };
  install_etw_context(std::move(context));
  for (int i = 0; i < 3; ++i) {
    dispatch_etw_event(record_of(kKernelProcessProvider, 1, start, 4));
    dispatch_etw_event(record_of(kKernelFileProvider, 12, create, 2));
  }
  dispatch_etw_event(record_of(kKernelProcessProvider, 1, start, 5));
  dispatch_etw_event(newer_start);
  dispatch_etw_event(record_of(kKernelProcessProvider, 1, start, 3));
  install_etw_context(nullptr);
  EXPECT_EQ(starts, (std::vector<std::string>{"C:\\a\\Newer.exe", "C:\\a\\ChatGPT.exe"}));
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "Kernel-Process start events of version 4 could not be decoded on this system and are dropped.",
                        "Kernel-File create events of version 2 could not be decoded on this system and are dropped.",
                        "Kernel-Process start events of version 5 could not be decoded on this system and are dropped.",
                    }));
}

TEST(EventFields, HostileRecordsNeverReadOutside) {
  // Every truncation of a valid record, read from a buffer of exactly that size (so that the
  // sanitizers see any read past it), decodes to nothing or to a prefix of the text.
  const auto create = file_create_data(u"\\Device\\V\\doc.txt", 8);
  for (std::uint8_t version = 0; version <= kLastKnownFileCreateVersion; ++version) {
    const auto data = file_create_data(u"\\Device\\V\\doc.txt", 8, version);
    for (std::size_t size = 0; size <= data.size(); ++size) {
      std::vector<std::byte> cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
      auto name = read_file_create_name(record_of(kKernelFileProvider, 12, cut, version));
      if (name) {
        EXPECT_TRUE(std::string("\\Device\\V\\doc.txt").starts_with(*name)) << size;
      }
    }
  }
  for (std::uint8_t version = 0; version <= 3; ++version) {
    const auto start = process_start_data(9, u"C:\\p.exe", version);
    for (std::size_t size = 0; size < start.size(); ++size) {
      std::vector<std::byte> cut(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(size));
      auto fields = read_process_start_fields(record_of(kKernelProcessProvider, 1, cut, version));
      if (fields) {
        EXPECT_TRUE(std::string("C:\\p.exe").starts_with(fields->image_name));
      }
    }
  }
  // A label claiming 255 sub-authorities in a short record.
  auto sid = process_start_data(9, u"C:\\p.exe", 3);
  sid[4 + 8 + 8 + 4 + 8 + 4 + 4 + 4 + 4 + 1] = std::byte{255};
  EXPECT_EQ(read_process_start_fields(record_of(kKernelProcessProvider, 1, sid, 3)), std::nullopt);
  // Fields starting at odd offsets inside a larger buffer.
  std::vector<std::byte> shifted(1, std::byte{0});
  shifted.insert(shifted.end(), create.begin(), create.end());
  RawEventRecord odd = record_of(kKernelFileProvider, 12, shifted, 1);
  odd.user_data = std::span<const std::byte>(shifted).subspan(1);
  EXPECT_EQ(read_file_create_name(odd), "\\Device\\V\\doc.txt");
}

struct Seen {
  std::vector<FileOpenEvent> opens;
  std::vector<std::pair<std::uint32_t, std::string>> starts;
};

std::unique_ptr<EtwContext> context_for(Seen& seen, ProcessNamer namer = {}) {
  auto context = std::make_unique<EtwContext>();
  context->on_open = [&seen](FileOpenEvent event) { seen.opens.push_back(std::move(event)); };
  context->on_start = [&seen](std::uint32_t id, std::string image) { seen.starts.emplace_back(id, std::move(image)); };
  context->drives = {{"\\Device\\HarddiskVolume3", "C:"}};
  context->namer = std::move(namer);
  return context;
}

TEST(EventRouting, ByProviderAndId) {
  Seen seen;
  install_etw_context(context_for(seen, [](std::uint32_t) { return std::optional<std::string>("winword.exe"); }));
  const auto create = file_create_data(u"\\Device\\HarddiskVolume3\\Users\\a.txt", 8, 0);
  const auto start = process_start_data(55, u"\\Device\\HarddiskVolume3\\x\\Claude.exe", 2);
  dispatch_etw_event(record_of(kKernelFileProvider, 12, create));
  dispatch_etw_event(record_of(kKernelFileProvider, 14, create));  // close
  dispatch_etw_event(record_of(kKernelFileProvider, 10, create));
  dispatch_etw_event(record_of(kKernelProcessProvider, 1, start, 2));
  dispatch_etw_event(record_of(kKernelProcessProvider, 2, start, 2));  // process stop
  dispatch_etw_event(record_of(Guid{}, 12, create));
  ASSERT_EQ(seen.opens.size(), 1u);
  EXPECT_EQ(seen.opens[0].path, "C:\\Users\\a.txt");
  EXPECT_EQ(seen.opens[0].process_name, "winword.exe");
  EXPECT_EQ(seen.opens[0].process_id, 321u);
  ASSERT_EQ(seen.starts.size(), 1u);
  EXPECT_EQ(seen.starts[0], (std::pair<std::uint32_t, std::string>(55, "\\Device\\HarddiskVolume3\\x\\Claude.exe")));
  install_etw_context(nullptr);
  dispatch_etw_event(record_of(kKernelFileProvider, 12, create));  // no context: ignored
  EXPECT_EQ(seen.opens.size(), 1u);
}

TEST(EventRouting, NamesComeFromTheProcessOrTheCache) {
  Seen seen;
  std::optional<std::string> running;
  install_etw_context(context_for(seen, [&](std::uint32_t) { return running; }));
  const auto create = file_create_data(u"\\Device\\HarddiskVolume3\\d.txt", 8, 0);
  dispatch_etw_event(record_of(kKernelFileProvider, 12, create));  // exited, never seen: no name
  dispatch_etw_event(record_of(kKernelProcessProvider, 1, process_start_data(321, u"C:\\a\\Cursor.exe", 0), 0));
  dispatch_etw_event(record_of(kKernelFileProvider, 12, create));  // exited: the start's name
  running = "code.exe";
  dispatch_etw_event(record_of(kKernelFileProvider, 12, create));
  running.reset();
  dispatch_etw_event(record_of(kKernelFileProvider, 12, create));  // the last name seen was cached
  ASSERT_EQ(seen.opens.size(), 4u);
  EXPECT_EQ(seen.opens[0].process_name, std::nullopt);
  EXPECT_EQ(seen.opens[1].process_name, "cursor.exe");
  EXPECT_EQ(seen.opens[2].process_name, "code.exe");
  EXPECT_EQ(seen.opens[3].process_name, "code.exe");
  install_etw_context(nullptr);
}

TEST(EventRouting, AHandlerThatThrowsOrNestsDoesNotEscape) {
  Seen seen;
  auto context = context_for(seen);
  const auto create = file_create_data(u"\\Device\\HarddiskVolume3\\n.txt", 8, 0);
  int calls = 0;
  context->on_open = [&](FileOpenEvent) {
    ++calls;
    dispatch_etw_event(record_of(kKernelFileProvider, 12, create));  // nested use: refused
    throw std::runtime_error("handler failed");
  };
  install_etw_context(std::move(context));
  EXPECT_NO_THROW(dispatch_etw_event(record_of(kKernelFileProvider, 12, create)));
  EXPECT_EQ(calls, 1);
  install_etw_context(nullptr);
}

TEST(SessionBlock, FiveValuesAndTheName) {
  SessionProperties block = make_session_properties();
  auto u32_at = [&](std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, block.data() + offset, 4);
    return value;
  };
  EXPECT_EQ(u32_at(0), 632u);
  EXPECT_EQ(u32_at(40), 1u);
  EXPECT_EQ(u32_at(44), 0x20000u);
  EXPECT_EQ(u32_at(64), 0x100u);
  EXPECT_EQ(u32_at(116), 120u);
  std::u16string name(reinterpret_cast<const char16_t*>(block.data() + 120));
  EXPECT_EQ(name, u"TessarynFileObserver");
  for (std::size_t i = 4; i < 120; ++i) {
    if (i < 40 || (i >= 48 && i < 64) || (i >= 68 && i < 116)) {
      EXPECT_EQ(block[i], 0) << i;
    }
  }
}

// The system's trace as a script: statuses per call, and events replayed on the session thread.
class FakeTraceApi final : public TraceApi {
 public:
  std::vector<std::uint32_t> start_results{0};
  std::uint32_t file_enable = 0, process_enable = 0, process_result = 0;
  bool open_result = true;
  std::function<void()> during_process;
  std::vector<std::string> calls;
  std::vector<std::string> logged;
  SessionProperties block_at_second_start{};

  std::uint32_t start(SessionProperties& block) override {
    calls.push_back("start");
    if (starts_ == 1) block_at_second_start = block;
    const auto result = start_results[std::min(starts_, start_results.size() - 1)];
    ++starts_;
    return result;
  }
  std::uint32_t stop(SessionProperties& block) override {
    calls.push_back("stop");
    std::memset(block.data() + 48, 0xEE, 16);  // what a stop writes back
    block[0] = 0x11;
    return 0;
  }
  std::uint32_t enable(const Guid& provider, std::uint64_t keyword) override {
    const bool file = provider == kKernelFileProvider;
    calls.push_back(std::string(file ? "enable-file " : "enable-process ") + std::to_string(keyword));
    return file ? file_enable : process_enable;
  }
  void install(FileOpenHandler on_open, ProcessStartHandler on_start) override {
    calls.push_back("install");
    auto context = std::make_unique<EtwContext>();
    context->on_open = std::move(on_open);
    context->on_start = std::move(on_start);
    context->drives = {{"\\Device\\V", "C:"}};
    install_etw_context(std::move(context));
  }
  bool open() override {
    calls.push_back("open");
    return open_result;
  }
  std::uint32_t process() override {
    calls.push_back("process");
    if (during_process) during_process();
    return process_result;
  }
  void close() override { calls.push_back("close"); }
  void log(std::string_view message) override { logged.emplace_back(message); }

 private:
  std::size_t starts_ = 0;
};

using Calls = std::vector<std::string>;

TEST(Session, RunsAndStopsByName) {
  FakeTraceApi api;
  int opens = 0;
  const auto create = file_create_data(u"\\Device\\V\\Users\\a.txt", 8);
  api.during_process = [&] { dispatch_etw_event(record_of(kKernelFileProvider, 12, create, 1)); };
  EXPECT_TRUE(run_etw_session(api, [&](FileOpenEvent) { ++opens; }, {}).has_value());
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(api.calls, (Calls{"start", "enable-file 160", "enable-process 16", "install", "open", "process", "close",
                              "stop"}));
  // The session's handlers end with it: an event after the end reaches nothing.
  dispatch_etw_event(record_of(kKernelFileProvider, 12, create, 1));
  EXPECT_EQ(opens, 1);
}

TEST(Session, TakesOverALeftoverSession) {
  FakeTraceApi api;
  api.start_results = {183, 0};
  EXPECT_TRUE(run_etw_session(api, {}, {}).has_value());
  EXPECT_EQ(api.calls[0], "start");
  EXPECT_EQ(api.calls[1], "stop");
  EXPECT_EQ(api.calls[2], "start");
  // The five values and the name are written again; what the stop wrote elsewhere stays.
  EXPECT_EQ(api.block_at_second_start[0], 0x78);  // 632 = 0x278
  EXPECT_EQ(api.block_at_second_start[48], 0xEE);
  EXPECT_EQ(api.block_at_second_start[120], 'T');
}

TEST(Session, FailureSentences) {
  {
    FakeTraceApi api;
    api.start_results = {5};
    EXPECT_EQ(run_etw_session(api, {}, {}).error(),
              "The file observer trace session could not start (status 5). Administrator or LocalSystem rights are "
              "required.");
    EXPECT_EQ(api.calls, Calls{"start"});
  }
  {
    FakeTraceApi api;
    api.start_results = {183, 183};
    EXPECT_EQ(run_etw_session(api, {}, {}).error(),
              "The file observer trace session could not start (status 183). Administrator or LocalSystem rights are "
              "required.");
  }
  {
    FakeTraceApi api;
    api.file_enable = 87;
    EXPECT_EQ(run_etw_session(api, {}, {}).error(), "Kernel file events could not be enabled (status 87).");
    EXPECT_EQ(api.calls, (Calls{"start", "enable-file 160", "stop"}));
  }
  {
    FakeTraceApi api;
    api.open_result = false;
    EXPECT_EQ(run_etw_session(api, {}, {}).error(), "The file observer trace could not be opened.");
    EXPECT_EQ(api.calls.back(), "stop");
  }
  {
    FakeTraceApi api;
    api.process_result = 0xC0000022;
    EXPECT_EQ(run_etw_session(api, {}, {}).error(), "The file observer stopped (status 3221225506).");
  }
  {
    FakeTraceApi api;
    api.process_enable = 5;
    EXPECT_TRUE(run_etw_session(api, {}, {}).has_value());
    EXPECT_EQ(api.logged, std::vector<std::string>{"Process naming events could not be enabled (status 5). "
                                                   "Short-lived applications may be reported without a name."});
  }
}

TEST(Session, OnePerProcess) {
  FakeTraceApi first;
  std::promise<void> inside, release;
  auto released = release.get_future().share();
  first.during_process = [&] {
    inside.set_value();
    released.wait();
  };
  std::thread runner([&] { EXPECT_TRUE(run_etw_session(first, {}, {}).has_value()); });
  inside.get_future().wait();
  FakeTraceApi second;
  EXPECT_EQ(run_etw_session(second, {}, {}).error(), "The file observer is already running.");
  EXPECT_TRUE(second.calls.empty());
  release.set_value();
  runner.join();
  FakeTraceApi third;  // the guard is free again after every return
  EXPECT_TRUE(run_etw_session(third, {}, {}).has_value());
}

}  // namespace
}  // namespace tessaryn::observer
