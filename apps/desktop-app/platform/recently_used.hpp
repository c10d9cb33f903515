#pragma once
// The desktop's list of recently used files (`recently-used.xbel` in the user's data folder),
// which GTK's file dialogs update on every pick. Only what the dialog watch needs is read: each
// bookmark's local file and the time it was last changed. The file belongs to the user's other
// programs, so anything unexpected in it is skipped, never trusted.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace tessaryn {

inline constexpr std::string_view recently_used_file_name = "recently-used.xbel";
// A larger list is not read at all.
inline constexpr std::size_t recently_used_max_bytes = 16 * 1024 * 1024;

struct RecentlyUsedEntry {
  std::string path;       // absolute local path, valid UTF-8
  std::string modified;   // the bookmark's "modified" attribute as written (RFC 3339)
  bool operator==(const RecentlyUsedEntry&) const = default;
};

// The bookmarks whose href is a file: URI naming an absolute local path (percent-decoded, valid
// UTF-8, no NUL), in document order; every other bookmark is left out.
std::vector<RecentlyUsedEntry> parse_recently_used(std::string_view xbel);

// Per file extension (lower-cased, "" for none), the path of the most recently modified entry;
// a tie goes to the later entry in the document.
std::map<std::string, std::string> recently_used_history(const std::vector<RecentlyUsedEntry>& entries);

// The document for these entries (used by tests and the round-trip check).
std::string write_recently_used(const std::vector<RecentlyUsedEntry>& entries);

}  // namespace tessaryn
