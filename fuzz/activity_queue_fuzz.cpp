// The activity queue file's reader. Beyond not crashing: it reads every text as the generic reader
// of the same record descriptions does (the same queue, or a failure), and a text that reads as a
// queue writes back (records in declared order) to a text that reads as the same queue, and that
// writing is stable.
#include <cstddef>
#include <cstdint>

#include "base/json_writer.hpp"
#include "fuzz_support.hpp"
#include "guard/activity_queue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tessaryn::fuzz::as_text(data, size);
  auto state = tessaryn::parse_queue_state(text);
  auto generic = tessaryn::parse_json_as<tessaryn::QueueState>(text);
  FUZZ_CHECK(state.has_value() == generic.has_value());
  if (!state) return 0;
  FUZZ_CHECK(*state == *generic);
  const std::string written = tessaryn::to_ordered_json(*state).dump();
  auto again = tessaryn::parse_queue_state(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *state);
  FUZZ_CHECK(tessaryn::to_ordered_json(*again).dump() == written);
  return 0;
}
