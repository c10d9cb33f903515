// The device-management file's content: an accepted file is a fixed point (its normalised values
// written back as a file are accepted again, unchanged), its ingest URL is its own serialization,
// and a refusal is one of the file's reasons, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "fuzz_support.hpp"
#include "trust/mdm_provisioning.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tessaryn::fuzz::as_text(data, size);
  auto enrollment = tessaryn::parse_managed_enrollment(text);
  if (!enrollment) {
    FUZZ_CHECK(!enrollment.error().empty());
    return 0;
  }
  FUZZ_CHECK(enrollment->legacy_raw_key_enrollment);
  // One JSON object, never another form of the same values.
  auto document = tessaryn::parse_json_strict(text);
  FUZZ_CHECK(document.has_value() && document->is_object());

  auto url = tessaryn::Url::parse(enrollment->ingest_url);
  FUZZ_CHECK(url.has_value());
  std::string href = url->href();
  if (href.ends_with('/')) href.pop_back();
  FUZZ_CHECK(tessaryn::ascii_iequals(href, enrollment->ingest_url));
  FUZZ_CHECK(url->scheme() == "https" && url->path() == "/" && !url->query() && !url->fragment());

  nlohmann::ordered_json file;
  file["legacy_raw_key_enrollment"] = true;
  file["organization_id"] = std::string(enrollment->organization_id.expose());
  file["sensor_key"] = std::string(enrollment->sensor_key.expose());
  file["ingest_url"] = enrollment->ingest_url;
  file["enable_paste_guard"] = enrollment->enable_paste_guard;
  auto again = tessaryn::parse_managed_enrollment(tessaryn::dump_json(file));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->organization_id.expose() == enrollment->organization_id.expose());
  FUZZ_CHECK(again->sensor_key.expose() == enrollment->sensor_key.expose());
  FUZZ_CHECK(again->ingest_url == enrollment->ingest_url);
  FUZZ_CHECK(again->enable_paste_guard == enrollment->enable_paste_guard);
  return 0;
}
