#include "trace_session_win.hpp"

#include <evntrace.h>
#include <tdh.h>

#include <cstddef>
#include <climits>
#include <cstring>
#include <vector>

#include "base/text.hpp"
#include "service_log.hpp"

namespace tessaryn::observer {

// The block is built as bytes; these are the places the system reads it from.
static_assert(sizeof(EVENT_TRACE_PROPERTIES) == 120);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, Wnode.BufferSize) == 0);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, Wnode.ClientContext) == 40);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, Wnode.Flags) == 44);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, LogFileMode) == 64);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, LoggerNameOffset) == 116);
static_assert(sizeof(GUID) == sizeof(Guid));

namespace {

std::string lossy(const wchar_t* text, std::size_t length) {
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

GUID to_guid(const Guid& bytes) {
  GUID guid;
  std::memcpy(&guid, bytes.data(), sizeof guid);
  return guid;
}

const wchar_t* session_name() { return reinterpret_cast<const wchar_t*>(kSessionName); }

// The controller's block must be aligned as the structure it starts with.
class AlignedBlock {
 public:
  explicit AlignedBlock(SessionProperties& block) : block_(block) { std::memcpy(bytes_, block.data(), sizeof bytes_); }
  AlignedBlock(const AlignedBlock&) = delete;
  AlignedBlock& operator=(const AlignedBlock&) = delete;
  ~AlignedBlock() { std::memcpy(block_.data(), bytes_, sizeof bytes_); }
  EVENT_TRACE_PROPERTIES* get() { return reinterpret_cast<EVENT_TRACE_PROPERTIES*>(bytes_); }

 private:
  SessionProperties& block_;
  alignas(8) unsigned char bytes_[kSessionPropertiesSize];
};

class EtwTraceApi final : public TraceApi {
 public:
  std::uint32_t start(SessionProperties& block) override {
    AlignedBlock aligned(block);
    return StartTraceW(&session_, session_name(), aligned.get());
  }

  std::uint32_t stop(SessionProperties& block) override {
    AlignedBlock aligned(block);
    return ControlTraceW(0, session_name(), aligned.get(), EVENT_TRACE_CONTROL_STOP);
  }

  std::uint32_t enable(const Guid& provider, std::uint64_t any_keyword) override {
    ENABLE_TRACE_PARAMETERS parameters{};
    parameters.Version = ENABLE_TRACE_PARAMETERS_VERSION_2;
    const GUID guid = to_guid(provider);
    return EnableTraceEx2(session_, &guid, EVENT_CONTROL_CODE_ENABLE_PROVIDER, TRACE_LEVEL_INFORMATION,
                          any_keyword, 0, 0, &parameters);
  }

  void install(FileOpenHandler on_open, ProcessStartHandler on_start) override {
    auto context = std::make_unique<EtwContext>();
    context->on_open = std::move(on_open);
    context->on_start = std::move(on_start);
    context->drives = build_drive_device_map();
    context->namer = query_process_exe_name;
    context->log = [](std::string_view message) { append_observer_log(message); };
    install_etw_context(std::move(context));
  }

  bool open() override {
    EVENT_TRACE_LOGFILEW logfile{};
    logfile.LoggerName = const_cast<wchar_t*>(session_name());
    logfile.ProcessTraceMode = PROCESS_TRACE_MODE_EVENT_RECORD | PROCESS_TRACE_MODE_REAL_TIME;
    logfile.EventRecordCallback = on_etw_event_record;
    trace_ = OpenTraceW(&logfile);
    return trace_ != INVALID_PROCESSTRACE_HANDLE;
  }

  std::uint32_t process() override { return ProcessTrace(&trace_, 1, nullptr, nullptr); }

  void close() override { CloseTrace(trace_); }

  void log(std::string_view message) override { append_observer_log(message); }

 private:
  TRACEHANDLE session_ = 0;
  TRACEHANDLE trace_ = INVALID_PROCESSTRACE_HANDLE;
};

// TDH, opened on first use: the system's decoder of events by the provider's installed manifest,
// for template versions newer than the layouts we know. None where the system lacks it.
struct TdhFunctions {
  using GetPropertySize = ULONG(WINAPI*)(PEVENT_RECORD, ULONG, PTRACE_EVENT_INFO, ULONG, PPROPERTY_DATA_DESCRIPTOR,
                                         PULONG);
  using GetProperty = ULONG(WINAPI*)(PEVENT_RECORD, ULONG, PTRACE_EVENT_INFO, ULONG, PPROPERTY_DATA_DESCRIPTOR, ULONG,
                                     PBYTE);
  GetPropertySize get_property_size = nullptr;
  GetProperty get_property = nullptr;
};

const TdhFunctions& tdh() {
  static const TdhFunctions functions = [] {
    TdhFunctions f;
    HMODULE module = LoadLibraryExW(L"tdh.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return f;
    f.get_property_size =
        reinterpret_cast<TdhFunctions::GetPropertySize>(reinterpret_cast<void*>(GetProcAddress(module, "TdhGetPropertySize")));
    f.get_property =
        reinterpret_cast<TdhFunctions::GetProperty>(reinterpret_cast<void*>(GetProcAddress(module, "TdhGetProperty")));
    if (f.get_property_size == nullptr || f.get_property == nullptr) f = {};
    return f;
  }();
  return functions;
}

class TdhProperties final : public EventPropertySource {
 public:
  explicit TdhProperties(PEVENT_RECORD record) : record_(record) {}

  std::optional<std::string> string_property(std::u16string_view name) override {
    std::u16string text(name);
    PROPERTY_DATA_DESCRIPTOR descriptor = describe(text);
    ULONG size = 0;
    if (tdh().get_property_size(record_, 0, nullptr, 1, &descriptor, &size) != ERROR_SUCCESS || size == 0 ||
        size > kMaxStringPropertyBytes) {
      return std::nullopt;
    }
    std::vector<std::byte> bytes(size);
    if (tdh().get_property(record_, 0, nullptr, 1, &descriptor, size, reinterpret_cast<PBYTE>(bytes.data())) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    return decode_utf16_property(bytes);
  }

  std::optional<std::uint32_t> u32_property(std::u16string_view name) override {
    std::u16string text(name);
    PROPERTY_DATA_DESCRIPTOR descriptor = describe(text);
    std::uint32_t value = 0;
    if (tdh().get_property(record_, 0, nullptr, 1, &descriptor, sizeof value, reinterpret_cast<PBYTE>(&value)) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    return value;
  }

 private:
  static PROPERTY_DATA_DESCRIPTOR describe(std::u16string& name) {
    PROPERTY_DATA_DESCRIPTOR descriptor{};
    descriptor.PropertyName = reinterpret_cast<ULONGLONG>(name.c_str());
    descriptor.ArrayIndex = ULONG_MAX;
    return descriptor;
  }

  PEVENT_RECORD record_;
};

}  // namespace

void WINAPI on_etw_event_record(PEVENT_RECORD record) {
  if (record == nullptr) return;
  RawEventRecord raw;
  std::memcpy(raw.provider.data(), &record->EventHeader.ProviderId, raw.provider.size());
  raw.id = record->EventHeader.EventDescriptor.Id;
  raw.version = record->EventHeader.EventDescriptor.Version;
  raw.header_flags = record->EventHeader.Flags;
  raw.process_id = record->EventHeader.ProcessId;
  if (record->UserData != nullptr) {
    raw.user_data = std::span<const std::byte>(static_cast<const std::byte*>(record->UserData), record->UserDataLength);
  }
  std::optional<TdhProperties> system;
  if (tdh().get_property != nullptr) {
    system.emplace(record);
    raw.system_properties = &*system;
  }
  dispatch_etw_event(raw);
}

DriveDeviceMap build_drive_device_map() {
  DriveDeviceMap drives;
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
    const wchar_t drive[3] = {letter, L':', 0};
    wchar_t target[260] = {};
    if (QueryDosDeviceW(drive, target, 260) == 0) continue;
    drives.emplace_back(lossy(target, wcsnlen(target, 260)), lossy(drive, 2));
  }
  return drives;
}

std::optional<std::string> query_process_exe_name(std::uint32_t process_id) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (process == nullptr) return std::nullopt;
  wchar_t image[260];
  DWORD size = 260;
  const BOOL ok = QueryFullProcessImageNameW(process, 0, image, &size);
  CloseHandle(process);
  if (!ok) return std::nullopt;
  const std::string path = lossy(image, size);
  const auto cut = path.rfind('\\');
  return ascii_lower(cut == std::string::npos ? path : path.substr(cut + 1));
}

Status run_trace_session(FileOpenHandler on_open, ProcessStartHandler on_start) {
  EtwTraceApi api;
  return run_etw_session(api, std::move(on_open), std::move(on_start));
}

}  // namespace tessaryn::observer
