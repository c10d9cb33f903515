#pragma once
// What a path leaves on disk: for the life of a DiskTrail the process logs every event (the
// most verbose level) to a log file in a folder of its own, as the agent does to its log file,
// and the temporary folder (TMPDIR; TEMP and TMP on Windows) is a folder of its own too. A test
// then asks which files there, and in the other folders it names (the state folder, the
// activity queue's), hold its markers.
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn {
class Logger;
}

namespace tessaryn::testing {

class DiskTrail {
 public:
  // Made after the test's own scratch folders: those made while it lives land in its temporary
  // folder.
  explicit DiskTrail(std::string_view name);
  ~DiskTrail();
  DiskTrail(const DiskTrail&) = delete;
  DiskTrail& operator=(const DiskTrail&) = delete;

  std::filesystem::path log_dir() const { return root_ / "logs"; }
  std::filesystem::path temp_dir() const { return root_ / "temp"; }

  // "folder/name: marker N (form)" for each file under the log folder, the temporary folder and
  // `others` that holds one of `markers`.
  std::vector<std::string> holding(std::initializer_list<std::string_view> markers,
                                   std::initializer_list<std::filesystem::path> others = {}) const;

 private:
  std::filesystem::path root_;
  std::shared_ptr<Logger> previous_logger_;
  std::vector<std::pair<std::string, std::optional<std::string>>> previous_environment_;
};

}  // namespace tessaryn::testing
