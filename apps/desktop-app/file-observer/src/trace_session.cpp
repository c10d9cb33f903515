#include "trace_session.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/file_observer_messages.hpp"
#include "base/text.hpp"
#include "service_log.hpp"

namespace tessaryn::observer {

const Guid kKernelFileProvider = {0x27, 0x89, 0xD0, 0xED, 0xC4, 0x9C, 0x65, 0x4E,
                                  0xB9, 0x70, 0xC2, 0x56, 0x0F, 0xB5, 0xC2, 0x89};
const Guid kKernelProcessProvider = {0xD6, 0x2C, 0xFB, 0x22, 0x7B, 0x0E, 0x2B, 0x42,
                                     0xA0, 0xC7, 0x2F, 0xAD, 0x1F, 0xD0, 0xE7, 0x16};

std::optional<std::string> map_device_path(const DriveDeviceMap& drives, std::string_view file_name) {
  for (const auto& [device, drive] : drives) {
    if (file_name.size() > device.size() && file_name.starts_with(device) && file_name[device.size()] == '\\') {
      return drive + std::string(file_name.substr(device.size()));
    }
  }
  return std::nullopt;
}

void ProcessNameCache::put(std::uint32_t process_id, std::string name) {
  auto [it, inserted] = names_.insert_or_assign(process_id, std::move(name));
  (void)it;
  if (inserted) order_.push_back(process_id);
  while (names_.size() > kLimit) {
    names_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<std::string> ProcessNameCache::find(std::uint32_t process_id) const {
  auto it = names_.find(process_id);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

void remember_process_name(ProcessNameCache& cache, std::uint32_t process_id, std::string_view image_path) {
  if (auto name = extract_exe_name(image_path)) cache.put(process_id, std::move(*name));
}

// ---- the thread's context ----

namespace {

thread_local std::unique_ptr<EtwContext> t_context;
thread_local bool t_context_in_use = false;

class ContextUse {
 public:
  ContextUse() { t_context_in_use = true; }
  ContextUse(const ContextUse&) = delete;
  ContextUse& operator=(const ContextUse&) = delete;
  ~ContextUse() { t_context_in_use = false; }
};

}  // namespace

void install_etw_context(std::unique_ptr<EtwContext> context) {
  // Replacing the context from inside one of its own handlers would destroy it under them.
  if (t_context_in_use) return;
  t_context = std::move(context);
}

void dispatch_etw_event(const RawEventRecord& record) {
  if (!t_context || t_context_in_use) return;
  ContextUse use;
  try {
    if (record.provider == kKernelFileProvider && record.id == 12) {
      handle_file_create_event(record, *t_context);
    } else if (record.provider == kKernelProcessProvider && record.id == 1) {
      handle_process_start_event(record, *t_context);
    }
  } catch (...) {
    // One event is lost; nothing may unwind into the system's consumer.
  }
}

void dispatch_file_name_event(std::uint32_t process_id, std::string_view file_name) {
  if (!t_context || t_context_in_use) return;
  ContextUse use;
  try {
    handle_file_name(*t_context, process_id, file_name);
  } catch (...) {
  }
}

void dispatch_process_start_event(std::uint32_t process_id, std::string_view image_name) {
  if (!t_context || t_context_in_use) return;
  ContextUse use;
  try {
    remember_process_name(t_context->names, process_id, image_name);
    if (t_context->on_start) t_context->on_start(process_id, std::string(image_name));
  } catch (...) {
  }
}

// ---- decoding ----

namespace {

// Reads fields in order from the event's data, never past its end.
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::byte> data) : data_(data) {}

  bool skip(std::size_t bytes) {
    if (data_.size() - offset_ < bytes) return false;
    offset_ += bytes;
    return true;
  }
  std::optional<std::uint32_t> u32() {
    if (data_.size() - offset_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    std::memcpy(&value, data_.data() + offset_, 4);  // little-endian on every target we build
    offset_ += 4;
    return value;
  }
  // A NUL-terminated UTF-16 text: its bytes including the terminator (the rest when there is none).
  std::span<const std::byte> utf16_text() {
    const std::size_t start = offset_;
    while (data_.size() - offset_ >= 2) {
      const bool nul = data_[offset_] == std::byte{0} && data_[offset_ + 1] == std::byte{0};
      offset_ += 2;
      if (nul) return data_.subspan(start, offset_ - start);
    }
    offset_ = data_.size();
    return data_.subspan(start);
  }
  // A SID: revision, count of sub-authorities, six bytes of authority, four bytes per sub-authority.
  bool skip_sid() {
    if (data_.size() - offset_ < 8) return false;
    const auto count = static_cast<std::size_t>(data_[offset_ + 1]);
    return skip(8 + 4 * count);
  }

 private:
  std::span<const std::byte> data_;
  std::size_t offset_ = 0;
};

std::size_t pointer_size(const RawEventRecord& record) {
  if (record.header_flags & kEventHeaderFlag32BitHeader) return 4;
  if (record.header_flags & kEventHeaderFlag64BitHeader) return 8;
  return sizeof(void*);
}

}  // namespace

std::optional<std::string> decode_utf16_property(std::span<const std::byte> bytes) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<char16_t>(static_cast<unsigned>(bytes[i]) | (static_cast<unsigned>(bytes[i + 1]) << 8));
    if (unit == 0) break;
    if ((units.size() + 1) * 2 > kMaxStringPropertyBytes) return std::nullopt;
    units.push_back(unit);
  }
  if (units.empty()) return std::nullopt;
  return utf16_to_utf8_lossy(units);
}

// Kernel-File create (event 12), from the provider's manifest:
//   version 0: Irp, ThreadId, FileObject (pointers), CreateOptions, CreateAttributes, ShareAccess,
//              FileName
//   version 1: Irp, FileObject (pointers), IssuingThreadId, CreateOptions, CreateAttributes,
//              ShareAccess (32-bit), FileName
std::optional<std::string> read_file_create_name(const RawEventRecord& record) {
  if (record.version > kLastKnownFileCreateVersion) {
    if (record.system_properties == nullptr) return std::nullopt;
    return record.system_properties->string_property(u"FileName");
  }
  FieldReader reader(record.user_data);
  const std::size_t fixed = record.version == 0 ? 3 * pointer_size(record) + 12 : 2 * pointer_size(record) + 16;
  if (!reader.skip(fixed)) return std::nullopt;
  return decode_utf16_property(reader.utf16_text());
}

// Kernel-Process start (event 1), from the provider's manifest, the fields before ImageName:
//   version 0: ProcessID, CreateTime, ParentProcessID, SessionID
//   versions 1 and 2: ProcessID, CreateTime, ParentProcessID, SessionID, Flags
//   version 3: ProcessID, ProcessSequenceNumber, CreateTime, ParentProcessID,
//              ParentProcessSequenceNumber, SessionID, Flags, ProcessTokenElevationType,
//              ProcessTokenIsElevated, MandatoryLabel (a SID)
std::optional<ProcessStartFields> read_process_start_fields(const RawEventRecord& record) {
  const unsigned version = record.version;
  if (version > kLastKnownProcessStartVersion) {
    if (record.system_properties == nullptr) return std::nullopt;
    const auto process_id = record.system_properties->u32_property(u"ProcessID");
    if (!process_id) return std::nullopt;
    auto image = record.system_properties->string_property(u"ImageName");
    if (!image) return std::nullopt;
    return ProcessStartFields{*process_id, std::move(*image)};
  }
  FieldReader reader(record.user_data);
  const auto process_id = reader.u32();
  if (!process_id) return std::nullopt;
  const bool sequenced = version >= 3;
  bool ok = true;
  if (sequenced) ok = ok && reader.skip(8);          // ProcessSequenceNumber
  ok = ok && reader.skip(8 + 4);                     // CreateTime, ParentProcessID
  if (sequenced) ok = ok && reader.skip(8);          // ParentProcessSequenceNumber
  ok = ok && reader.skip(4);                         // SessionID
  if (version >= 1) ok = ok && reader.skip(4);       // Flags
  if (sequenced) ok = ok && reader.skip(8) && reader.skip_sid();
  if (!ok) return std::nullopt;
  auto image = decode_utf16_property(reader.utf16_text());
  if (!image) return std::nullopt;
  return ProcessStartFields{*process_id, std::move(*image)};
}

namespace {

// An event of a version we cannot read (no system decoder, or it failed) is dropped; the log says
// so once per kind and version in a session.
void note_unreadable_layout(const RawEventRecord& record, EtwContext& context, std::uint8_t last_known,
                            std::string_view kind) {
  if (record.version <= last_known) return;
  const std::uint32_t key = (static_cast<std::uint32_t>(record.id) << 8) | record.version;
  auto& logged = context.unknown_layouts_logged;
  if (std::find(logged.begin(), logged.end(), key) != logged.end()) return;
  logged.push_back(key);
  if (context.log) context.log(log_unknown_event_layout(kind, record.version));
}

}  // namespace

bool is_elf_program_interpreter(std::span<const std::byte> head) {
  // A little-endian value of `width` bytes at `offset`; none when it is not all within `head`.
  const auto read = [head](std::uint64_t offset, std::size_t width) -> std::optional<std::uint64_t> {
    if (offset > head.size() || head.size() - offset < width) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<std::uint8_t>(head[offset + i]);
    return value;
  };
  constexpr std::uint8_t magic[] = {0x7F, 'E', 'L', 'F'};
  if (head.size() < 16 || !std::equal(std::begin(magic), std::end(magic), head.begin(),
                                      [](std::uint8_t a, std::byte b) { return std::byte{a} == b; })) {
    return false;
  }
  const auto elf_class = static_cast<std::uint8_t>(head[4]);
  if ((elf_class != 1 && elf_class != 2) || static_cast<std::uint8_t>(head[5]) != 1) return false;
  const bool wide = elf_class == 2;
  constexpr std::uint64_t shared_object = 3;  // ET_DYN
  constexpr std::uint64_t interpreter_header = 3;  // PT_INTERP
  if (read(16, 2) != shared_object) return false;
  const auto table = read(wide ? 32 : 28, wide ? 8 : 4);
  const auto entry_size = read(wide ? 54 : 42, 2);
  const auto count = read(wide ? 56 : 44, 2);
  if (!table || !entry_size || !count || *entry_size < 4 || *count == 0 || *table > head.size()) return false;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto type = read(*table + i * *entry_size, 4);  // both at most 0xFFFF: no overflow
    if (!type || *type == interpreter_header) return false;
  }
  return true;
}

void handle_file_name(EtwContext& context, std::uint32_t process_id, std::string_view file_name) {
  auto path = map_device_path(context.drives, file_name);
  if (!path) return;
  std::optional<std::string> name = context.namer ? context.namer(process_id) : std::nullopt;
  if (name) {
    remember_process_name(context.names, process_id, *name);
  } else {
    name = context.names.find(process_id);
  }
  if (context.on_open) context.on_open(FileOpenEvent{std::move(*path), std::move(name), process_id});
}

void handle_file_create_event(const RawEventRecord& record, EtwContext& context) {
  const auto file_name = read_file_create_name(record);
  if (!file_name) {
    note_unreadable_layout(record, context, kLastKnownFileCreateVersion, "Kernel-File create");
    return;
  }
  handle_file_name(context, record.process_id, *file_name);
}

void handle_process_start_event(const RawEventRecord& record, EtwContext& context) {
  auto fields = read_process_start_fields(record);
  if (!fields) {
    note_unreadable_layout(record, context, kLastKnownProcessStartVersion, "Kernel-Process start");
    return;
  }
  remember_process_name(context.names, fields->process_id, fields->image_name);
  if (context.on_start) context.on_start(fields->process_id, std::move(fields->image_name));
}

// ---- the session ----

namespace {

void put_u32(SessionProperties& block, std::size_t offset, std::uint32_t value) {
  std::memcpy(block.data() + offset, &value, 4);
}

std::string with_status(std::string_view before, std::uint32_t status, std::string_view after) {
  return std::string(before) + std::to_string(status) + std::string(after);
}

std::atomic<bool> g_trace_running{false};

}  // namespace

void write_session_properties(SessionProperties& block) {
  put_u32(block, 0, static_cast<std::uint32_t>(kSessionPropertiesSize));  // Wnode.BufferSize
  put_u32(block, 40, 1);                                                 // Wnode.ClientContext: QPC
  put_u32(block, 44, 0x20000);                                           // Wnode.Flags: traced GUID
  put_u32(block, 64, 0x100);                                             // LogFileMode: real time
  put_u32(block, 116, static_cast<std::uint32_t>(kLoggerNameOffset));    // LoggerNameOffset
  const std::u16string_view name = kSessionName;
  std::memset(block.data() + kLoggerNameOffset, 0, kSessionPropertiesSize - kLoggerNameOffset);
  std::memcpy(block.data() + kLoggerNameOffset, name.data(), name.size() * sizeof(char16_t));
}

SessionProperties make_session_properties() {
  SessionProperties block{};
  write_session_properties(block);
  return block;
}

void stop_observer_trace_session(TraceApi& api, SessionProperties& block) {
  write_session_properties(block);
  api.stop(block);
}

Status run_etw_session(TraceApi& api, FileOpenHandler on_open, ProcessStartHandler on_start) {
  if (g_trace_running.exchange(true)) return fail("The file observer is already running.");
  struct Release {
    ~Release() { g_trace_running.store(false, std::memory_order_release); }
  } release;

  SessionProperties block = make_session_properties();
  std::uint32_t status = api.start(block);
  if (status == kErrorAlreadyExists) {
    // A session left by an earlier process (a stop request ends the process with it running).
    api.stop(block);
    write_session_properties(block);
    status = api.start(block);
  }
  if (status != 0) {
    return fail(with_status("The file observer trace session could not start (status ", status,
                            "). Administrator or LocalSystem rights are required."));
  }
  status = api.enable(kKernelFileProvider, kKernelFileKeywords);
  if (status != 0) {
    stop_observer_trace_session(api, block);
    return fail(with_status("Kernel file events could not be enabled (status ", status, ")."));
  }
  status = api.enable(kKernelProcessProvider, kKernelProcessKeywords);
  if (status != 0) api.log(log_process_events_unavailable(status));
  api.install(std::move(on_open), std::move(on_start));
  // The context goes with the session, not with the thread: its handlers refer to the caller's
  // objects, and a thread-local destroyed at thread exit under MinGW's emulated TLS can meet
  // storage already freed.
  struct Uninstall {
    ~Uninstall() { install_etw_context(nullptr); }
  } uninstall;
  if (!api.open()) {
    stop_observer_trace_session(api, block);
    return fail("The file observer trace could not be opened.");
  }
  status = api.process();
  api.close();
  stop_observer_trace_session(api, block);
  if (status != 0) return fail(with_status("The file observer stopped (status ", status, ")."));
  return {};
}

}  // namespace tessaryn::observer
