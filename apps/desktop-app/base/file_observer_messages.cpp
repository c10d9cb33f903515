/*
 * Writes and reads the two pipe records and sorts process names into three classes. Serialising is
 * done by hand, member by member in a fixed order, after a UTF-8 check. Parsing goes through a
 * strict JSON parse and then a JsonRecord field table built once per record type.
 * parse_observed_record tries the process-start table first and falls back to the open table on
 * the same parsed document. Names are trimmed and lower-cased before every list lookup, so the
 * lists hold only lower-case names.
 */
#include "base/file_observer_messages.hpp"

#include <algorithm>
#include <type_traits>

#include "base/json_record.hpp"
#include "base/json_writer.hpp"
#include "base/text.hpp"

namespace tessaryn {

// Checked before the other two lists, so a name here is classed as an AI application whatever else
// it matches.
const std::array<std::string_view, 18> ai_application_names = {
    "chatgpt.exe",   "openai.chatgpt.exe", "claude.exe",   "copilot.exe",
    "microsoft.copilot.exe", "cursor.exe",  "windsurf.exe", "perplexity.exe",
    "poe.exe",       "lm studio.exe",      "lmstudio.exe", "ollama.exe",
    "ollama app.exe", "deepl.exe",         "descript.exe", "grammarly.exe",
    "grammarly.desktop.exe", "notion.exe",
};

const std::array<std::string_view, 10> browser_names = {
    "msedge.exe", "chrome.exe", "firefox.exe", "brave.exe",    "opera.exe",
    "vivaldi.exe", "arc.exe",   "comet.exe",   "iexplore.exe", "msedgewebview2.exe",
};

// The product's own three executables are listed, so they classify as Ignored.
const std::array<std::string_view, 30> ignored_process_names = {
    "system",
    "registry",
    "explorer.exe",
    "svchost.exe",
    "dllhost.exe",
    "runtimebroker.exe",
    "searchindexer.exe",
    "searchprotocolhost.exe",
    "searchfilterhost.exe",
    "searchhost.exe",
    "msmpeng.exe",
    "mpdefendercoreservice.exe",
    "nissrv.exe",
    "smartscreen.exe",
    "backgroundtaskhost.exe",
    "taskhostw.exe",
    "sihost.exe",
    "ctfmon.exe",
    "wmiprvse.exe",
    "compattelrunner.exe",
    "audiodg.exe",
    "consent.exe",
    "onedrive.exe",
    "filecoauth.exe",
    "dropbox.exe",
    "googledrivefs.exe",
    "box.exe",
    "tessaryn-desktop.exe",
    "tessaryn-desktop-runtime.exe",
    "tessaryn-file-observer.exe",
};

namespace {

// Exactly four values in the array form, on both ends of the pipe.
constexpr JsonRecordOptions kRecordOptions{UnknownMembers::skip, ArrayForm::exact};

// Built on first call and kept for the program's life; the member order here is also the order the
// array form must follow.
const JsonRecord<ObservedOpen>& open_record() {
  static const JsonRecord<ObservedOpen> record{{
                                                   field("schemaVersion", &ObservedOpen::schema_version),
                                                   field("processId", &ObservedOpen::process_id),
                                                   field("processName", &ObservedOpen::process_name),
                                                   field("path", &ObservedOpen::path),
                                               },
                                               kRecordOptions};
  return record;
}

const JsonRecord<ObservedProcessStart>& start_record() {
  static const JsonRecord<ObservedProcessStart> record{
      {
          field("schemaVersion", &ObservedProcessStart::schema_version),
          field("kind", &ObservedProcessStart::kind),
          field("processId", &ObservedProcessStart::process_id),
          field("processName", &ObservedProcessStart::process_name),
      },
      kRecordOptions};
  return record;
}

constexpr char kInvalidText[] = "The observation record holds text that is not valid UTF-8.";

// Names are written without escaping; every caller passes a fixed literal with no quote or
// backslash.
void append_member_name(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += "\":";
}

// A syntax error from the strict parse is returned as is, before any field is read.
template <class R>
Result<R> parse_record(std::string_view line, const JsonRecord<R>& record) {
  auto document = parse_json_strict(line);
  if (!document) return fail(std::move(document.error()));
  return read_json_record(*document, record);
}

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Result<std::string> serialize_observed_open(const ObservedOpen& record) {
  // Checked first so that append_json_string only ever gets valid UTF-8; the numeric fields need
  // no check.
  if (!is_valid_utf8(record.process_name) || !is_valid_utf8(record.path)) return fail(kInvalidText);
  std::string out;
  // A capacity hint only: the path is counted twice to leave room for escapes, and a longer result
  // still grows the string.
  out.reserve(64 + record.process_name.size() + record.path.size() * 2);
  out += '{';
  append_member_name(out, "schemaVersion");
  // The uint8_t promotes to int here, so the version is written as digits, e.g. 1 as "1", not as a
  // character.
  out += std::to_string(record.schema_version);
  out += ',';
  append_member_name(out, "processId");
  out += std::to_string(record.process_id);
  out += ',';
  append_member_name(out, "processName");
  append_json_string(out, record.process_name);
  out += ',';
  append_member_name(out, "path");
  append_json_string(out, record.path);
  out += '}';
  return out;
}

Result<std::string> serialize_observed_process_start(const ObservedProcessStart& record) {
  // kind is written from the struct, so a record whose kind differs from
  // observed_process_start_kind is still serialised as given.
  if (!is_valid_utf8(record.kind) || !is_valid_utf8(record.process_name)) return fail(kInvalidText);
  std::string out;
  out.reserve(80 + record.process_name.size());
  out += '{';
  append_member_name(out, "schemaVersion");
  out += std::to_string(record.schema_version);
  out += ',';
  append_member_name(out, "kind");
  append_json_string(out, record.kind);
  out += ',';
  append_member_name(out, "processId");
  out += std::to_string(record.process_id);
  out += ',';
  append_member_name(out, "processName");
  append_json_string(out, record.process_name);
  out += '}';
  return out;
}

Result<ObservedOpen> parse_observed_open(std::string_view line) {
  return parse_record(line, open_record());
}

Result<ObservedProcessStart> parse_observed_process_start(std::string_view line) {
  return parse_record(line, start_record());
}

Result<ObservedRecord> parse_observed_record(std::string_view line) {
  auto document = parse_json_strict(line);
  if (!document) return fail(std::move(document.error()));
  // Every member is required, so an open line, which has no kind, falls through; the start
  // attempt's error is dropped and only the open reading's error is reported.
  if (auto start = read_json_record(*document, start_record())) return ObservedRecord{std::move(*start)};
  auto open = read_json_record(*document, open_record());
  if (!open) return fail(std::move(open.error()));
  return ObservedRecord{std::move(*open)};
}

std::optional<std::string> extract_exe_name(std::string_view image_path) {
  // Both separators count, so Windows and POSIX image paths split alike; e.g. "C:\Apps\Claude.exe
  // " gives "claude.exe".
  const auto cut = image_path.find_last_of("\\/");
  const std::string_view last = cut == std::string_view::npos ? image_path : image_path.substr(cut + 1);
  const std::string_view name = trim(last);
  // A path ending in a separator, or in white space after one, yields none.
  if (name.empty()) return std::nullopt;
  return ascii_lower(name);
}

std::string normalize_process_name(std::string_view process_name) {
  return ascii_lower(trim(process_name));
}

ObservedProcessClass classify_observed_process(std::string_view process_name) {
  const std::string name = normalize_process_name(process_name);
  if (name.empty()) return ObservedProcessClass::Ignored;
  if (contains(ai_application_names, name)) return ObservedProcessClass::AiApplication;
  // Browsers and the ignored list share one result, Ignored; a name in no list is Other.
  if (contains(browser_names, name) || contains(ignored_process_names, name)) {
    return ObservedProcessClass::Ignored;
  }
  return ObservedProcessClass::Other;
}

}  // namespace tessaryn
