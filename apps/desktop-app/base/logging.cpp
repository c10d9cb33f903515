/*
 * Formats and filters the process log: one text line per event, handed whole to a sink.
 * LogFilter::parse turns a directive string into a list of targets sorted longest first plus a
 * default level, and enabled() checks a level and target against it. Logger::log checks the
 * filter, builds the line with format_line (which escapes through append_escaped), then writes it
 * to the sink under its mutex. The free functions reach one process-wide Logger held in an atomic
 * shared_ptr. Events logged before any logger is installed are dropped.
 */
#include "base/logging.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>

#include "base/clock.hpp"
#include "base/text.hpp"

namespace tessaryn {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_code_point_escape(std::string& out, char32_t code_point) {
  out += "\\u{";
  char buffer[8];
  int n = 0;
  do {
    buffer[n++] = hex_digits[code_point & 0xF];
    code_point >>= 4;
  } while (code_point != 0);
  while (n > 0) out += buffer[--n];
  out += '}';
}

// Covers the C0 controls, DEL and the C1 range 0x80–0x9F. C1 arrives as two-byte UTF-8 and is
// escaped like C0.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Appends UTF-8 text so that one event stays one line and no terminal escape reaches the file:
// control characters are escaped and ill-formed bytes become U+FFFD. In quoted field values
// the quote and the backslash are escaped too, so a value's end is unambiguous.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    // Printable ASCII takes the fast path without decoding. Only inside quoted values do '"' and
    // '\\' get a backslash.
    if (byte >= 0x20 && byte < 0x7F) {
      if (quoted && (byte == '"' || byte == '\\')) out += '\\';
      out += static_cast<char>(byte);
      ++pos;
      continue;
    }
    const Utf8Step step = decode_utf8_at(text, pos);
    // Forces at least one byte of progress, so a decode step reporting length 0 cannot stall the
    // loop. An invalid sequence becomes one U+FFFD for the bytes it spans.
    const std::size_t length = std::max<std::size_t>(step.length, 1);
    if (!step.valid) {
      out += "\xEF\xBF\xBD";
    } else if (step.code_point == '\n') {
      out += "\\n";
    } else if (step.code_point == '\r') {
      out += "\\r";
    } else if (step.code_point == '\t') {
      out += "\\t";
    } else if (is_control(step.code_point)) {
      append_code_point_escape(out, step.code_point);
    } else {
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
}

template <class N>
void append_number(std::string& out, N value) {
  char buffer[64];
  // For a double, to_chars without a format gives the shortest round-trip text. On an error
  // nothing is appended.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec == std::errc()) out.append(buffer, end);
}

bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Trims only ASCII white space, both around each directive and around the two sides of '='.
std::string_view trim_ascii(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// 0 = off, 1..5 = ERROR..TRACE; -1 when the word names no level.
int parse_level(std::string_view word) {
  // The index equals the LogLevel value, so "warn" gives 2, matching LogLevel::Warn. "off" gives
  // 0.
  static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 6; ++i) {
    if (ascii_ieq(word, names[i])) return i;
  }
  return -1;
}

// Module paths: letters, digits, '_', '-', '.' and "::" separators.
bool is_target(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // The empty string is rejected above, so a directive such as "=debug" has no target and is
    // skipped.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

bool covers(std::string_view directive_target, std::string_view target) {
  // Requires a prefix match followed by the end or "::". For example, "a::b" covers "a::b" and
  // "a::b::c" but not "a::bc".
  if (!target.starts_with(directive_target)) return false;
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

std::atomic<std::shared_ptr<Logger>>& global_logger() {
  // Install and load are atomic. Each caller holds its own shared_ptr copy, so a logger replaced
  // mid-call stays alive until that call returns.
  static std::atomic<std::shared_ptr<Logger>> logger;
  return logger;
}

}  // namespace

std::string_view log_level_column(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return " WARN";
    case LogLevel::Info: return " INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  // Reached only for values outside the enum.
  return "ERROR";
}

void LogValue::append_to(std::string& out) const {
  switch (kind_) {
    case Kind::Text:
      out += '"';
      append_escaped(out, text_, true);
      out += '"';
      return;
    case Kind::Signed: append_number(out, signed_); return;
    case Kind::Unsigned: append_number(out, unsigned_); return;
    case Kind::Float: append_number(out, float_); return;
    case Kind::Bool: out += bool_ ? "true" : "false"; return;
  }
}

// ---- LogFilter ----

LogFilter::LogFilter() : default_max_(static_cast<std::uint8_t>(LogLevel::Error)), most_verbose_(default_max_) {}

// Items are split at commas. An empty item, an unknown level or an invalid target is skipped
// silently.
LogFilter LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  bool any = false;
  bool have_default = false;
  std::uint8_t default_max = 0;
  std::vector<Directive> targeted;

  while (true) {
    // When no comma is left, substr(0, npos) takes the rest as the last item.
    const std::size_t comma = directives.find(',');
    const std::string_view item = trim_ascii(directives.substr(0, comma));
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      const int level = parse_level(item);
      if (level >= 0) {
        have_default = true;
        default_max = static_cast<std::uint8_t>(level);
        any = true;
      }
    } else {
      const std::string_view target = trim_ascii(item.substr(0, eq));
      const int level = parse_level(trim_ascii(item.substr(eq + 1)));
      if (level >= 0 && is_target(target)) {
        auto same = std::find_if(targeted.begin(), targeted.end(),
                                 [&](const Directive& d) { return d.target == target; });
        // A repeated target overwrites the earlier level, so "a=info,a=trace" leaves a at trace.
        if (same != targeted.end()) {
          same->max_level = static_cast<std::uint8_t>(level);
        } else {
          targeted.push_back(Directive{std::string(target), static_cast<std::uint8_t>(level)});
        }
        any = true;
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }

  // With no usable item, the ERROR-only default from the constructor is returned.
  if (!any) return filter;  // ERROR only
  // Longest first, so enabled() stops at the most specific covering target. Two targets of equal
  // length that both cover one target would be the same string, and duplicates were merged above.
  std::stable_sort(targeted.begin(), targeted.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  filter.by_length_ = std::move(targeted);
  // Once any directive is usable, a missing bare level means off. For example, "a=debug" lets
  // through only a and the targets below it.
  filter.default_max_ = have_default ? default_max : 0;
  filter.most_verbose_ = filter.default_max_;
  // most_verbose_ is the highest level any rule allows. enabled() uses it to reject, say, Trace at
  // once without scanning the targets.
  for (const Directive& d : filter.by_length_) filter.most_verbose_ = std::max(filter.most_verbose_, d.max_level);
  return filter;
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  const auto value = static_cast<std::uint8_t>(level);
  if (value > most_verbose_) return false;
  for (const Directive& d : by_length_) {
    if (covers(d.target, target)) return value <= d.max_level;
  }
  return value <= default_max_;
}

// ---- sinks ----

void FileSink::write(std::string_view line) {
  if (file_ == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  // Flushing after each write hands every line to the OS before write returns, rather than leaving
  // it in the stdio buffer.
  std::fflush(file_);
}

void MemorySink::write(std::string_view line) {
  // This lock lets lines() and text() run on other threads while the logger is writing.
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string MemorySink::text() const {
  std::lock_guard lock(mutex_);
  std::string all;
  // Each stored line already ends in a line feed, so plain concatenation gives the file's text.
  for (const std::string& line : lines_) all += line;
  return all;
}

// ---- Logger ----

Logger::Logger(LogFilter filter, std::shared_ptr<LogSink> sink, const Clock& clock)
    : filter_(std::move(filter)), sink_(std::move(sink)), clock_(clock) {}

std::string Logger::format_line(SystemTime time, LogLevel level, std::string_view target,
                                std::string_view message, std::span<const LogField> fields) {
  // Six fractional digits and a Z suffix are requested for the timestamp. The reserve below is
  // only an estimate, counting about 24 bytes per field.
  std::string line = format_rfc3339(time, 6, UtcSuffix::Z);
  line.reserve(line.size() + 8 + target.size() + message.size() + 24 * fields.size());
  line += ' ';
  line += log_level_column(level);
  line += ' ';
  append_escaped(line, target, false);
  line += ": ";
  append_escaped(line, message, false);
  for (const LogField& field : fields) {
    line += ' ';
    // Names and the message are escaped unquoted, so '"' and '\\' stay bare there. Only Text
    // values are quoted.
    append_escaped(line, field.name, false);
    line += '=';
    field.value.append_to(line);
  }
  line += '\n';
  return line;
}

void Logger::log(LogLevel level, std::string_view target, std::string_view message,
                 std::span<const LogField> fields) {
  // A logger with no sink drops every event before the clock is read or any text is built.
  if (!sink_ || !enabled(level, target)) return;
  // The time is read and the line built outside the lock, so threads format in parallel. Lines can
  // therefore reach the sink slightly out of timestamp order.
  const std::string line = format_line(clock_.now(), level, target, message, fields);
  std::lock_guard lock(write_mutex_);
  sink_->write(line);
}

void install_logger(std::shared_ptr<Logger> logger) { global_logger().store(std::move(logger)); }

std::shared_ptr<Logger> installed_logger() { return global_logger().load(); }

bool log_enabled(LogLevel level, std::string_view target) {
  const std::shared_ptr<Logger> logger = installed_logger();
  // Returns false when no logger is installed.
  return logger && logger->enabled(level, target);
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::span<const LogField> fields) {
  if (const std::shared_ptr<Logger> logger = installed_logger()) logger->log(level, target, message, fields);
}

}  // namespace tessaryn
