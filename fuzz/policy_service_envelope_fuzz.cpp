// Replies of the local policy service: the envelope, its verification under a fixed key, and
// the decision inside. Properties: an envelope that reads round-trips; one that verifies
// carries exactly the tag the agent computes over its own MAC input (nothing else passes);
// a decision that reads round-trips and validates the same way again. Any input as copied text
// is written by the client's own writers exactly as the general JSON writer writes the same
// request and envelope (or refused by both when it is not UTF-8).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "sidecar/policy_service_client.hpp"

namespace {

// A clock fixed at the time the seeds were signed, so that fresh envelopes can verify.
class FixedClock final : public tessaryn::Clock {
 public:
  tessaryn::SystemTime now() const override {
    return tessaryn::SystemTime(std::chrono::milliseconds(1769850301000));
  }
  tessaryn::SteadyTime steady_now() const override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaryn;
  static const SecretBytes key = [] {
    std::vector<std::uint8_t> bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return SecretBytes(bytes);
  }();
  static FixedClock clock;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto envelope = parse_json_as<NativeInspectionEnvelope>(text)) {
    auto again = parse_json_as<NativeInspectionEnvelope>(native_envelope_json(*envelope));
    if (!again || !(*again == *envelope)) std::abort();
    if (auto payload = verify_native_envelope(*envelope, key, clock)) {
      const auto resigned = sign_native_envelope(key, *payload, envelope->issued_at_milliseconds, envelope->nonce);
      if (resigned.signature != envelope->signature || resigned.payload != envelope->payload) std::abort();
    }
  }
  NativeInspectionRequest request;
  request.request_id = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
  request.target_bundle_id = "notepad.exe";
  request.content = text;
  request.content_byte_count = size;
  const auto written = encode_native_text_request(request);
  const auto reference = dump_json_checked(native_request_json(request));
  if (written.has_value() != reference.has_value() || (written && *written != *reference)) std::abort();
  if (encode_native_envelope(key, text, 1769850301000, "n-1") !=
      native_envelope_json(sign_native_envelope(key, text, 1769850301000, "n-1")))
    std::abort();
  if (auto decision = parse_json_as<NativeInspectionDecision>(text)) {
    auto again = parse_json_as<NativeInspectionDecision>(dump_json(to_ordered_json(*decision)));
    if (!again || !(*again == *decision)) std::abort();
    if (validate_native_decision(*decision, decision->request_id).has_value() !=
        validate_native_decision(*again, again->request_id).has_value())
      std::abort();
  }
  return 0;
}
