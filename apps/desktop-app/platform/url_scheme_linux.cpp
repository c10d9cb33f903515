/*
 * Registers a URL scheme on Linux in two steps: it writes the handler's desktop entry into the
 * data folder's applications directory, then rewrites mimeapps.list in the config folder so that
 * the entry is the default for x-scheme-handler/{scheme}. The text edit is done by
 * set_default_application with line helpers that split, trim and read keys, so lines outside the
 * one key are kept as they were and a second run produces the same file.
 */
#include <fstream>
#include <sstream>
#include <vector>

#include "base/constants.hpp"
#include "platform/autostart.hpp"
#include "platform/path_utf8.hpp"
#include "platform/known_folders.hpp"
#include "platform/url_scheme.hpp"

namespace tessaryn::platform {
namespace {

// Leading spaces and tabs are dropped; a trailing '\r' is also dropped, so files with CRLF endings
// compare the same.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// A final newline adds no empty last line, but blank lines in the middle are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.emplace_back(text);
      break;
    }
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_group_header(std::string_view line) { return trim(line).starts_with('['); }

// A line with no '=' has the empty key, which no mime type matches.
std::string key_of(std::string_view line) {
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) return {};
  return trim(line.substr(0, equals));
}

}  // namespace

std::string url_scheme_handler_file_name() {
  return std::string(constants::application_identifier) + "-handler.desktop";
}

std::string set_default_application(std::string_view mimeapps, std::string_view mime_type,
                                    std::string_view handler) {
  const std::string wanted = std::string(mime_type) + "=" + std::string(handler) + ";";
  std::vector<std::string> lines = split_lines(mimeapps);
  std::vector<std::string> out;
  bool in_defaults = false;
  bool written = false;
  // The out index just past the defaults group, set only when that group ends without the key
  // already written.
  std::size_t group_end = std::string::npos;  // where to add the line in the group
  for (const auto& line : lines) {
    if (is_group_header(line)) {
      // A new header closes the defaults group; e.g. for "[Default Applications]\na=b\n\n[Other]"
      // group_end becomes 3, the blank line's successor.
      if (in_defaults && !written && group_end == std::string::npos) group_end = out.size();
      in_defaults = trim(line) == "[Default Applications]";
      out.push_back(line);
      continue;
    }
    // Only keys inside [Default Applications] are replaced; the same key in other groups is copied
    // unchanged.
    if (in_defaults && key_of(line) == mime_type) {
      // The first such line takes the new value; a repeated key would only confuse readers.
      if (!written) out.push_back(wanted);
      written = true;
      continue;
    }
    out.push_back(line);
  }
  // The defaults group was the last one in the file, so it ends at the end of out.
  if (in_defaults && !written && group_end == std::string::npos) group_end = out.size();
  if (!written) {
    if (group_end != std::string::npos) {
      // After the group's last non-blank line.
      std::size_t at = group_end;
      while (at > 0 && trim(out[at - 1]).empty()) --at;
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), wanted);
    } else {
      // A blank line separates the new group from existing text, unless the file is empty or
      // already ends with a blank line.
      if (!out.empty() && !trim(out.back()).empty()) out.emplace_back();
      out.emplace_back("[Default Applications]");
      out.push_back(wanted);
    }
  }
  std::string text;
  // Every line ends with "\n", so a file that lacked a final newline gains one.
  for (const auto& line : out) text += line + "\n";
  return text;
}

Status register_url_scheme(std::string_view scheme, const std::filesystem::path& executable,
                           std::string_view description) {
  if (!is_usable_url_scheme(scheme)) return fail("The URL scheme is not usable.");
  if (executable.empty()) return fail("The program for the URL scheme is not named.");
  // The local data and roaming folders stand for the XDG data and config folders named in the
  // header.
  const auto data = known_folder(KnownFolder::local_app_data);
  const auto config = known_folder(KnownFolder::roaming_app_data);
  if (!data || !config) return fail("There is no folder for the URL scheme's handler.");

  const std::string handler = url_scheme_handler_file_name();
  auto exe = path_to_utf8(executable);
  if (!exe) return fail("The program for the URL scheme has a path that is not valid Unicode text.");
  // %u stays outside the quotes: field codes may not be quoted, and the launcher hands the URL
  // over as one argument without a shell.
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Version=1.0\n"
        << "Name=" << desktop_string_value(description) << "\n"
        << "Exec=" << desktop_exec_argument(*exe) << " %u\n"
        << "Terminal=false\n"
        << "NoDisplay=true\n"
        << "MimeType=x-scheme-handler/" << scheme << ";\n";
  // The entry is written before the defaults list, so a failure on mimeapps.list leaves the entry
  // in place without being the default.
  if (auto written = replace_file_contents(*data / "applications" / handler, entry.str()); !written) {
    return written;
  }

  const auto mimeapps = *config / "mimeapps.list";
  std::string current;
  {
    std::error_code error;
    // A missing file is treated as empty text; with the error_code form a failed check also counts
    // as missing.
    if (std::filesystem::exists(mimeapps, error)) {
      std::ifstream in(mimeapps, std::ios::binary);
      if (!in) return fail("The default applications list could not be read.");
      current.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  const std::string updated =
      set_default_application(current, "x-scheme-handler/" + std::string(scheme), handler);
  // Skipping an unchanged file keeps repeated registrations from rewriting mimeapps.list.
  if (updated == current) return {};
  return replace_file_contents(mimeapps, updated);
}

}  // namespace tessaryn::platform
