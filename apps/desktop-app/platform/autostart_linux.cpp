/*
 * Keeps a launch-at-login entry as a desktop file named after the entry, in the autostart folder
 * under the roaming configuration folder. Every public call first goes through entry_file, which
 * checks the name and builds the path. Enabling writes the whole file through a temporary file and
 * a rename. Checking scans the [Desktop Entry] group for either switch-off key, and disabling
 * unlinks the file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "platform/autostart.hpp"
#include "platform/path_utf8.hpp"
#include "platform/known_folders.hpp"

namespace tessaryn::platform {
namespace {

std::string system_message(int code) { return std::system_category().message(code); }

// Rejects names that would leave the autostart folder or break the file name: empty, ".", "..",
// any '/', and control bytes below 0x20 or 0x7F. For example, "../x" fails on its '/'.
bool plain_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

Result<std::filesystem::path> entry_file(const AutostartEntry& entry) {
  if (!plain_entry_name(entry.name)) return fail("The launch-at-login entry's name is not usable.");
  const auto config = known_folder(KnownFolder::roaming_app_data);
  if (!config) return fail("There is no configuration folder for launch at login.");
  return *config / "autostart" / (entry.name + ".desktop");
}

// Strips leading spaces and tabs, and trailing spaces, tabs and carriage returns, so lines ending
// in CRLF still compare equal. "  Hidden = true\r" becomes "Hidden = true", and a blank line
// becomes empty.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// Escapes one character at a time, so a backslash that this function added is never escaped a
// second time.
std::string desktop_string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Applies two layers: the Exec quoting rules first, then key-file escaping over the quoted result.
// For example, a\b% becomes "a\\b%%" and then "a\\\\b%%".
std::string desktop_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return desktop_string_value(quoted);
}

Status replace_file_contents(const std::filesystem::path& file, std::string_view contents) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return fail("The folder " + path_to_utf8_lossy(file.parent_path()) + " could not be created: " + error.message());
  // The random suffix keeps temporary names apart. O_EXCL and O_NOFOLLOW make an existing file or
  // link at that name fail the open instead of being written through.
  std::random_device random;
  const auto temporary = file.parent_path() / ("." + file.filename().native() + "." +
                                               std::to_string(random()) + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("The file " + path_to_utf8_lossy(file) + " could not be written: " + system_message(errno));
  std::string_view left = contents;
  int code = 0;
  // Loops over partial writes and retries writes cut short by a signal (EINTR).
  while (!left.empty()) {
    const ssize_t put = ::write(fd, left.data(), left.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      code = errno;
      break;
    }
    left.remove_prefix(static_cast<std::size_t>(put));
  }
  // The data is flushed to disk before the rename. close runs even after a failure, and only the
  // first error code is kept.
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  // The rename replaces the target in one step within the same folder, so a reader sees either the
  // old file or the new one.
  if (code == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) code = errno;
  // On any failure the temporary file is removed and the target is left untouched.
  if (code != 0) {
    ::unlink(temporary.c_str());
    return fail("The file " + path_to_utf8_lossy(file) + " could not be written: " + system_message(code));
  }
  return {};
}

Result<bool> autostart_is_enabled(const AutostartEntry& entry) {
  auto file = entry_file(entry);
  if (!file) return fail(file.error());
  std::error_code error;
  // A missing file or folder means not enabled; any other error checking it is reported.
  if (!std::filesystem::exists(*file, error)) {
    if (error && error != std::errc::no_such_file_or_directory) {
      return fail("The launch-at-login entry could not be read: " + error.message());
    }
    return false;
  }
  std::ifstream in(*file, std::ios::binary);
  if (!in) return fail("The launch-at-login entry could not be read.");
  // The desktop's settings switch an entry off with one of these keys in its main group.
  bool in_main_group = false;
  std::string line;
  // A group header starts or ends the main group. Lines without '=' and keys outside [Desktop
  // Entry] are ignored, and with neither switch-off key present the entry counts as enabled.
  while (std::getline(in, line)) {
    const std::string text = trim(line);
    if (text.starts_with('[')) {
      in_main_group = text == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = trim(std::string_view(text).substr(0, equals));
    const std::string value = trim(std::string_view(text).substr(equals + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

Status autostart_enable(const AutostartEntry& entry) {
  auto file = entry_file(entry);
  if (!file) return fail(file.error());
  if (entry.executable.empty()) return fail("The program to launch at login is not named.");
  auto program = path_to_utf8(entry.executable);
  if (!program) return fail("The program to launch at login has a path that is not valid Unicode text.");
  // The program and each argument are quoted separately and joined by single spaces.
  std::string exec = desktop_exec_argument(*program);
  for (const auto& argument : entry.arguments) exec += " " + desktop_exec_argument(argument);
  std::ostringstream text;
  // X-GNOME-Autostart-enabled=true is written explicitly, so rewriting a file that was switched
  // off turns it back on.
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Version=1.0\n"
       << "Name=" << desktop_string_value(entry.name) << "\n"
       << "Exec=" << exec << "\n"
       << "Terminal=false\n"
       << "StartupNotify=false\n"
       << "X-GNOME-Autostart-enabled=true\n";
  return replace_file_contents(*file, text.str());
}

Status autostart_disable(const AutostartEntry& entry) {
  auto file = entry_file(entry);
  if (!file) return fail(file.error());
  // A file that is already gone (ENOENT) counts as removed.
  if (::unlink(file->c_str()) != 0 && errno != ENOENT) {
    return fail("The launch-at-login entry could not be removed: " + system_message(errno));
  }
  return {};
}

}  // namespace tessaryn::platform
