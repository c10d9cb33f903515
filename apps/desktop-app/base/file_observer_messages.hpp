#pragma once
// The records the file-observation service writes on its pipe and the desktop agent reads, one
// compact JSON text per line, and the process-name rules both programs share: the name of an
// executable from its image path and the one table of AI applications, browsers and the
// system, synchronisation and own processes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace tessaryn {

// Where the two programs meet: the named pipe on Windows; on Linux a Unix domain socket of this
// name in the service's runtime folder.
inline constexpr std::string_view observer_pipe_name = R"(\\.\pipe\tessaryn-file-observer)";
inline constexpr std::string_view observer_socket_name = "tessaryn-file-observer";
inline constexpr std::string_view observer_runtime_folder = "/run/tessaryn";

// A file opened by a process.
struct ObservedOpen {
  std::uint8_t schema_version = 1;
  std::uint32_t process_id = 0;
  std::string process_name;  // the executable's file name, ASCII lower case
  std::string path;          // drive-letter path, in the letter case the kernel reported
  friend bool operator==(const ObservedOpen&, const ObservedOpen&) = default;
};

// A process started.
struct ObservedProcessStart {
  std::uint8_t schema_version = 1;
  std::string kind = "processStart";
  std::uint32_t process_id = 0;
  std::string process_name;
  friend bool operator==(const ObservedProcessStart&, const ObservedProcessStart&) = default;
};

inline constexpr std::string_view observed_process_start_kind = "processStart";

// The line without its line feed: members in fixed order, no white space, standard escapes
// (control characters as \u00xx with lower-case digits), other text as UTF-8. Text that is not
// valid UTF-8 is an error.
Result<std::string> serialize_observed_open(const ObservedOpen& record);
Result<std::string> serialize_observed_process_start(const ObservedProcessStart& record);

// One line (without its line feed) as a record: one JSON value, then only white space; nesting
// at most 128 deep; an object (unknown members skipped, a member given twice refused) or an
// array of exactly the four values in order; every member required; integers within their
// field's width. `kind` is read as any text: which kinds and versions count is the reader's call.
Result<ObservedOpen> parse_observed_open(std::string_view line);
Result<ObservedProcessStart> parse_observed_process_start(std::string_view line);

// A line as either record: a process start when it reads as one, else a file open.
using ObservedRecord = std::variant<ObservedOpen, ObservedProcessStart>;
Result<ObservedRecord> parse_observed_record(std::string_view line);

// The process name of an image path: the part after the last backslash or slash (all of it
// when there is neither), trimmed of white space, ASCII letters lower-cased; none when empty.
std::optional<std::string> extract_exe_name(std::string_view image_path);

enum class ObservedProcessClass {
  AiApplication,  // a known AI application
  Other,          // an ordinary application
  Ignored,        // a browser, a system, synchronisation or own process, or no name
};

// Trims the name, lower-cases its ASCII letters and looks it up in the three lists below.
ObservedProcessClass classify_observed_process(std::string_view process_name);

// The name as the lists compare it: trimmed, ASCII letters lower-cased.
std::string normalize_process_name(std::string_view process_name);

extern const std::array<std::string_view, 18> ai_application_names;
extern const std::array<std::string_view, 10> browser_names;
extern const std::array<std::string_view, 30> ignored_process_names;

}  // namespace tessaryn
