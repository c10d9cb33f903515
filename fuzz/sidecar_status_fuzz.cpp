// The sidecar's control replies (status, drain and shutdown) as the agent reads them. Properties:
// whatever reads, written back in declared order, reads again as the same record; a status that
// passes validity still passes after the round trip; and a status in which only keys that no
// record lists are given twice reads as it does with the last of each repeat kept (the repeats
// are found here by a reader of this file's own).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "fuzz_support.hpp"
#include "sidecar/sidecar_status.hpp"

namespace {

// Every key some record of the status lists, whatever the record.
const std::set<std::string, std::less<>> listed_keys{
    "schemaVersion", "service", "instanceId", "runtimeMode", "lifecycle", "version", "protection", "policy",
    "telemetry", "bundleVersion", "promptEvidenceEnabled", "source", "lastSuccessfulSyncAt", "lastError",
    "blockedApplications", "appName", "executableNames", "bundleIds", "restrictedActions", "blockMessage",
    "sanctionedAlt", "queued", "deadLetters", "lastDeliveryError", "lastDeliveryAt", "activity", "blocked",
    "redacted", "coached", "approvalRequested", "recent", "occurredAt", "decision", "appDomain", "detectorTypes"};

// Whether any key given twice in one object, anywhere in the text, is one of the listed keys.
class ListedKeyRepeated : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool found = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    open_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    if (!open_.back().insert(name).second && listed_keys.contains(name)) found = true;
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open_.emplace_back();
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::vector<std::set<std::string>> open_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tessaryn::fuzz::as_text(data, size);
  auto status = tessaryn::parse_agent_control_status(text);
  if (status) {
    const std::string written = tessaryn::dump_json(tessaryn::to_ordered_json(*status));
    auto again = tessaryn::parse_agent_control_status(written);
    FUZZ_CHECK(again && *again == *status);
    FUZZ_CHECK(tessaryn::validate_agent_control_status(*status, status->instance_id, status->version) ==
               tessaryn::validate_agent_control_status(*again, again->instance_id, again->version));
  }
  if (auto last_kept = tessaryn::parse_json_strict(text, {.duplicates = tessaryn::DuplicateMembers::keep_last})) {
    ListedKeyRepeated repeats;
    if (nlohmann::json::sax_parse(text.begin(), text.end(), &repeats) && !repeats.found) {
      auto reference = tessaryn::read_json_as<tessaryn::AgentControlStatus>(*last_kept);
      FUZZ_CHECK(reference.has_value() == status.has_value());
      FUZZ_CHECK(!reference || *reference == *status);
    }
  }
  if (auto reply = tessaryn::parse_accepted_control_response(text)) {
    auto again = tessaryn::parse_accepted_control_response(tessaryn::dump_json(tessaryn::to_ordered_json(*reply)));
    FUZZ_CHECK(again && *again == *reply);
  }
  return 0;
}
