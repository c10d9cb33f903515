/*
 * Edits a Codex TOML configuration as text, so bytes that are not edited stay as they were. The
 * constructor indexes line starts and the byte offsets of table headers from the parsed document;
 * offset turns the parser's 1-based line and code-point column into a byte offset. replace_value,
 * remove_key_value and append_key_value only queue edits against the original text, and render
 * applies them to a copy. The string helpers produce the value texts.
 */
#include "mcp/codex_editor.hpp"

#include <algorithm>
#include <cstdio>

#include "base/text.hpp"

namespace tessaryn {

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char escape[8];
          // The six escape characters and the terminating zero fit the eight-byte array.
          std::snprintf(escape, sizeof escape, "\\u%04X", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string toml_plain_string(std::string_view text) {
  // A literal string needs no escaping: C:\tools becomes 'C:\tools', while it's contains a quote
  // and falls back to a basic string.
  const bool literal = std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\'' || byte < 0x20 || byte == 0x7F;
  });
  if (!literal) return toml_basic_string(text);
  return "'" + std::string(text) + "'";
}

// Items are always basic strings; an empty list gives [].
std::string toml_string_array(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += toml_basic_string(items[i]);
  }
  out += ']';
  return out;
}

CodexTextEditor::CodexTextEditor(std::string_view text, const toml::table& document) : text_(text) {
  if (text_.starts_with("\xEF\xBB\xBF")) bom_ = 3;
  // Entry n-1 is the offset of line n; a final line feed adds an entry equal to the text's size.
  line_starts_.push_back(0);
  for (std::size_t i = 0; i < text_.size(); ++i) {
    if (text_[i] == '\n') line_starts_.push_back(i + 1);
  }
  collect_headers(document);
  // Collection follows the document's tree, not the text, and section_of's binary search needs the
  // headers in text order.
  std::sort(headers_.begin(), headers_.end());
}

std::size_t CodexTextEditor::offset(const toml::source_position& position) const {
  if (position.line == 0 || position.line > line_starts_.size()) return text_.size();
  std::size_t at = line_starts_[position.line - 1] + (position.line == 1 ? bom_ : 0);
  // Columns count code points, from 1.
  for (std::size_t column = 1; column < position.column && at < text_.size() && text_[at] != '\n'; ++column) {
    at += decode_utf8_at(text_, at).length;
  }
  return std::min(at, text_.size());
}

std::size_t CodexTextEditor::line_start_of(std::size_t at) const {
  // line_starts_ begins with 0, so upper_bound never returns the first entry and the step back
  // stays valid.
  auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), at);
  // A byte-order mark belongs to no line: a line copied or removed never takes it along.
  return std::max(*(it - 1), bom_);
}

std::size_t CodexTextEditor::line_end_after(std::size_t at) const {
  const std::size_t feed = text_.find('\n', at);
  // The end includes the line feed; a last line without one ends at the text's end.
  return feed == std::string_view::npos ? text_.size() : feed + 1;
}

void CodexTextEditor::collect_headers(const toml::node& node) {
  if (const toml::table* table = node.as_table()) {
    if (table->is_inline()) return;
    const std::size_t at = offset(table->source().begin);
    // Only tables whose position starts with "[" count as headers, which leaves out inline tables
    // and any table that has no header line.
    if (table->source().begin.line != 0 && at < text_.size() && text_[at] == '[') headers_.push_back(at);
    for (const auto& [key, child] : *table) collect_headers(child);
  } else if (const toml::array* array = node.as_array()) {
    for (const toml::node& element : *array) collect_headers(element);
  }
}

std::pair<std::size_t, std::size_t> CodexTextEditor::section_of(std::size_t at) const {
  // A section runs from the last header at or before the offset to the next header; offsets before
  // the first header belong to the root section starting at 0.
  auto next = std::upper_bound(headers_.begin(), headers_.end(), at);
  const std::size_t end = next == headers_.end() ? text_.size() : *next;
  const std::size_t begin = next == headers_.begin() ? 0 : *(next - 1);
  return {begin, end};
}

void CodexTextEditor::last_end_in(const toml::node& node, std::pair<std::size_t, std::size_t> section,
                                  std::size_t& last) const {
  const toml::table* table = node.as_table();
  const toml::array* array = node.as_array();
  // An array counts as an array of tables when its first element is a table that is not inline.
  const bool array_of_tables = array != nullptr && !array->empty() && array->front().is_table() &&
                               !array->front().as_table()->is_inline();
  // Tables and arrays of tables are descended rather than measured, so only values and inline
  // containers set an end.
  if ((table != nullptr && !table->is_inline()) || array_of_tables) {
    if (table != nullptr) {
      for (const auto& [key, child] : *table) last_end_in(child, section, last);
    } else {
      for (const toml::node& element : *array) last_end_in(element, section, last);
    }
    return;
  }
  if (node.source().begin.line == 0) return;
  const std::size_t begin = offset(node.source().begin);
  const std::size_t end = offset(node.source().end);
  // Only values beginning inside the section move last, so entries of other sections never pull
  // the insertion point away.
  if (begin >= section.first && begin < section.second && end > last) last = end;
}

void CodexTextEditor::replace_value(const toml::node& value, std::string replacement) {
  // Only the value's own range is replaced; the key and any comment after it stay.
  edits_.push_back({offset(value.source().begin), offset(value.source().end), std::move(replacement)});
}

Status CodexTextEditor::remove_key_value(const toml::node& value) {
  const std::size_t begin = offset(value.source().begin);
  const std::size_t end = offset(value.source().end);
  const std::size_t line_begin = line_start_of(begin);
  const std::size_t line_end = line_end_after(end);
  // What follows the value on its last line may only be white space or a comment.
  const std::string_view tail = text_.substr(end, line_end - end);
  const auto first = tail.find_first_not_of(" \t\r\n");
  // Text other than white space or a comment after the value means removing the whole line would
  // delete more than this key.
  if (first != std::string_view::npos && tail[first] != '#') {
    return fail("An MCP client configuration could not be encoded.");
  }
  std::size_t remove_begin = line_begin;
  // The file's last line has no line feed: the one before it goes instead, so that no line
  // feed is added.
  if (line_end == text_.size() && (line_end == 0 || text_[line_end - 1] != '\n') && line_begin > 0) {
    remove_begin = line_begin - 1;
    if (remove_begin > 0 && text_[remove_begin - 1] == '\r') --remove_begin;
  }
  edits_.push_back({remove_begin, line_end, std::string()});
  return {};
}

Status CodexTextEditor::append_key_value(const toml::table& entry, const toml::node& sibling,
                                         std::string_view sibling_key, std::string_view key,
                                         std::string_view value_text) {
  const std::size_t sibling_begin = offset(sibling.source().begin);
  const auto section = section_of(sibling_begin);
  std::size_t last = offset(sibling.source().end);
  // The new line goes after the last value of this entry inside the sibling's section, even a
  // multi-line one.
  for (const auto& [child_key, child] : entry) last_end_in(child, section, last);

  // The new line copies the sibling's line up to its value: indentation, key and "=".
  const std::size_t sibling_line = line_start_of(sibling_begin);
  const std::string_view prefix = text_.substr(sibling_line, sibling_begin - sibling_line);
  // For the line "  command = ", the key text is "  command", the spacing " " and the tail "= ",
  // so adding args gives "  args = " followed by the value.
  const std::size_t equals = prefix.rfind('=');
  if (equals == std::string_view::npos) return fail("An MCP client configuration could not be encoded.");
  std::string_view key_text = prefix.substr(0, equals);
  const std::size_t key_end = key_text.find_last_not_of(" \t");
  if (key_end == std::string_view::npos) return fail("An MCP client configuration could not be encoded.");
  const std::string_view spacing = key_text.substr(key_end + 1);
  key_text = key_text.substr(0, key_end + 1);
  std::size_t cut = std::string_view::npos;
  // The sibling key may be bare, double- or single-quoted; with mcp_servers.x.command the cut
  // keeps "mcp_servers.x." and the new key becomes mcp_servers.x.args.
  for (std::string quoted : {std::string(sibling_key), "\"" + std::string(sibling_key) + "\"",
                             "'" + std::string(sibling_key) + "'"}) {
    if (key_text.ends_with(quoted)) {
      cut = key_text.size() - quoted.size();
      break;
    }
  }
  if (cut == std::string_view::npos) return fail("An MCP client configuration could not be encoded.");
  // The segment must start the key or follow a dot (not be the tail of a longer bare key).
  if (cut > 0) {
    const std::string_view before = key_text.substr(0, cut);
    const auto previous = before.find_last_not_of(" \t");
    // A bare key "mycommand" ends with "command", but the preceding "y" is not a dot, so it is
    // rejected.
    if (previous != std::string_view::npos && before[previous] != '.') {
      return fail("An MCP client configuration could not be encoded.");
    }
  }
  std::string line = std::string(key_text.substr(0, cut)) + std::string(key) + std::string(spacing) +
                     std::string(prefix.substr(equals)) + std::string(value_text);

  const std::size_t insert_at = line_end_after(last);
  if (insert_at > 0 && text_[insert_at - 1] == '\n') {
    // The new line ends the way the line it follows does, CRLF or LF.
    const bool crlf = insert_at >= 2 && text_[insert_at - 2] == '\r';
    line += crlf ? "\r\n" : "\n";
  } else {
    // After a last line without a line feed: the line feed goes before the new line, in the
    // style of the line above.
    const std::size_t previous_feed = insert_at == 0 ? std::string_view::npos : text_.rfind('\n', insert_at - 1);
    // The line ending is taken from the line feed before the final line, and plain LF is used when
    // there is none.
    const bool crlf = previous_feed != std::string_view::npos && previous_feed > 0 && text_[previous_feed - 1] == '\r';
    line = (crlf ? "\r\n" : "\n") + line;
  }
  edits_.push_back({insert_at, insert_at, std::move(line)});
  return {};
}

std::string CodexTextEditor::render() const {
  std::vector<const Edit*> order;
  for (const Edit& edit : edits_) order.push_back(&edit);
  // From the end backwards, so that earlier offsets stay valid; at one offset a removal goes
  // before an insertion, so the insertion is not removed with it.
  std::sort(order.begin(), order.end(), [](const Edit* a, const Edit* b) {
    // Edits at higher offsets never shift lower ones, so each edit's original offsets still apply
    // when it is reached.
    return a->begin != b->begin ? a->begin > b->begin : a->end > b->end;
  });
  std::string out(text_);
  // A zero-length range inserts and an empty replacement deletes.
  for (const Edit* edit : order) out.replace(edit->begin, edit->end - edit->begin, edit->replacement);
  return out;
}

}  // namespace tessaryn
