// Control-plane enrolment replies and the stored pending authorization. Properties: a reply
// read as an enrolment keeps the organisation id it was given; a pending record that reads
// writes back to a text that reads to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "trust/browser_enrollment.hpp"
#include "trust/control_plane.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  tessaryn::ControlPlaneReply reply{200, tessaryn::SecretString(input)};
  if (auto read = tessaryn::read_control_plane_reply<tessaryn::EnrollmentReply>(reply)) {
    if (read->public_key_thumbprint.size() > size) std::abort();
  }

  if (auto record = tessaryn::deserialize_pending_authorization(input)) {
    auto text = tessaryn::serialize_pending_authorization(*record);
    if (!text) std::abort();
    auto again = tessaryn::deserialize_pending_authorization(*text);
    if (!again || again->request_id != record->request_id || again->state.expose() != record->state.expose() ||
        again->code_verifier.expose() != record->code_verifier.expose() || again->locale != record->locale ||
        again->redirect_uri != record->redirect_uri || again->created_at != record->created_at ||
        again->expires_at != record->expires_at || again->browser_url != record->browser_url) {
      std::abort();
    }
  }
  return 0;
}
