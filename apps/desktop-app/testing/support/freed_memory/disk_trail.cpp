/*
 * Redirects a test process's logging and temporary folder into a trail folder of its own for the
 * life of a DiskTrail, then searches those folders for markers. The constructor creates logs and
 * temp under the scratch root, installs a trace-level logger that writes to tessaryn-desktop.log,
 * and points each temporary-folder variable at temp, saving the old logger and values first. The
 * destructor puts the saved values and logger back. holding runs files_holding_markers over logs,
 * temp and any extra folders, and prefixes each hit with its folder's label.
 */
#include "disk_trail.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/logging.hpp"
#include "freed_memory_check.hpp"
#include "platform/file_info.hpp"
#include "platform/path_utf8.hpp"
#include "testing/support/test_support.hpp"

#ifdef _WIN32
#include "base/text.hpp"
#endif

namespace tessaryn::testing {

namespace {

// The agent's file sink over a file this sink closes when the last logger holding it goes.
class OwnedFileSink final : public LogSink {
 public:
  // Keeps the raw FILE* beside the FileSink so that this object, not the sink, closes it when the
  // last shared_ptr holding the sink is released.
  explicit OwnedFileSink(std::FILE* file) : file_(file), sink_(file) {}
  ~OwnedFileSink() override { std::fclose(file_); }
  void write(std::string_view line) override { sink_.write(line); }

 private:
  std::FILE* file_;
  FileSink sink_;
};

#ifdef _WIN32
const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
#endif

// Returns nullopt for an unset variable, so the destructor can tell "unset" apart from "set to an
// empty string" when restoring.
std::optional<std::string> environment_value(const std::string& name) {
#ifdef _WIN32
  const std::u16string wide_name = utf8_to_utf16_lossy(name);
  const wchar_t* value = _wgetenv(wide(wide_name));
  if (value == nullptr) return std::nullopt;
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(value)));
#else
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

// On Windows an absent value is passed as an empty string; elsewhere an absent value unsets the
// variable.
void set_environment_value(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // The C runtime's table and the process's block both: children and GetTempPath read the latter.
  const std::u16string wide_name = utf8_to_utf16_lossy(name);
  const std::u16string wide_value = utf8_to_utf16_lossy(value.value_or(""));
  _wputenv_s(wide(wide_name), wide(wide_value));
#else
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
#endif
}

#ifdef _WIN32
constexpr std::initializer_list<const char*> temporary_variables = {"TEMP", "TMP"};
#else
constexpr std::initializer_list<const char*> temporary_variables = {"TMPDIR"};
#endif

constexpr std::string_view log_file_name = "tessaryn-desktop.log";

}  // namespace

// The trail's root is the scratch folder named after the test with "-trail" appended, so two
// trails with different names never share folders.
DiskTrail::DiskTrail(std::string_view name) : root_(scratch_dir(std::string(name) + "-trail")) {
  std::filesystem::create_directories(log_dir());
  std::filesystem::create_directories(temp_dir());
  // Saved before any logger is installed, so the destructor can reinstall exactly what was active
  // before.
  previous_logger_ = installed_logger();
  // If the log file cannot be opened, no logger is installed and the previous one keeps receiving
  // events.
  if (std::FILE* file = platform::open_file_for_append(log_dir() / log_file_name)) {
    install_logger(std::make_shared<Logger>(LogFilter::parse("trace"), std::make_shared<OwnedFileSink>(file)));
  }
  for (const char* variable : temporary_variables) {
    // Each old value is recorded before it is overwritten, so the destructor can restore it.
    previous_environment_.emplace_back(variable, environment_value(variable));
    set_environment_value(variable, platform::path_to_utf8_lossy(temp_dir()));
  }
}

DiskTrail::~DiskTrail() {
  // The environment is restored first, then the saved logger is put back, which drops this trail's
  // logger and closes its file.
  for (const auto& [variable, value] : previous_environment_) set_environment_value(variable, value);
  install_logger(previous_logger_);
}

std::vector<std::string> DiskTrail::holding(std::initializer_list<std::string_view> markers,
                                            std::initializer_list<std::filesystem::path> others) const {
  std::vector<std::string> found;
  // Each hit from files_holding_markers is already "relative/path: marker N (form)"; the label
  // turns it into, for example, "logs/tessaryn-desktop.log: marker 0 (plain)".
  auto scan = [&](const std::string& label, const std::filesystem::path& folder) {
    for (std::string& hit : files_holding_markers(folder, markers)) found.push_back(label + "/" + std::move(hit));
  };
  scan("logs", log_dir());
  scan("temp", temp_dir());
  for (const std::filesystem::path& other : others) scan(other.filename().string(), other);
  return found;
}

}  // namespace tessaryn::testing
