#include "filter.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace tessaryn::observer {
namespace {

constexpr std::array<std::string_view, 2> kTraceFragments = {"\\logfiles\\wmi\\rtbackup", "etwrttessaryn"};
constexpr std::string_view kOwnLogsFragment = "\\tessaryn\\logs\\";

constexpr std::array<std::string_view, 8> kSystemFolders = {
    "\\windows\\",
    "\\program files\\",
    "\\program files (x86)\\",
    "\\programdata\\microsoft\\",
    "\\appdata\\local\\microsoft\\",
    "\\appdata\\local\\packages\\",
    "\\appdata\\roaming\\microsoft\\",
    "\\$recycle.bin\\",
};

constexpr std::array<std::string_view, 18> kExcludedEndings = {
    ".dll", ".exe", ".sys", ".mui", ".pdb", ".cat", ".manifest", ".ttf", ".otf",
    ".etl", ".evtx", ".pri", ".mun", ".nls", ".ini", ".lnk", ".db-wal", ".db-shm",
};

constexpr std::array<std::string_view, 20> kToolFolders = {
    "\\appdata\\",  "\\.git\\",    "\\node_modules\\", "\\.venv\\",   "\\venv\\",
    "\\__pycache__\\", "\\target\\", "\\.next\\",      "\\.turbo\\",  "\\.gradle\\",
    "\\.idea\\",    "\\.vscode\\", "\\.cursor\\",      "\\.cargo\\",  "\\.rustup\\",
    "\\.npm\\",     "\\.pnpm-store\\", "\\.nuget\\",   "\\.cache\\",  "\\system volume information\\",
};

constexpr std::array<std::string_view, 72> kDocumentExtensions = {
    "txt",  "md",   "rtf",  "doc",   "docx",  "odt",        "pdf",  "xls",   "xlsx", "ods",  "csv",  "tsv",
    "ppt",  "pptx", "odp",  "eml",   "msg",   "json",       "jsonl", "xml",  "yaml", "yml",  "toml", "sql",
    "log",  "env",  "conf", "cfg",   "properties", "pem",   "key",  "crt",   "cer",  "p12",  "pfx",  "py",
    "ipynb", "js",  "mjs",  "cjs",   "ts",    "tsx",        "jsx",  "java",  "kt",   "go",   "rs",   "rb",
    "php",  "cs",   "c",    "cc",    "cpp",   "h",          "hpp",  "swift", "scala", "sh",  "ps1",  "bat",
    "r",    "m",    "vue",  "svelte", "html", "css",        "zip",  "7z",    "rar",  "tar",  "gz",   "tgz",
};

bool contains_any(std::string_view text, std::span<const std::string_view> fragments) {
  return std::any_of(fragments.begin(), fragments.end(),
                     [&](std::string_view fragment) { return text.find(fragment) != std::string_view::npos; });
}

bool ends_with_any(std::string_view text, std::span<const std::string_view> endings) {
  return std::any_of(endings.begin(), endings.end(), [&](std::string_view ending) { return text.ends_with(ending); });
}

}  // namespace

bool is_user_document_path(std::string_view path) {
  const std::string lower = ascii_lower(path);
  if (lower.size() < 4 || lower[1] != ':' || lower[2] != '\\') return false;
  if (lower.starts_with("c:\\")) {
    if (!lower.starts_with("c:\\users\\")) return false;
    if (lower.starts_with("c:\\users\\public\\") || lower.starts_with("c:\\users\\default\\")) return false;
  }
  if (contains_any(lower, kToolFolders)) return false;
  const auto dot = lower.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view extension = std::string_view(lower).substr(dot + 1);
  return std::find(kDocumentExtensions.begin(), kDocumentExtensions.end(), extension) != kDocumentExtensions.end();
}

bool accept_observed_open(std::string_view process_name, std::string_view path) {
  const std::string lower = ascii_lower(path);
  if (contains_any(lower, kTraceFragments)) return false;
  if (lower.find(kOwnLogsFragment) != std::string::npos) return false;
  if (lower.ends_with('\\')) return false;
  if (contains_any(lower, kSystemFolders)) return false;
  if (ends_with_any(lower, kExcludedEndings)) return false;
  switch (classify_observed_process(process_name)) {
    case ObservedProcessClass::AiApplication:
      return true;
    case ObservedProcessClass::Ignored:
      return false;
    case ObservedProcessClass::Other:
      break;
  }
  return is_user_document_path(path);
}

void prune_recent_opens(std::deque<RecentOpen>& entries, MonotonicTime now) {
  std::erase_if(entries, [&](const RecentOpen& entry) {
    return std::chrono::floor<std::chrono::seconds>(now - entry.first_seen) >= kRecentOpenWindow;
  });
}

bool record_recent_open(std::deque<RecentOpen>& entries, RecentOpen open, MonotonicTime now) {
  prune_recent_opens(entries, now);
  for (const auto& entry : entries) {
    if (entry.process_id == open.process_id && entry.path == open.path && entry.process_name == open.process_name) {
      return false;
    }
  }
  while (entries.size() >= kRecentOpenLimit) {
    // The earliest time; the first in list order among equal times.
    auto earliest = std::min_element(entries.begin(), entries.end(), [](const RecentOpen& a, const RecentOpen& b) {
      return a.first_seen < b.first_seen;
    });
    entries.erase(earliest);
  }
  entries.push_back(std::move(open));
  return true;
}

void handle_observed_open(const ObservationSink& sink, RecentOpens& recent, MonotonicTime now,
                          const FileOpenEvent& event) {
  if (!event.process_name) return;
  if (!accept_observed_open(*event.process_name, event.path)) return;
  {
    std::lock_guard lock(recent.mutex);
    if (!record_recent_open(recent.entries, RecentOpen{event.path, event.process_id, *event.process_name, now}, now)) {
      return;
    }
  }
  auto line = serialize_observed_open(ObservedOpen{1, event.process_id, *event.process_name, event.path});
  if (line) sink(std::move(*line));
}

void publish_process_start(const ObservationSink& sink, std::uint32_t process_id, std::string_view image_name) {
  auto name = extract_exe_name(image_name);
  if (!name) return;
  ObservedProcessStart record;
  record.process_id = process_id;
  record.process_name = std::move(*name);
  auto line = serialize_observed_process_start(record);
  if (line) sink(std::move(*line));
}

ObservationHandlers make_observation_handlers(ObservationSink sink, std::shared_ptr<RecentOpens> recent,
                                              const Clock& clock) {
  ObservationHandlers handlers;
  handlers.on_open = [sink, recent, clock = &clock](FileOpenEvent event) {
    handle_observed_open(sink, *recent, clock->steady_now(), event);
  };
  handlers.on_start = [sink](std::uint32_t process_id, std::string image_name) {
    publish_process_start(sink, process_id, image_name);
  };
  return handlers;
}

Status run_observation_trace(ObservationSink sink, const TraceSessionRunner& session) {
  auto handlers = make_observation_handlers(std::move(sink), std::make_shared<RecentOpens>());
  return session(std::move(handlers.on_open), std::move(handlers.on_start));
}

}  // namespace tessaryn::observer
