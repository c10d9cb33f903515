#pragma once
// Editing the Codex configuration in place: toml++ reads the document and tells where each
// value stands in the text; this editor splices new values into those places and leaves every
// other byte as it was (comments, order, quoting, line endings, a byte-order mark, a missing
// final line feed).
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/toml.hpp"

namespace tessaryn {

// A TOML basic string ("..."), with the escapes TOML requires.
std::string toml_basic_string(std::string_view text);
// A literal string ('...') when the text holds no quote and no control character, else a
// basic string.
std::string toml_plain_string(std::string_view text);
// A single-line array of basic strings: ["a", "b"].
std::string toml_string_array(std::span<const std::string> items);

class CodexTextEditor {
 public:
  // `text` must be the text `document` was parsed from, and both must outlive the editor.
  CodexTextEditor(std::string_view text, const toml::table& document);

  // Replaces a value where it stands; the key, the spacing and a trailing comment stay.
  void replace_value(const toml::node& value, std::string replacement);
  // Removes the whole lines of the key-value pair whose value this is.
  Status remove_key_value(const toml::node& value);
  // Adds `key = value_text` on a line of its own after the last line of `entry` that lies in
  // the same section as `sibling` (a value of the entry), written with the sibling's
  // indentation, key prefix (dotted entries get dotted lines) and spacing around "=".
  Status append_key_value(const toml::table& entry, const toml::node& sibling, std::string_view sibling_key,
                          std::string_view key, std::string_view value_text);

  bool changed() const { return !edits_.empty(); }
  // The text with every edit applied.
  std::string render() const;

  // Byte offset of a source position of the document.
  std::size_t offset(const toml::source_position& position) const;

 private:
  struct Edit {
    std::size_t begin;
    std::size_t end;
    std::string replacement;
  };

  std::size_t line_start_of(std::size_t offset) const;
  // The offset just after the line feed of the line holding `offset`, or the text's end.
  std::size_t line_end_after(std::size_t offset) const;
  void collect_headers(const toml::node& node);
  // [start, end) of the section (between two table headers) holding `offset`.
  std::pair<std::size_t, std::size_t> section_of(std::size_t offset) const;
  void last_end_in(const toml::node& node, std::pair<std::size_t, std::size_t> section, std::size_t& last) const;

  std::string_view text_;
  std::size_t bom_ = 0;
  std::vector<std::size_t> line_starts_;
  std::vector<std::size_t> headers_;  // offsets of "[" of every table header, ascending
  std::vector<Edit> edits_;
};

}  // namespace tessaryn
