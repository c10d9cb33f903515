/*
 * Holds the platform-neutral parts behind the clipboard port: decoding a raw Unicode text block,
 * gathering a drop list through the DropQuery interface, turning a text/uri-list into local paths,
 * judging whether the focused element takes text, and the stop handle of the monitor loop. The
 * parsers cap counts and lengths at the header's limits. When they drop entries they mark the list
 * incomplete rather than failing the whole read.
 */
#include "platform/clipboard.hpp"

#include <algorithm>
#include <cstring>

#include "base/text.hpp"

namespace tessaryn::platform {

std::optional<SecretString> parse_unicode_block(std::span<const std::uint8_t> block) {
  if (block.size() < 2 || block.size() > clipboard_max_text_block || block.size() % 2 != 0) return std::nullopt;
  const std::size_t units = block.size() / 2;
  std::u16string text;
  std::size_t end = units;
  for (std::size_t i = 0; i < units; ++i) {
    // Units are little-endian, so the bytes 0x41, 0x00 give u'A'. The scan only locates the first
    // NUL unit; a block without one yields nothing.
    const char16_t unit = static_cast<char16_t>(block[2 * i] | (block[2 * i + 1] << 8));
    if (unit == 0) {
      end = i;
      break;
    }
  }
  if (end == units) return std::nullopt;
  text.resize(end);
  // Copies only the units before that NUL. For a 10-byte block whose third unit is NUL, end is 2
  // and 4 bytes are copied.
  std::memcpy(text.data(), block.data(), end * 2);
  auto utf8 = utf16_to_utf8(text);
  // The UTF-16 copy held the text too.
  std::fill(text.begin(), text.end(), u'\0');
  if (!utf8) return std::nullopt;
  return SecretString::adopt(std::move(*utf8));
}

std::optional<ClipboardFileList> collect_drop_list(DropQuery& query) {
  const std::uint32_t count = query.count();
  if (count == 0) return std::nullopt;
  ClipboardFileList list;
  // A count over the cap marks the list incomplete up front: 20 files give 16 reads with
  // incomplete already set.
  list.incomplete = count > clipboard_max_paths;
  const std::uint32_t take = std::min<std::uint32_t>(count, clipboard_max_paths);
  for (std::uint32_t i = 0; i < take; ++i) {
    const std::uint32_t length = query.length(i);
    if (length == 0 || length > clipboard_max_path_units) {
      list.incomplete = true;
      continue;
    }
    std::u16string buffer(length + 1, u'\0');
    // The buffer leaves room for the NUL. A read that returns a length other than the first
    // query's answer is skipped rather than trusted.
    if (query.read(i, std::span<char16_t>(buffer.data(), buffer.size())) != length) {
      list.incomplete = true;
      continue;
    }
    buffer.resize(length);
    list.paths.push_back(utf16_to_utf8_lossy(buffer));
  }
  return list;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a complete %XX sequence is decoded, so "%2F" becomes '/'. The i + 2 < size test makes
    // sure both digits exist, so a trailing "%4" is copied literally.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::optional<ClipboardFileList> parse_uri_list(std::string_view text) {
  std::vector<std::string_view> uris;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Lines may end in CRLF. Empty lines and comment lines starting with '#' are not counted as
    // URIs.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] != '#') uris.push_back(line);
    start = end + 1;
  }
  if (uris.empty()) return std::nullopt;
  ClipboardFileList list;
  list.incomplete = uris.size() > clipboard_max_paths;
  for (std::size_t i = 0; i < uris.size() && i < clipboard_max_paths; ++i) {
    std::string path;
    if (uris[i].starts_with("file://")) {
      const std::string_view rest = uris[i].substr(7);
      const auto slash = rest.find('/');
      // Only this machine's files: no host, or "localhost".
      const std::string_view host = rest.substr(0, slash);
      if (slash != std::string_view::npos && (host.empty() || host == "localhost"))
        path = utf8_lossy(percent_decode(rest.substr(slash)));
    }
    // A decoded %00 would put a NUL inside the path, so such a path is dropped like an over-long
    // one. The length is measured in UTF-16 units, the same limit as a drop list.
    if (path.empty() || path.find('\0') != std::string::npos ||
        utf8_to_utf16_lossy(path).size() > clipboard_max_path_units) {
      list.incomplete = true;
      continue;
    }
    list.paths.push_back(std::move(path));
  }
  return list;
}

bool focus_takes_text(const FocusFacts& facts) {
  if (!facts.automation || !facts.element || !facts.control_type) return true;
  const auto type = *facts.control_type;
  // Edit, document and combo box elements take text outright. Any other type takes text only when
  // it exposes a text or value pattern.
  if (type == uia_combo_box || type == uia_edit || type == uia_document) return true;
  return facts.text_pattern || facts.value_pattern;
}

void ClipboardMonitorStop::request() {
  // The flag is set before the waker runs, so the woken loop sees the request. The waker is copied
  // under the lock and called outside it, so it may take its own locks without contending with
  // set_waker.
  requested_.store(true);
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    waker = waker_;
  }
  if (waker) waker();
}

void ClipboardMonitorStop::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

}  // namespace tessaryn::platform
