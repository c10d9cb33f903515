// The sidecar's control replies (status, drain and shutdown) as the agent reads them. Property:
// whatever reads, written back in declared order, reads again as the same record; and a status
// that passes validity still passes after the round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_writer.hpp"
#include "sidecar/sidecar_status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto status = tessaryn::parse_agent_control_status(text)) {
    const std::string written = tessaryn::dump_json(tessaryn::to_ordered_json(*status));
    auto again = tessaryn::parse_agent_control_status(written);
    if (!again || !(*again == *status)) std::abort();
    if (tessaryn::validate_agent_control_status(*status, status->instance_id, status->version) !=
        tessaryn::validate_agent_control_status(*again, again->instance_id, again->version))
      std::abort();
  }
  if (auto reply = tessaryn::parse_accepted_control_response(text)) {
    auto again = tessaryn::parse_accepted_control_response(tessaryn::dump_json(tessaryn::to_ordered_json(*reply)));
    if (!again || !(*again == *reply)) std::abort();
  }
  return 0;
}
