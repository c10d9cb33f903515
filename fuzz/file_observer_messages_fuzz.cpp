// The reader of the observation pipe's lines. Beyond not crashing: a line that reads as a record
// writes back to a line that reads as the same record, and writing is then stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/file_observer_messages.hpp"

namespace {

template <class Record, class Parse, class Serialize>
void check_round_trip(std::string_view line, Parse parse, Serialize serialize) {
  auto record = parse(line);
  if (!record) return;
  auto written = serialize(*record);
  if (!written) std::abort();  // read text is valid UTF-8, so it can always be written
  auto again = parse(*written);
  if (!again || !(*again == *record)) std::abort();
  auto rewritten = serialize(*again);
  if (!rewritten || *rewritten != *written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  check_round_trip<tessaryn::ObservedOpen>(line, tessaryn::parse_observed_open, tessaryn::serialize_observed_open);
  check_round_trip<tessaryn::ObservedProcessStart>(line, tessaryn::parse_observed_process_start,
                                                    tessaryn::serialize_observed_process_start);
  (void)tessaryn::parse_observed_record(line);
  (void)tessaryn::extract_exe_name(line);
  return 0;
}
