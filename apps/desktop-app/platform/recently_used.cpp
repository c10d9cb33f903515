/*
 * Reads the desktop's XBEL list of recently used files with a small forward scanner instead of an
 * XML parser. parse_recently_used walks the text, skips comments and CDATA, and passes each
 * bookmark start tag to read_tag. read_tag decodes attribute values through decode_attribute and
 * append_reference. An entry is kept only when local_path_of accepts its href and its modified
 * time parses as RFC 3339. recently_used_history reduces those entries to the newest path per
 * extension, and write_recently_used produces a document in the form the parser accepts.
 */
#include "platform/recently_used.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/text.hpp"
#include "base/url.hpp"

namespace tessaryn {
namespace {

// Comments and CDATA sections: whatever they hold is text, never markup.
struct TextSection {
  std::string_view start;
  std::string_view end;
};
// At every '<', these starts are checked before the bookmark name, and the scan resumes after the
// matching end, so a "<bookmark" inside a comment or CDATA is never read; a missing end stops the
// scan.
constexpr TextSection text_sections[] = {{"<!--", "-->"}, {"<![CDATA[", "]]>"}};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Appends the code point of a character reference; false for one XML does not allow.
bool append_reference(std::string& out, std::string_view digits, int base) {
  // Eight digits at most keeps the accumulation within 32 bits in either base: 0xFFFFFFFF and
  // 99999999 both fit.
  if (digits.empty() || digits.size() > 8) return false;
  std::uint32_t value = 0;
  for (char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    // For example "#x41" gives digits "41" in base 16: 4*16+1 = 65, appended as "A".
    value = value * base + static_cast<std::uint32_t>(digit);
  }
  // Zero, values above U+10FFFF and surrogate halves are refused.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  append_utf8(out, static_cast<char32_t>(value));
  return true;
}

std::optional<std::string> decode_attribute(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    // A raw '<' inside a value is not well-formed XML, so the whole value is refused.
    if (raw[i] == '<') return std::nullopt;
    if (raw[i] != '&') {
      out += raw[i++];
      continue;
    }
    // The reference runs to the next ';'; for "a&amp;b" the name is "amp" and i moves just past
    // the ';'.
    const auto end = raw.find(';', i);
    if (end == std::string_view::npos) return std::nullopt;
    const auto name = raw.substr(i + 1, end - i - 1);
    if (name == "amp") out += '&';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.starts_with("#x")) {
      if (!append_reference(out, name.substr(2), 16)) return std::nullopt;
    } else if (name.starts_with("#")) {
      // The "#x" branch must come first because every hex reference also starts with "#"; here
      // "#65" gives "A".
      if (!append_reference(out, name.substr(1), 10)) return std::nullopt;
    } else {
      // Any other named entity refuses the value.
      return std::nullopt;
    }
    i = end + 1;
  }
  return out;
}

// The local path a file: URI names, or none.
std::optional<std::string> local_path_of(std::string_view href) {
  constexpr std::string_view scheme = "file://";
  // The scheme is compared without regard to case.
  if (href.size() < scheme.size() || !ascii_iequals(href.substr(0, scheme.size()), scheme)) return std::nullopt;
  href.remove_prefix(scheme.size());
  if (ascii_iequals(href.substr(0, 9), "localhost")) href.remove_prefix(9);
  if (href.empty() || href.front() != '/') return std::nullopt;
  // The query and fragment check runs before decoding, so an encoded "%3F" stays part of the file
  // name.
  if (href.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  std::string path = percent_decode(href);
  // A "%00" or decoded bytes that are not UTF-8 refuse the path.
  if (path.find('\0') != std::string::npos || !is_valid_utf8(path)) return std::nullopt;
  return path;
}

struct Tag {
  std::optional<std::string> href;
  std::optional<std::string> modified;
  // Cleared by any malformed or repeated attribute; read_tag still tries to reach the end of the
  // tag so the caller's position moves past it.
  bool valid = true;
};

// Reads the attributes from `pos` (just after the element name) to the end of the start tag.
Tag read_tag(std::string_view text, std::size_t& pos) {
  Tag tag;
  for (;;) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    // The text ends before the tag closes.
    if (pos >= text.size()) {
      tag.valid = false;
      return tag;
    }
    // Both ">" and a self-closing "/>" end the tag, and pos is left just after them.
    if (text[pos] == '>' || text.substr(pos, 2) == "/>") {
      pos += text[pos] == '>' ? 1 : 2;
      return tag;
    }
    const auto name_start = pos;
    while (pos < text.size() && !is_space(text[pos]) && text[pos] != '=' && text[pos] != '>' && text[pos] != '/') ++pos;
    const auto name = text.substr(name_start, pos - name_start);
    while (pos < text.size() && is_space(text[pos])) ++pos;
    if (name.empty() || pos >= text.size() || text[pos] != '=') {
      tag.valid = false;
      return tag;
    }
    ++pos;
    while (pos < text.size() && is_space(text[pos])) ++pos;
    if (pos >= text.size() || (text[pos] != '"' && text[pos] != '\'')) {
      tag.valid = false;
      return tag;
    }
    const char quote = text[pos++];
    const auto end = text.find(quote, pos);
    if (end == std::string_view::npos) {
      tag.valid = false;
      // With no closing quote, the rest of the text cannot be scanned reliably, so pos jumps to
      // the end and the caller's loop stops.
      pos = text.size();
      return tag;
    }
    auto value = decode_attribute(text.substr(pos, end - pos));
    pos = end + 1;
    if (!value) {
      tag.valid = false;
      // A value that fails to decode marks the tag invalid, but reading goes on so pos still
      // reaches the tag's end.
      continue;
    }
    // A repeated attribute makes the element malformed.
    if (name == "href") {
      if (tag.href) tag.valid = false;
      // Attributes other than href and modified are read and then dropped.
      tag.href = std::move(value);
    } else if (name == "modified") {
      if (tag.modified) tag.valid = false;
      tag.modified = std::move(value);
    }
  }
}

std::string file_extension(std::string_view path) {
  // When there is no '/', npos + 1 wraps to 0, so the whole path is the name.
  const auto name = path.substr(path.find_last_of('/') + 1);
  const auto dot = name.find_last_of('.');
  // A name that starts with its only dot, such as ".bashrc", has no extension; "a.TAR.GZ" gives
  // "gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

}  // namespace

std::vector<RecentlyUsedEntry> parse_recently_used(std::string_view xbel) {
  std::vector<RecentlyUsedEntry> entries;
  // An oversized list yields no entries at all.
  if (xbel.size() > recently_used_max_bytes) return entries;
  constexpr std::string_view element = "<bookmark";
  std::size_t pos = 0;
  while (pos < xbel.size()) {
    const auto open = xbel.find('<', pos);
    if (open == std::string_view::npos) break;
    const auto section = std::find_if(std::begin(text_sections), std::end(text_sections),
                                      [&](const TextSection& s) { return xbel.substr(open, s.start.size()) == s.start; });
    if (section != std::end(text_sections)) {
      const auto end = xbel.find(section->end, open + section->start.size());
      if (end == std::string_view::npos) break;
      pos = end + section->end.size();
      continue;
    }
    // Any other '<' is passed by one character, so the next find moves to the following '<'.
    pos = open + 1;
    if (xbel.substr(open, element.size()) != element) continue;
    const auto after = open + element.size();
    // The name must end here, so "<bookmarks" or "<bookmark:x" is not taken for a bookmark.
    if (after >= xbel.size() || !(is_space(xbel[after]) || xbel[after] == '>' || xbel[after] == '/')) continue;
    pos = after;
    Tag tag = read_tag(xbel, pos);
    if (!tag.valid || !tag.href || !tag.modified) continue;
    auto path = local_path_of(*tag.href);
    // The modified time only has to parse; the entry stores the text as it was written.
    if (!path || !parse_rfc3339(*tag.modified)) continue;
    entries.push_back({std::move(*path), std::move(*tag.modified)});
  }
  return entries;
}

std::map<std::string, std::string> recently_used_history(const std::vector<RecentlyUsedEntry>& entries) {
  std::map<std::string, std::pair<SystemTime, std::string>> newest;
  for (const auto& entry : entries) {
    auto time = parse_rfc3339(entry.modified);
    if (!time) continue;
    auto ext = file_extension(entry.path);
    auto found = newest.find(ext);
    // With ">=", an entry whose time equals the stored one replaces it, so the later entry in the
    // list wins a tie.
    if (found == newest.end() || *time >= found->second.first) newest[ext] = {*time, entry.path};
  }
  std::map<std::string, std::string> history;
  for (auto& [ext, value] : newest) history.emplace(ext, std::move(value.second));
  return history;
}

std::string write_recently_used(const std::vector<RecentlyUsedEntry>& entries) {
  auto escape = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
      }
    }
    return out;
  };
  auto encode_path = [](std::string_view path) {
    // Bytes outside letters, digits, "/-_.~" become '%' plus two hex digits, high nibble first; a
    // space (0x20) gives "%20".
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                        c == '-' || c == '_' || c == '.' || c == '~';
      if (keep) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  };
  // Each entry's modified text is written into the added, modified and visited attributes.
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xbel version=\"1.0\">\n";
  for (const auto& entry : entries) {
    out += "  <bookmark href=\"file://" + escape(encode_path(entry.path)) + "\" added=\"" + escape(entry.modified) +
           "\" modified=\"" + escape(entry.modified) + "\" visited=\"" + escape(entry.modified) + "\">\n  </bookmark>\n";
  }
  out += "</xbel>\n";
  return out;
}

}  // namespace tessaryn
