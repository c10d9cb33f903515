// Decoding through the consumer's own callback, on event records built here from the providers'
// layouts (Wine delivers no kernel events), and the session run to its first failure.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "base/text.hpp"
#include "event_records.hpp"
#include "trace_session_win.hpp"

namespace tessaryn::observer {
namespace {

using testing_records::file_create_data;
using testing_records::process_start_data;

// The record borrows data's buffer instead of copying it, so data must outlive every use of the
// record; an empty vector gives a null UserData of length zero. The record carries this test's own
// process id, so the callback names the opener as this executable.
EVENT_RECORD event_record_of(const Guid& provider, USHORT id, std::vector<std::byte>& data, UCHAR version = 0) {
  EVENT_RECORD record{};
  std::memcpy(&record.EventHeader.ProviderId, provider.data(), sizeof(GUID));
  record.EventHeader.EventDescriptor.Id = id;
  record.EventHeader.EventDescriptor.Version = version;
  record.EventHeader.Flags = EVENT_HEADER_FLAG_64_BIT_HEADER;
  record.EventHeader.ProcessId = GetCurrentProcessId();
  record.UserData = data.empty() ? nullptr : data.data();
  record.UserDataLength = static_cast<USHORT>(data.size());
  return record;
}

// Gives the file name after the last backslash, lowercased, which is the form the namer is
// compared against; with no backslash, rfind gives npos and npos + 1 wraps to 0, so the whole path
// is kept.
std::string own_exe_name() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::string text = utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(path), n));
  return ascii_lower(text.substr(text.rfind('\\') + 1));
}

// Drives the callback directly, with no session: a file-create record (event 12, version 1), a
// process-start record (event 1, version 3), a null record and every truncation of the file
// record, all delivered on this thread.
TEST(EtwCallback, BuiltRecordsReachTheHandlers) {
  std::vector<FileOpenEvent> opens;
  std::vector<std::pair<std::uint32_t, std::string>> starts;
  auto context = std::make_unique<EtwContext>();
  context->on_open = [&](FileOpenEvent event) { opens.push_back(std::move(event)); };
  context->on_start = [&](std::uint32_t id, std::string image) { starts.emplace_back(id, std::move(image)); };
  // Device prefix to drive letter: \Device\HarddiskVolume3\Users\ann\Plan.docx comes out as
  // C:\Users\ann\Plan.docx.
  context->drives = {{"\\Device\\HarddiskVolume3", "C:"}};
  context->namer = query_process_exe_name;
  install_etw_context(std::move(context));

  auto create = file_create_data(u"\\Device\\HarddiskVolume3\\Users\\ann\\Plan.docx", 8);
  auto start = process_start_data(4321, u"\\Device\\HarddiskVolume3\\Apps\\Claude.exe", 3);
  EVENT_RECORD file_record = event_record_of(kKernelFileProvider, 12, create, 1);
  EVENT_RECORD start_record = event_record_of(kKernelProcessProvider, 1, start, 3);
  on_etw_event_record(&file_record);
  on_etw_event_record(&start_record);
  // A null record must return without reaching any handler.
  on_etw_event_record(nullptr);
  // Sizes run from 0 to one byte short of the full record. Each cut record must either be dropped
  // or give a path that is a prefix of the full one, as checked below; a second start would fail
  // the count of one.
  for (std::size_t size = 0; size < create.size(); ++size) {  // every truncation: within the record
    std::vector<std::byte> cut(create.begin(), create.begin() + static_cast<std::ptrdiff_t>(size));
    EVENT_RECORD truncated = event_record_of(kKernelFileProvider, 12, cut, 1);
    on_etw_event_record(&truncated);
  }
  // The handlers capture opens and starts by reference, so they are detached before those vectors
  // are read and before they go out of scope.
  install_etw_context(nullptr);

  ASSERT_FALSE(opens.empty());
  EXPECT_EQ(opens[0].path, "C:\\Users\\ann\\Plan.docx");
  EXPECT_EQ(opens[0].process_name, own_exe_name());
  EXPECT_EQ(opens[0].process_id, GetCurrentProcessId());
  for (const auto& open : opens) EXPECT_TRUE(std::string("C:\\Users\\ann\\Plan.docx").starts_with(open.path));
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].first, 4321u);
  EXPECT_EQ(starts[0].second, "\\Device\\HarddiskVolume3\\Apps\\Claude.exe");
}

// Needs a C: drive with a non-empty device name. It also checks that an id that names no running
// process gives nullopt.
TEST(EtwLookups, DrivesAndProcessNames) {
  const DriveDeviceMap drives = build_drive_device_map();
  bool has_c = false;
  for (const auto& [device, drive] : drives) {
    if (drive == "C:") has_c = !device.empty();
  }
  EXPECT_TRUE(has_c);
  EXPECT_EQ(query_process_exe_name(GetCurrentProcessId()), own_exe_name());
  EXPECT_EQ(query_process_exe_name(0xFFFFFFF0u), std::nullopt);
}

// Both handlers are empty, and the session is expected to fail before any event arrives. Either of
// the two messages counts as a known failure.
TEST(EtwSession, RunsToItsFirstFailureHere) {
  // Wine starts and enables the session but cannot open it for reading; an unprivileged Windows
  // account cannot start it.
  const Status result = run_trace_session({}, {});
  ASSERT_FALSE(result.has_value());
  const bool known = result.error() == "The file observer trace could not be opened." ||
                     result.error().starts_with("The file observer trace session could not start (status ");
  EXPECT_TRUE(known) << result.error();
}

}  // namespace
}  // namespace tessaryn::observer
