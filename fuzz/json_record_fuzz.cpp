// Records read by declaration: a value a record accepts (object or array form, every kind of
// field) is written back in declared order and read again as the same record, and that writing is
// a fixed point.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "base/json_writer.hpp"
#include "fuzz_support.hpp"

namespace fuzzed {

// The enum's JSON form comes from the names table below, so each value has one string both read
// and written.
enum class Lifecycle { starting, ready, stopped };
constexpr tessaryn::JsonEnumName<Lifecycle> lifecycle_names[] = {
    {Lifecycle::starting, "starting"}, {Lifecycle::ready, "ready"}, {Lifecycle::stopped, "stopped"}};
// Found through the std::type_identity tag, so only Lifecycle gets this table.
constexpr std::span<const tessaryn::JsonEnumName<Lifecycle>> json_enum_names(std::type_identity<Lifecycle>) {
  return lifecycle_names;
}

struct Item {
  std::string name;
  std::vector<std::string> names;
  std::optional<std::string> message;
  bool operator==(const Item&) const = default;
};

// Only "name" has no modifier, so a value without it is refused. The static record is built on the
// first call and shared after.
const tessaryn::JsonRecord<Item>& json_record(std::type_identity<Item>) {
  using tessaryn::field;
  static const tessaryn::JsonRecord<Item> record{{
      field("name", &Item::name),
      field("names", &Item::names, tessaryn::defaulted()),
      field("message", &Item::message, tessaryn::defaulted().omitted_when_empty()),
  }};
  return record;
}

// Covers each kind of field the record reader handles. The member initializers differ from the
// values given to defaulted() in the record (ratio 0 against 0.5, enabled true against false,
// lifecycle starting against ready).
struct Everything {
  std::uint8_t version = 0;
  std::int64_t count = 0;
  double ratio = 0;
  bool enabled = true;
  std::optional<std::string> label;
  Lifecycle lifecycle = Lifecycle::starting;
  std::map<std::string, std::uint32_t> counters;
  std::vector<Item> items;
  nlohmann::json extra;
  bool operator==(const Everything&) const = default;
};

// The declared order here is the order to_ordered_json writes, which the fixed-point check at the
// end depends on.
const tessaryn::JsonRecord<Everything>& json_record(std::type_identity<Everything>) {
  using tessaryn::field;
  static const tessaryn::JsonRecord<Everything> record{{
      field("version", &Everything::version),
      field("count", &Everything::count),
      field("ratio", &Everything::ratio, tessaryn::defaulted(0.5)),
      field("enabled", &Everything::enabled, tessaryn::defaulted(false)),
      field("label", &Everything::label, tessaryn::nullable()),
      field("lifecycle", &Everything::lifecycle, tessaryn::defaulted(Lifecycle::ready)),
      field("counters", &Everything::counters, tessaryn::defaulted()),
      field("items", &Everything::items, tessaryn::defaulted()),
      field("extra", &Everything::extra, tessaryn::defaulted()),
  }};
  return record;
}

}  // namespace fuzzed

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Text that is not strict JSON ends the run with no property checked.
  auto document = tessaryn::parse_json_strict(tessaryn::fuzz::as_text(data, size));
  if (!document) return 0;
  // A refusal is allowed, but it must explain itself with a non-empty error.
  auto record = tessaryn::read_json_as<fuzzed::Everything>(*document);
  if (!record) {
    FUZZ_CHECK(!record.error().empty());
    return 0;
  }
  const std::string written = tessaryn::dump_json(tessaryn::to_ordered_json(*record));
  // Reading the written text goes through parse_json_as, so both the parser and the record reader
  // see the writer's output.
  auto again = tessaryn::parse_json_as<fuzzed::Everything>(written);
  FUZZ_CHECK(again.has_value());
  // NaN is never read (JSON has none), so equality is exact.
  FUZZ_CHECK(*again == *record);
  // A second write must equal the first byte for byte, so writing is a fixed point after one
  // round.
  FUZZ_CHECK(tessaryn::dump_json(tessaryn::to_ordered_json(*again)) == written);
  return 0;
}
