/*
 * Tests the record layer that maps JSON onto plain structs. A type is described by a static
 * JsonRecord built from field entries and found through a json_record(std::type_identity<T>)
 * overload. parse_json_as<T> parses the text strictly, passing the parser's refusals through
 * unchanged, and then fills T; read_json_record fills a value from a parsed JSON value using a
 * record given directly. Per field, options set the presence rule (required, defaulted, nullable),
 * whether an empty value is left out when written, a codec, enum names, or the collecting of
 * undeclared members. Per record, options choose whether unknown members are skipped or refused,
 * and whether the array form is accepted, by position, fully or not at all. Errors are full
 * sentences that name the failing member by a path such as
 * "policy.blockedApplications[1].appName".
 */
#include "base/json_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json_writer.hpp"

namespace tessaryn {
namespace {

// Shapes like the ones the agent reads from its sidecar: a policy with a list of nested
// records, nullable texts and defaults.
struct BlockedApp {
  // This field has no presence rule, so the member is required. An object without "appName" fails
  // with "is missing".
  std::string app_name;
  // With defaulted() and no argument, an absent member reads as an empty vector (see the second
  // application in kFullStatus).
  std::vector<std::string> executable_names;
  std::vector<std::string> restricted_actions;
  // When absent, this reads as nullopt. When nullopt, the writer leaves the member out entirely;
  // WritesMembersInDeclaredOrder shows no "blockMessage".
  std::optional<std::string> block_message;
  std::optional<std::string> sanctioned_alt;
};

// parse_json_as and to_ordered_json find records through this overload, including for nested types
// such as std::vector<BlockedApp> inside Policy. The order of the fields is also the order of
// positions in the array form and the order in which members are written.
const JsonRecord<BlockedApp>& json_record(std::type_identity<BlockedApp>) {
  static const JsonRecord<BlockedApp> record{{
      field("appName", &BlockedApp::app_name),
      field("executableNames", &BlockedApp::executable_names, defaulted()),
      field("restrictedActions", &BlockedApp::restricted_actions, defaulted()),
      field("blockMessage", &BlockedApp::block_message, defaulted().omitted_when_empty()),
      field("sanctionedAlt", &BlockedApp::sanctioned_alt, defaulted().omitted_when_empty()),
  }};
  return record;
}

struct Policy {
  // nullable() reads JSON null as nullopt, and in the object form an absent member reads as
  // nullopt as well. In the array form the position must still be present.
  std::optional<std::string> bundle_version;
  bool prompt_evidence_enabled = true;  // the default below must win over this
  std::string source;
  std::optional<std::string> last_sync;
  std::optional<std::string> last_error;
  std::vector<BlockedApp> blocked;
};

// Array-form positions follow this list: 0 bundleVersion, 1 promptEvidenceEnabled, 2 source, 3
// lastSuccessfulSyncAt, 4 lastError, 5 blockedApplications.
const JsonRecord<Policy>& json_record(std::type_identity<Policy>) {
  static const JsonRecord<Policy> record{{
      field("bundleVersion", &Policy::bundle_version, nullable()),
      field("promptEvidenceEnabled", &Policy::prompt_evidence_enabled, defaulted(false)),
      field("source", &Policy::source),
      field("lastSuccessfulSyncAt", &Policy::last_sync, nullable()),
      field("lastError", &Policy::last_error, nullable()),
      field("blockedApplications", &Policy::blocked, defaulted()),
  }};
  return record;
}

struct Status {
  // A uint8 field accepts integers from 0 to 255. The value 256 fails with a sentence that states
  // this range.
  std::uint8_t schema_version = 0;
  std::string service;
  Policy policy;
};

// "policy" is read through Policy's own record, so it may be an object or an array, and errors
// inside it are prefixed "policy.".
const JsonRecord<Status>& json_record(std::type_identity<Status>) {
  static const JsonRecord<Status> record{{
      field("schemaVersion", &Status::schema_version),
      field("service", &Status::service),
      field("policy", &Status::policy),
  }};
  return record;
}

// A reply whose every member is required and that tolerates nothing else.
struct Accepted {
  // Both members are required, and the record refuses unknown members, so exactly these two names
  // are accepted.
  bool accepted = false;
  std::string lifecycle;
};

const JsonRecord<Accepted>& json_record(std::type_identity<Accepted>) {
  static const JsonRecord<Accepted> record{
      {
          field("accepted", &Accepted::accepted),
          field("lifecycle", &Accepted::lifecycle),
      },
      {.unknown = UnknownMembers::refuse}};
  return record;
}

// A manifest-style record: refuses unknown members at every level and takes the array form
// only with exactly one element per field.
struct Artifact {
  // Under ArrayForm::exact, the array form of this record must hold exactly these three positions.
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
};

const JsonRecord<Artifact>& json_record(std::type_identity<Artifact>) {
  static const JsonRecord<Artifact> record{
      {
          field("name", &Artifact::name),
          field("size", &Artifact::size),
          field("sha256", &Artifact::sha256),
      },
      {.unknown = UnknownMembers::refuse, .array_form = ArrayForm::exact}};
  return record;
}

struct Manifest {
  // None of these fields is defaulted, so each must be present in both forms. An object without
  // "artifacts" is refused.
  std::uint8_t schema_version = 0;
  std::vector<std::string> arguments;
  std::vector<Artifact> artifacts;
};

const JsonRecord<Manifest>& json_record(std::type_identity<Manifest>) {
  static const JsonRecord<Manifest> record{
      {
          field("schemaVersion", &Manifest::schema_version),
          field("arguments", &Manifest::arguments),
          field("artifacts", &Manifest::artifacts),
      },
      {.unknown = UnknownMembers::refuse, .array_form = ArrayForm::exact}};
  return record;
}

struct Numbers {
  // Every field below is defaulted, so each test text can set just one member and leave the rest
  // at zero.
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double real = 0;
};

const JsonRecord<Numbers>& json_record(std::type_identity<Numbers>) {
  static const JsonRecord<Numbers> record{{
      field("u8", &Numbers::u8, defaulted()),
      field("u16", &Numbers::u16, defaulted()),
      field("u32", &Numbers::u32, defaulted()),
      field("u64", &Numbers::u64, defaulted()),
      field("i32", &Numbers::i32, defaulted()),
      field("i64", &Numbers::i64, defaulted()),
      field("real", &Numbers::real, defaulted()),
  }};
  return record;
}

// Unknown members sit at the top, inside "policy" and inside an application, and all of them must
// be skipped. "lastError" is absent while "lastSuccessfulSyncAt" is an explicit null, so both
// paths to nullopt are exercised.
constexpr const char* kFullStatus = R"({
  "schemaVersion": 1,
  "service": "agent",
  "future": {"anything": [1, 2]},
  "policy": {
    "bundleVersion": "12",
    "promptEvidenceEnabled": true,
    "source": "network",
    "lastSuccessfulSyncAt": null,
    "newPolicyField": null,
    "blockedApplications": [
      {"appName": "Chat", "executableNames": ["chat.exe"], "restrictedActions": ["PROMPT_INPUT"],
       "blockMessage": "Use the approved tool.", "bundleIds": ["x"]},
      {"appName": "Other"}
    ]
  }
})";

TEST(JsonRecord, ReadsNestedRecordsSkippingUnknownMembers) {
  auto status = parse_json_as<Status>(kFullStatus);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->schema_version, 1);
  EXPECT_EQ(status->service, "agent");
  EXPECT_EQ(status->policy.bundle_version, "12");
  EXPECT_TRUE(status->policy.prompt_evidence_enabled);
  EXPECT_EQ(status->policy.source, "network");
  // An explicit null reads as nullopt.
  EXPECT_EQ(status->policy.last_sync, std::nullopt);
  // An absent nullable member reads the same as an explicit null.
  EXPECT_EQ(status->policy.last_error, std::nullopt);
  ASSERT_EQ(status->policy.blocked.size(), 2u);
  EXPECT_EQ(status->policy.blocked[0].executable_names, std::vector<std::string>{"chat.exe"});
  EXPECT_EQ(status->policy.blocked[0].block_message, "Use the approved tool.");
  EXPECT_EQ(status->policy.blocked[1].app_name, "Other");
  // "Other" gave only its name, so each defaulted list reads as empty.
  EXPECT_TRUE(status->policy.blocked[1].executable_names.empty());
  EXPECT_EQ(status->policy.blocked[1].block_message, std::nullopt);
}

TEST(JsonRecord, AbsentMembersFollowTheirPresenceRule) {
  auto policy = parse_json_as<Policy>(R"({"source":"cache"})");
  ASSERT_TRUE(policy) << policy.error();
  // The JSON default wins over the C++ member initializer, so the record must assign defaults
  // rather than leave fields untouched.
  EXPECT_FALSE(policy->prompt_evidence_enabled);  // defaulted(false), not the C++ initializer
  EXPECT_EQ(policy->bundle_version, std::nullopt);
  EXPECT_TRUE(policy->blocked.empty());

  auto missing = parse_json_as<Policy>(R"({"bundleVersion":"1"})");
  ASSERT_FALSE(missing);
  // The sentence quotes the member's JSON name, not the C++ field name.
  EXPECT_EQ(missing.error(), "The member \"source\" is missing.");
}

// Paths join member names with dots and give array elements as zero-based indexes in brackets. For
// a failing value, the sentence states the type the field expects.
TEST(JsonRecord, ErrorsNameTheMemberWhereverItSits) {
  struct Case {
    const char* text;
    const char* sentence;
  };
  const Case cases[] = {
      {R"({"schemaVersion":1,"service":"a","policy":{"source":"n","blockedApplications":[{"appName":"A"},{}]}})",
       "The member \"policy.blockedApplications[1].appName\" is missing."},
      {R"({"schemaVersion":1,"service":"a","policy":{"source":"n","blockedApplications":[{"appName":"A","executableNames":null}]}})",
       "The member \"policy.blockedApplications[0].executableNames\" must be an array."},
      {R"({"schemaVersion":1,"service":"a","policy":{"source":"n","blockedApplications":[{"appName":"A","executableNames":["a",null]}]}})",
       "The member \"policy.blockedApplications[0].executableNames[1]\" must be a string."},
      {R"({"schemaVersion":1,"service":null,"policy":{"source":"n"}})",
       "The member \"service\" must be a string."},
      {R"({"schemaVersion":1,"service":"a","policy":{"source":"n","bundleVersion":5}})",
       "The member \"policy.bundleVersion\" must be a string or null."},
      {R"({"schemaVersion":1,"service":"a","policy":{"source":"n","promptEvidenceEnabled":null}})",
       "The member \"policy.promptEvidenceEnabled\" must be true or false."},
      {R"({"schemaVersion":256,"service":"a","policy":{"source":"n"}})",
       "The member \"schemaVersion\" must be an integer from 0 to 255."},
      {R"({"schemaVersion":1,"service":"a","policy":"n"})",
       "The member \"policy\" must be an object or an array."},
      {R"("status")", "The JSON value must be an object or an array."},
  };
  // Each text is read as a Status, so the paths begin at Status's members.
  for (const auto& c : cases) {
    auto status = parse_json_as<Status>(c.text);
    ASSERT_FALSE(status) << c.text;
    EXPECT_EQ(status.error(), c.sentence) << c.text;
  }
}

TEST(JsonRecord, ParserRefusalsReachTheCaller) {
  // The duplicate-member refusal from the strict parser comes through with its sentence unchanged.
  auto status = parse_json_as<Accepted>(R"({"accepted":true,"accepted":true,"lifecycle":"x"})");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "The JSON text gives the member \"accepted\" twice in one object.");
  // A byte-order mark and trailing text are refused here as well, before any record is read.
  EXPECT_FALSE(parse_json_as<Accepted>("\xEF\xBB\xBF{\"accepted\":true,\"lifecycle\":\"x\"}"));
  EXPECT_FALSE(parse_json_as<Accepted>(R"({"accepted":true,"lifecycle":"x"} x)"));
}

TEST(JsonRecord, UnknownMembersAreSkippedOrRefusedPerRecord) {
  EXPECT_TRUE(parse_json_as<Accepted>(R"({"accepted":true,"lifecycle":"draining"})"));
  auto extra = parse_json_as<Accepted>(R"({"accepted":true,"lifecycle":"draining","why":1})");
  ASSERT_FALSE(extra);
  // The unknown name is quoted in the sentence as a member.
  EXPECT_EQ(extra.error(), "The member \"why\" is not a known member.");

  // Skipped at every level of a tolerant record (see kFullStatus), refused at every level of
  // a strict one.
  auto nested = parse_json_as<Manifest>(
      R"({"schemaVersion":1,"arguments":[],"artifacts":[{"name":"a","size":1,"sha256":"h","x":0}]})");
  ASSERT_FALSE(nested);
  // Manifest's nested Artifact record refuses on its own, and the path points into the array
  // element.
  EXPECT_EQ(nested.error(), "The member \"artifacts[0].x\" is not a known member.");
}

// An integer field takes only a number written as an integer, in range for its width and sign.
// "1.0", "1e2" and "-0" read as floats, so they are refused even though their values are integral.
// The double field takes integers, floats and -0.
TEST(JsonRecord, IntegersMustFitTheirWidthAndSign) {
  struct Case {
    const char* member;
    const char* literal;
    bool accepted;
  };
  const Case cases[] = {
      {"u8", "0", true},
      {"u8", "255", true},
      {"u8", "256", false},
      {"u8", "-1", false},
      {"u8", "1.0", false},
      {"u8", "1e2", false},
      {"u8", "-0", false},
      {"u8", "\"1\"", false},
      {"u8", "true", false},
      {"u8", "null", false},
      {"u16", "65535", true},
      {"u16", "65536", false},
      {"u32", "4294967295", true},
      {"u32", "4294967296", false},
      {"u64", "18446744073709551615", true},
      {"u64", "18446744073709551616", false},
      {"u64", "-1", false},
      {"u64", "1.5", false},
      {"i32", "-2147483648", true},
      {"i32", "2147483648", false},
      {"i64", "-9223372036854775808", true},
      {"i64", "-9223372036854775809", false},
      {"i64", "9223372036854775807", true},
      {"i64", "9223372036854775808", false},
      {"i64", "-5", true},
      {"i64", "-0", false},
      {"i64", "1.0", false},
      {"real", "1", true},
      {"real", "-0", true},
      {"real", "1.5e-3", true},
      {"real", "\"1\"", false},
  };
  for (const auto& c : cases) {
    // For example, member u8 and literal 256 give {"u8":256}.
    const std::string text = std::string("{\"") + c.member + "\":" + c.literal + "}";
    auto numbers = parse_json_as<Numbers>(text);
    EXPECT_EQ(numbers.has_value(), c.accepted) << text;
  }

  auto edges = parse_json_as<Numbers>(
      R"({"u8":255,"u64":18446744073709551615,"i64":-9223372036854775808,"real":2})");
  ASSERT_TRUE(edges) << edges.error();
  EXPECT_EQ(edges->u8, 255);
  EXPECT_EQ(edges->u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(edges->i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(edges->real, 2.0);

  // "1e2" is a float, so even the value 100 fails. The sentence states the full range of the
  // field's type.
  EXPECT_EQ(parse_json_as<Numbers>(R"({"i64":1e2})").error(),
            "The member \"i64\" must be an integer from -9223372036854775808 to "
            "9223372036854775807.");
  EXPECT_EQ(parse_json_as<Numbers>(R"({"u64":-1})").error(),
            "The member \"u64\" must be an integer from 0 to 18446744073709551615.");
}

TEST(JsonRecord, ArrayFormMayStopEarlyOnlyBeforeDefaultedFields) {
  // Five values: the list of blocked applications is left off and reads as empty.
  auto five = parse_json_as<Policy>(R"(["7",true,"network",null,"boom"])");
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->bundle_version, "7");
  // The true comes from position 1, not from the defaulted(false) rule, which only applies when
  // the value is absent.
  EXPECT_TRUE(five->prompt_evidence_enabled);
  EXPECT_EQ(five->last_error, "boom");
  EXPECT_TRUE(five->blocked.empty());

  // Nested records may be arrays too, and defaulted members may be left off inside them.
  auto six = parse_json_as<Policy>(R"([null,false,"cache",null,null,[["App",["a.exe"]]]])");
  ASSERT_TRUE(six) << six.error();
  ASSERT_EQ(six->blocked.size(), 1u);
  EXPECT_EQ(six->blocked[0].app_name, "App");
  EXPECT_EQ(six->blocked[0].executable_names, std::vector<std::string>{"a.exe"});

  // Two values: "source" has no default, so the array may not stop before it.
  auto two = parse_json_as<Policy>(R"([null,false])");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "The JSON value is an array that stops before \"source\".");

  // A nullable field must still be there in the array form, as null or a value.
  auto three = parse_json_as<Policy>(R"([null,false,"cache"])");
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error(), "The JSON value is an array that stops before \"lastSuccessfulSyncAt\".");

  // Seven elements are more than the six fields of Policy.
  auto seven = parse_json_as<Policy>(R"([null,false,"cache",null,null,[],1])");
  ASSERT_FALSE(seven);
  EXPECT_EQ(seven.error(),
            "The JSON value is an array with more elements than the record has members.");

  // Elements are checked like members and named by their field.
  auto wrong = parse_json_as<Policy>(R"([null,"yes","cache",null,null])");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "The member \"promptEvidenceEnabled\" must be true or false.");

  // For a nested record in the array form, the sentence names the member ("policy") instead of
  // "The JSON value".
  auto inner = parse_json_as<Status>(R"([1,"svc",[null,false]])");
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error(), "The member \"policy\" is an array that stops before \"source\".");
}

TEST(JsonRecord, ExactArrayFormNeedsEveryField) {
  // Each element of artifacts may independently be an exact array or an object.
  auto manifest = parse_json_as<Manifest>(R"([1,["s.cjs"],[["a",3,"h"],{"name":"b","size":0,"sha256":""}]])");
  ASSERT_TRUE(manifest) << manifest.error();
  ASSERT_EQ(manifest->artifacts.size(), 2u);
  EXPECT_EQ(manifest->artifacts[0].size, 3u);
  EXPECT_EQ(manifest->artifacts[1].name, "b");

  // An artifact with two elements fails, and the sentence gives the required count of 3.
  auto short_artifact = parse_json_as<Manifest>(R"([1,[],[["a",3]]])");
  ASSERT_FALSE(short_artifact);
  EXPECT_EQ(short_artifact.error(),
            "The member \"artifacts[0]\" must be an array of exactly 3 elements.");
  // Too many elements, a top-level array without its last field, an object without a required
  // member, and 1.0 for a uint8 are each refused.
  EXPECT_FALSE(parse_json_as<Manifest>(R"([1,[],[["a",3,"h",4]]])"));
  EXPECT_FALSE(parse_json_as<Manifest>(R"([1,[]])"));
  EXPECT_FALSE(parse_json_as<Manifest>(R"({"schemaVersion":1,"arguments":[]})"));
  EXPECT_FALSE(parse_json_as<Manifest>(R"({"schemaVersion":1.0,"arguments":[],"artifacts":[]})"));
}

TEST(JsonRecord, ObjectsOnlyWhenTheArrayFormIsOff) {
  struct Pair {
    std::string a;
    std::string b;
  };
  // This local type has no json_record overload, so the record is passed to read_json_record
  // directly.
  static const JsonRecord<Pair> record{
      {field("a", &Pair::a), field("b", &Pair::b)}, {.array_form = ArrayForm::none}};
  EXPECT_TRUE(read_json_record(nlohmann::json::parse(R"({"a":"1","b":"2"})"), record));
  auto array = read_json_record(nlohmann::json::parse(R"(["1","2"])"), record);
  ASSERT_FALSE(array);
  // With the array form off, the sentence asks only for an object, not "an object or an array".
  EXPECT_EQ(array.error(), "The JSON value must be an object.");
}

TEST(JsonRecord, ListsAndMapsOfRecordsAtTheTop) {
  // Each element of the top-level list is read through BlockedApp's record, so objects and arrays
  // may be mixed.
  auto apps = parse_json_as<std::vector<BlockedApp>>(R"([{"appName":"A"},["B",[],["FILE_UPLOAD"]]])");
  ASSERT_TRUE(apps) << apps.error();
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ((*apps)[1].restricted_actions, std::vector<std::string>{"FILE_UPLOAD"});

  auto bad = parse_json_as<std::vector<BlockedApp>>(R"([{"appName":"A"},{"appName":1}])");
  ASSERT_FALSE(bad);
  // Paths in a top-level list start with the index and call the failing value an "element".
  EXPECT_EQ(bad.error(), "The element \"[1].appName\" must be a string.");

  auto values = parse_json_as<std::map<std::string, std::string>>(R"({"b":"2","a":"1"})");
  ASSERT_TRUE(values);
  // A top-level map reads each member as a map entry, with its value checked as a string.
  EXPECT_EQ(values->at("a"), "1");
  using Strings = std::map<std::string, std::string>;
  // A null map value is refused, and so is an array where the map expects an object.
  EXPECT_FALSE(parse_json_as<Strings>(R"({"a":null})"));
  EXPECT_FALSE(parse_json_as<Strings>(R"([])"));
}

// A record that keeps what it does not declare, with any-JSON members.
struct Bundle {
  std::uint64_t schema_version = 0;
  // This field is nullable but holds any JSON, so a null reads as nullopt while {} is kept as an
  // empty object.
  std::optional<nlohmann::json> content;
  // When absent, this reads as an empty array because of the default passed to defaulted.
  nlohmann::json rules;
  // extra_members collects every member the record does not declare. With none, it is an empty
  // object.
  nlohmann::json extra;
};

const JsonRecord<Bundle>& json_record(std::type_identity<Bundle>) {
  static const JsonRecord<Bundle> record{{
      field("schemaVersion", &Bundle::schema_version),
      field("contentAnalysis", &Bundle::content, nullable()),
      field("rules", &Bundle::rules, defaulted(nlohmann::json::array())),
      extra_members(&Bundle::extra),
  }};
  return record;
}

TEST(JsonRecord, KeepsUndeclaredMembersWhenAsked) {
  auto bundle = parse_json_as<Bundle>(
      R"({"schemaVersion":1,"contentAnalysis":null,"appIndex":[{"d":"x"}],"promptEvidence":{"enabled":true}})");
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->content, std::nullopt);
  EXPECT_EQ(bundle->rules, nlohmann::json::array());
  EXPECT_EQ(bundle->extra,
            nlohmann::json::parse(R"({"appIndex":[{"d":"x"}],"promptEvidence":{"enabled":true}})"));

  auto with_content = parse_json_as<Bundle>(R"({"schemaVersion":1,"contentAnalysis":{}})");
  ASSERT_TRUE(with_content);
  EXPECT_EQ(with_content->content, nlohmann::json::object());
  EXPECT_EQ(with_content->extra, nlohmann::json::object());

  // Declared fields are written first, in declaration order, and the collected extra members
  // follow. "rules" is written as [] even though the input lacked it.
  EXPECT_EQ(dump_json(to_ordered_json(*bundle)),
            R"({"schemaVersion":1,"contentAnalysis":null,"rules":[],"appIndex":[{"d":"x"}],)"
            R"("promptEvidence":{"enabled":true}})");
}

TEST(JsonRecord, WritesMembersInDeclaredOrder) {
  // BlockedApp is filled by aggregate order: name, executables, actions, blockMessage,
  // sanctionedAlt.
  BlockedApp app{"Chat", {"chat.exe"}, {}, std::nullopt, "Approved"};
  // blockMessage is nullopt and marked omitted_when_empty, so it is dropped. The empty
  // restrictedActions is still written, because defaulted() alone does not omit anything.
  EXPECT_EQ(dump_json(to_ordered_json(app)),
            R"({"appName":"Chat","executableNames":["chat.exe"],"restrictedActions":[],)"
            R"("sanctionedAlt":"Approved"})");

  Status status{1, "agent", Policy{std::nullopt, false, "none", std::nullopt, "e", {app}}};
  const std::string text = dump_json(to_ordered_json(status));
  // Nullable fields without omitted_when_empty are written as null rather than left out.
  EXPECT_EQ(text,
            R"({"schemaVersion":1,"service":"agent","policy":{"bundleVersion":null,)"
            R"("promptEvidenceEnabled":false,"source":"none","lastSuccessfulSyncAt":null,)"
            R"("lastError":"e","blockedApplications":[{"appName":"Chat",)"
            R"("executableNames":["chat.exe"],"restrictedActions":[],"sanctionedAlt":"Approved"}]}})");

  // What is written reads back to the same record.
  auto again = parse_json_as<Status>(text);
  ASSERT_TRUE(again) << again.error();
  // Writing the record read back gives byte-for-byte the same text.
  EXPECT_EQ(dump_json(to_ordered_json(*again)), text);
}

// A type of one's own, read through a codec named on the field.
enum class Lifecycle { ready, stopped };

// A codec supplies a static read and write. read returns whether it succeeded.
struct LifecycleCodec {
  // read either sets out and returns true, or returns what context.fail gives back. That result is
  // turned into a sentence with the member's path prefixed and a full stop added (see odd below).
  static bool read(const nlohmann::json& value, Lifecycle& out, JsonReadContext& context) {
    // Only the exact lower-case spellings match, so "Ready" fails.
    if (value == "ready") {
      out = Lifecycle::ready;
    } else if (value == "stopped") {
      out = Lifecycle::stopped;
    } else {
      return context.fail("must be \"ready\" or \"stopped\"");
    }
    return true;
  }
  static nlohmann::ordered_json write(Lifecycle value) {
    return value == Lifecycle::ready ? "ready" : "stopped";
  }
};

TEST(JsonRecord, FieldsMayNameTheirOwnCodec) {
  struct Reply {
    Lifecycle lifecycle = Lifecycle::stopped;
  };
  // The codec is named as a template argument of field, in place of the reader for the member's
  // C++ type.
  static const JsonRecord<Reply> record{{field<LifecycleCodec>("lifecycle", &Reply::lifecycle)}};
  auto ready = read_json_record(nlohmann::json::parse(R"({"lifecycle":"ready"})"), record);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->lifecycle, Lifecycle::ready);
  auto odd = read_json_record(nlohmann::json::parse(R"({"lifecycle":"Ready"})"), record);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "The member \"lifecycle\" must be \"ready\" or \"stopped\".");
  // Writing uses the codec's write for the member.
  EXPECT_EQ(dump_json(record.write(*ready)), R"({"lifecycle":"ready"})");
}

enum class Decision { allow, require_approval, block };

// This table maps each enumerator to its name. Its order is also the order in which the names are
// listed in error sentences.
constexpr JsonEnumName<Decision> kDecisionNames[] = {
    {Decision::allow, "allow"},
    {Decision::require_approval, "requireApproval"},
    {Decision::block, "block"},
};
// Enum fields find their names through this overload, on the same type_identity pattern as
// json_record.
constexpr std::span<const JsonEnumName<Decision>> json_enum_names(std::type_identity<Decision>) {
  return kDecisionNames;
}

TEST(JsonRecord, EnumerationsReadAndWriteTheirNames) {
  struct Verdict {
    Decision decision = Decision::allow;
    std::optional<Decision> previous;
  };
  static const JsonRecord<Verdict> record{{
      field("decision", &Verdict::decision),
      field("previous", &Verdict::previous, nullable()),
  }};
  // Enum names are matched as written, and an optional enum with nullable() also accepts null.
  auto verdict = read_json_record(
      nlohmann::json::parse(R"({"decision":"requireApproval","previous":"block"})"), record);
  ASSERT_TRUE(verdict) << verdict.error();
  EXPECT_EQ(verdict->decision, Decision::require_approval);
  EXPECT_EQ(verdict->previous, Decision::block);
  EXPECT_EQ(dump_json(record.write(*verdict)), R"({"decision":"requireApproval","previous":"block"})");

  auto wrong_case = read_json_record(nlohmann::json::parse(R"({"decision":"Block"})"), record);
  ASSERT_FALSE(wrong_case);
  // Matching is case-sensitive, so "Block" fails, and the sentence lists every name.
  EXPECT_EQ(wrong_case.error(),
            "The member \"decision\" must be one of \"allow\", \"requireApproval\", \"block\".");
  auto number = read_json_record(nlohmann::json::parse(R"({"decision":"allow","previous":2})"), record);
  ASSERT_FALSE(number);
  // A number is refused even at a valid enumerator index. For the nullable field, the sentence
  // adds "or null".
  EXPECT_EQ(number.error(), "The member \"previous\" must be one of \"allow\", \"requireApproval\", "
                            "\"block\" or null.");
}

TEST(JsonRecord, NamesFromTheTextAreQuotedSafelyInSentences) {
  // Names taken from the text are escaped in the sentence, so a newline appears as \n and a quote
  // as \".
  auto forged = parse_json_as<Accepted>(R"({"accepted":true,"lifecycle":"x","a\n\"b":0})");
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), "The member \"a\\n\\\"b\" is not a known member.");

  const std::string long_name(500, 'k');
  auto flood = parse_json_as<Accepted>(R"({"accepted":true,"lifecycle":"x",")" + long_name + R"(":0})");
  ASSERT_FALSE(flood);
  // A 500-character name is cut to its first 120 characters followed by "...".
  EXPECT_EQ(flood.error(), "The member \"" + std::string(120, 'k') + "...\" is not a known member.");
}

}  // namespace
}  // namespace tessaryn
