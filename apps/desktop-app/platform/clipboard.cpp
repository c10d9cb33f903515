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
    const char16_t unit = static_cast<char16_t>(block[2 * i] | (block[2 * i + 1] << 8));
    if (unit == 0) {
      end = i;
      break;
    }
  }
  if (end == units) return std::nullopt;
  text.resize(end);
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
  list.incomplete = count > clipboard_max_paths;
  const std::uint32_t take = std::min<std::uint32_t>(count, clipboard_max_paths);
  for (std::uint32_t i = 0; i < take; ++i) {
    const std::uint32_t length = query.length(i);
    if (length == 0 || length > clipboard_max_path_units) {
      list.incomplete = true;
      continue;
    }
    std::u16string buffer(length + 1, u'\0');
    if (query.read(i, std::span<char16_t>(buffer.data(), buffer.size())) != length) {
      list.incomplete = true;
      continue;
    }
    buffer.resize(length);
    list.paths.push_back(utf16_to_utf8_lossy(buffer));
  }
  return list;
}

bool focus_takes_text(const FocusFacts& facts) {
  if (!facts.automation || !facts.element || !facts.control_type) return true;
  const auto type = *facts.control_type;
  if (type == uia_combo_box || type == uia_edit || type == uia_document) return true;
  return facts.text_pattern || facts.value_pattern;
}

void ClipboardMonitorStop::request() {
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
