/*
 * Applies the shared identity rule: a server id of 0 fails even when the service lookup also
 * answers 0, as a stopped service does.
 */
#include "platform/observer_pipe.hpp"

namespace tessaryn::platform {

bool observer_server_verified(std::optional<std::uint32_t> server_process_id,
                              std::optional<std::uint32_t> service_process_id) {
  return server_process_id && service_process_id && *server_process_id != 0 &&
         *server_process_id == *service_process_id;
}

}  // namespace tessaryn::platform
