#pragma once
// Which file opens matter: not in a system, program or tool folder, not a system file type, and
// opened either by a known AI application (any file) or by an ordinary application (a user
// document). Repeats of one open within 5 seconds are suppressed. Every named process start
// passes. What passes becomes one pipe line for the sink.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/file_observer_messages.hpp"
#include "base/result.hpp"
#include "pipe.hpp"
#include "trace_session.hpp"

namespace tessaryn::observer {

using MonotonicTime = std::chrono::steady_clock::time_point;

struct RecentOpen {
  std::string path;
  std::uint32_t process_id = 0;
  std::string process_name;
  MonotonicTime first_seen{};
};

inline constexpr std::size_t kRecentOpenLimit = 512;
inline constexpr std::chrono::seconds kRecentOpenWindow{5};

struct RecentOpens {
  std::mutex mutex;
  std::deque<RecentOpen> entries;  // insertion order
};

bool accept_observed_open(std::string_view process_name, std::string_view path);
bool is_user_document_path(std::string_view path);

// Drops entries 5 whole seconds old or older.
void prune_recent_opens(std::deque<RecentOpen>& entries, MonotonicTime now);
// True when the open is new (and now remembered); the caller holds the list's lock.
bool record_recent_open(std::deque<RecentOpen>& entries, RecentOpen open, MonotonicTime now);

// The two handlers of one trace run over one recent-open list; opens are timed on `clock`, which
// must outlive the handlers.
struct ObservationHandlers {
  FileOpenHandler on_open;
  ProcessStartHandler on_start;
};
ObservationHandlers make_observation_handlers(ObservationSink sink, std::shared_ptr<RecentOpens> recent,
                                              const Clock& clock = real_clock());

void handle_observed_open(const ObservationSink& sink, RecentOpens& recent, MonotonicTime now,
                          const FileOpenEvent& event);
void publish_process_start(const ObservationSink& sink, std::uint32_t process_id, std::string_view image_name);

// One trace run: a fresh recent-open list, the two handlers, the system's trace session.
using TraceSessionRunner = std::function<Status(FileOpenHandler, ProcessStartHandler)>;
Status run_observation_trace(ObservationSink sink, const TraceSessionRunner& session = run_trace_session);

}  // namespace tessaryn::observer
