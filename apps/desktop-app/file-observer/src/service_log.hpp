#pragma once
// The service's only diagnostic output: file-observer.log in the folder "Tessaryn" under the
// folder that the environment variable ProgramData names (on Linux, /var/log when it is unset),
// one time-stamped line per message.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/time.hpp"
#include "platform/known_folders.hpp"

namespace tessaryn::observer {

inline constexpr char kObserverLogFileName[] = "file-observer.log";
inline constexpr std::uint64_t kObserverLogSizeLimit = 1048576;

// The messages the service writes.
inline constexpr char kLogTraceStarting[] = "Starting the file observation trace.";
inline constexpr char kLogTraceEnded[] = "The file observation trace stopped.";
inline constexpr char kLogServiceStopping[] = "The service is stopping; observation will not restart.";
std::string log_trace_failed(std::string_view error);
std::string log_process_events_unavailable(std::uint32_t status);
std::string log_unknown_event_layout(std::string_view kind, unsigned version);

// "2026-03-09T07:05:03Z"; "unknown" for a time before 1970-01-01T00:00:00Z.
std::string format_observer_log_time(SystemTime time);

// The folder the log's "Tessaryn" folder goes under when ProgramData is unset: the system's
// logs on Linux, none on Windows.
std::optional<std::filesystem::path> default_observer_log_base();

// Where the log lives and what time it is; tests replace all three.
struct ObserverLogSettings {
  platform::EnvironmentLookup environment = platform::system_environment_variable;
  const Clock* clock = &real_clock();
  std::optional<std::filesystem::path> default_base = default_observer_log_base();
};

// Appends one line; never fails towards the caller (a line that cannot be written is lost).
void append_observer_log(std::string_view message);
void append_observer_log(const ObserverLogSettings& settings, std::string_view message);

// The folder of the log, or none when neither the environment nor the default names one.
std::optional<std::filesystem::path> observer_log_folder(const ObserverLogSettings& settings);

// The safe append (service_log_linux.cpp / service_log_win.cpp): creates the folder with its
// missing parents, gives it an access list that only the system and administrators may change,
// opens the log without following a link, refuses a link, a reparse point or a file with more
// than one name, empties a file above the size limit through the open handle, and appends the
// line with one write. False when the line was not written.
// `after_folder_checked` runs between the folder's check and the log's opening (tests swap the
// folder there); the log is opened inside the folder that was checked, whatever its name then
// leads to, and gets the folder's protected access list of its own (Windows).
bool append_log_line_safely(const std::filesystem::path& folder, std::string_view line,
                            const std::function<void()>& after_folder_checked = {});

}  // namespace tessaryn::observer
