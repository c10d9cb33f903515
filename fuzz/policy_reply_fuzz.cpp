// The verification of a policy reply (outside input from the protection service): the JSON
// reader, the DSSE envelope, base64url, the signatures and the bundle reading behind them.
// Property: requiring signatures never accepts more: whatever is accepted with signatures
// required is accepted without, as the same bundle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trust/policy_signature.hpp"
#include "testing/fake_control_plane/device_trust_routes.hpp"

using namespace tessaryn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string anchors = testing::test_policy_anchor_json();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const SystemTime now = SystemTime(std::chrono::seconds(1769850301));
  auto required = verify_policy_reply(body, PolicyVerificationInputs{anchors, true, now});
  auto optional = verify_policy_reply(body, PolicyVerificationInputs{anchors, false, now});
  if (required) {
    if (!optional || optional->bundle_version != required->bundle_version ||
        optional->organization_id != required->organization_id) {
      std::abort();
    }
  }
  return 0;
}
