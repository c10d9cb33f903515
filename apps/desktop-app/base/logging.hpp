#pragma once
// The process log: one line per event,
//   2026-01-31T09:05:01.123456Z  WARN tessaryn_desktop_lib: Message text name="value" count=3
// filtered by comma-separated directives (`target=level` or a bare `level`).
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/time.hpp"

namespace tessaryn {

enum class LogLevel : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE": the level as written, five characters wide.
std::string_view log_level_column(LogLevel level);

// The value of a named field: text is written quoted and escaped, numbers and booleans bare.
class LogValue {
 public:
  enum class Kind { Text, Signed, Unsigned, Float, Bool };

  LogValue(std::string_view text) : kind_(Kind::Text), text_(text) {}
  LogValue(const char* text) : kind_(Kind::Text), text_(text) {}
  LogValue(const std::string& text) : kind_(Kind::Text), text_(text) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  LogValue(I value) : kind_(Kind::Signed), signed_(value) {}
  template <std::unsigned_integral I>
    requires(!std::same_as<I, bool>)
  LogValue(I value) : kind_(Kind::Unsigned), unsigned_(value) {}
  template <std::floating_point F>
  LogValue(F value) : kind_(Kind::Float), float_(static_cast<double>(value)) {}
  template <class B>
    requires std::same_as<B, bool>
  LogValue(B value) : kind_(Kind::Bool), bool_(value) {}

  Kind kind() const { return kind_; }
  void append_to(std::string& out) const;

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  double float_ = 0;
  bool bool_ = false;
};

// Values borrow: a field lives only for the call that logs it.
struct LogField {
  std::string_view name;
  LogValue value;
};

// Which events are written. Directives are separated by commas; each is `target=level` or a
// bare `level` (error, warn, info, debug, trace or off, in any letter case); anything else is
// skipped. A target covers itself and the module paths below it (`a::b` covers `a::b::c`, not
// `a::bc`); the longest covering target decides, else the bare level; a later directive for
// the same target replaces an earlier one. With no usable directive only ERROR events pass.
class LogFilter {
 public:
  LogFilter();  // ERROR only
  static LogFilter parse(std::string_view directives);

  bool enabled(LogLevel level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    std::uint8_t max_level;  // 0 = off
  };
  std::vector<Directive> by_length_;  // longest target first
  std::uint8_t default_max_ = 0;
  std::uint8_t most_verbose_ = 0;
};

// Where finished lines go. write() receives one whole line, line break included; the logger
// serialises calls, so a sink need not be thread-safe.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view line) = 0;
};

// Appends to a file the caller opened (for appending, in binary mode) and keeps open; each
// line is one fwrite followed by a flush.
class FileSink final : public LogSink {
 public:
  explicit FileSink(std::FILE* file) : file_(file) {}
  void write(std::string_view line) override;

 private:
  std::FILE* file_;
};

// Keeps the lines in memory, for tests.
class MemorySink final : public LogSink {
 public:
  void write(std::string_view line) override;
  std::vector<std::string> lines() const;
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class Logger {
 public:
  // The clock must outlive the logger.
  Logger(LogFilter filter, std::shared_ptr<LogSink> sink, const Clock& clock = real_clock());

  bool enabled(LogLevel level, std::string_view target) const { return filter_.enabled(level, target); }

  // Formats the whole line first, then writes it with one call under the logger's mutex.
  void log(LogLevel level, std::string_view target, std::string_view message,
           std::span<const LogField> fields = {});
  void log(LogLevel level, std::string_view target, std::string_view message,
           std::initializer_list<LogField> fields) {
    log(level, target, message, std::span<const LogField>(fields.begin(), fields.size()));
  }

  static std::string format_line(SystemTime time, LogLevel level, std::string_view target,
                                 std::string_view message, std::span<const LogField> fields);

 private:
  LogFilter filter_;
  std::shared_ptr<LogSink> sink_;
  const Clock& clock_;
  std::mutex write_mutex_;
};

// The process-wide subscriber. Until one is installed (and after nullptr is installed) every
// event is discarded.
void install_logger(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> installed_logger();

bool log_enabled(LogLevel level, std::string_view target);
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::span<const LogField> fields);

inline void log_event(LogLevel level, std::string_view target, std::string_view message,
                      std::initializer_list<LogField> fields = {}) {
  log_event(level, target, message, std::span<const LogField>(fields.begin(), fields.size()));
}
inline void log_error(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Error, target, message, fields);
}
inline void log_warn(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Warn, target, message, fields);
}
inline void log_info(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Info, target, message, fields);
}
inline void log_debug(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Debug, target, message, fields);
}
inline void log_trace(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Trace, target, message, fields);
}

}  // namespace tessaryn
