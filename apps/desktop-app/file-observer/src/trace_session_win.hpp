#pragma once
// The Windows side of the trace (internal header): the consumer's callback and the two lookups
// the decoding needs from the system.
#include <windows.h>
#include <evntcons.h>

#include <optional>
#include <string>

#include "trace_session.hpp"

namespace tessaryn::observer {

// The consumer's EventRecordCallback: hands the record to dispatch_etw_event.
void WINAPI on_etw_event_record(PEVENT_RECORD record);

// Every drive letter whose device the system can name, A to Z.
DriveDeviceMap build_drive_device_map();

// The lower-case executable name of a running process; none when it cannot be opened or its
// image path has 260 units or more.
std::optional<std::string> query_process_exe_name(std::uint32_t process_id);

}  // namespace tessaryn::observer
