#include "service_log.hpp"

#include <cstdio>

namespace tessaryn::observer {

std::string log_trace_failed(std::string_view error) {
  return "File observation failed: " + std::string(error);
}

std::string log_process_events_unavailable(std::uint32_t status) {
  return "Process naming events could not be enabled (status " + std::to_string(status) +
         "). Short-lived applications may be reported without a name.";
}

std::string log_unknown_event_layout(std::string_view kind, unsigned version) {
  return std::string(kind) + " events of version " + std::to_string(version) +
         " could not be decoded on this system and are dropped.";
}

std::string format_observer_log_time(SystemTime time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  if (seconds < 0) return "unknown";
  // Whole seconds, so the instant is formatted without its fraction and never rounded up.
  return format_rfc3339(UtcInstant{seconds, 0}, 0, UtcSuffix::Z);
}

std::optional<std::filesystem::path> default_observer_log_base() {
#ifdef _WIN32
  return std::nullopt;
#else
  // A Linux host has no ProgramData; the service keeps its log with the system's logs.
  return std::filesystem::path("/var/log");
#endif
}

std::optional<std::filesystem::path> observer_log_folder(const ObserverLogSettings& settings) {
  auto base = platform::program_data_from_environment(settings.environment);
  if (!base) base = settings.default_base;
  if (!base) return std::nullopt;
  return *base / "Tessaryn";
}

void append_observer_log(const ObserverLogSettings& settings, std::string_view message) {
  try {
    const auto folder = observer_log_folder(settings);
    if (!folder) return;
    std::string line = format_observer_log_time(settings.clock->now());
    line += ' ';
    line += message;
    line += '\n';
    append_log_line_safely(*folder, line);
  } catch (...) {
    // The log never fails towards its caller; the line is lost.
  }
}

void append_observer_log(std::string_view message) {
  static const ObserverLogSettings settings;
  append_observer_log(settings, message);
}

}  // namespace tessaryn::observer
