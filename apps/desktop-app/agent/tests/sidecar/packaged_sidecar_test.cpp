/*
 * Tests loading of the packaged desktop-agent sidecar. Each fixture builds a scratch bundle with a
 * runtime in the program folder and a script plus a JSON manifest in its resources folder.
 * load_packaged_desktop_agent must return canonical paths, the agent version and the system-CA
 * flag, or else exactly one fixed sentence. Tables cover the manifest's size limit, strict JSON
 * reading, the launch contract, each artifact's size and digest checks, and the signer comparison
 * that may vouch only for a changed runtime. Resource resolution is checked against real links and
 * against a table-driven FileInfo for final paths this machine cannot make.
 */
#include "sidecar/packaged_sidecar.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/tests/sidecar/sidecar_manifest.hpp"
#include "base/crypto.hpp"
#include "platform/file_info.hpp"
#include "testing/support/test_files.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn {
namespace {

using tessaryn::testing::can_make_symlinks;

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Record names in the manifest. verify_sidecar_artifact looks a record up by this name.
constexpr std::string_view runtime_record = testing::sidecar_runtime_record;
constexpr std::string_view script_record = testing::sidecar_script_record;

// Tests compare whole sentences, so the wording here must match the loader's exactly, and the
// sentence that wins shows which check ran first.
constexpr std::string_view size_sentence = "A packaged desktop-agent artifact failed its size check.";
constexpr std::string_view integrity_sentence =
    "A packaged desktop-agent artifact failed its integrity check.";
constexpr std::string_view unsafe_record_sentence =
    "The desktop-agent manifest contains an unsafe artifact record.";
constexpr std::string_view invalid_sentence = "The packaged desktop-agent manifest is invalid.";
constexpr std::string_view contract_sentence =
    "The packaged desktop-agent manifest contract is incompatible.";
constexpr std::string_view size_limit_sentence =
    "The packaged desktop-agent manifest has an invalid size.";
constexpr std::string_view unsafe_name_sentence = "A packaged resource name is unsafe.";
constexpr std::string_view outside_sentence =
    "A packaged resource resolved outside the application bundle.";

// The failure's sentence, or `otherwise` when it succeeded.
template <class T>
std::string error_or(const Result<T>& result, std::string_view otherwise) {
  // Note the swap: success yields `otherwise` and failure yields its message, so one EXPECT_EQ
  // covers both outcomes.
  return result ? std::string(otherwise) : result.error();
}

using tessaryn::testing::write_file;

// Counts calls and answers as told.
struct RecordingSigner {
  // Every comparison returns answer. calls records each asked path in order, so tests can check
  // whether the signer was consulted and for which file. The returned function captures this, so
  // the recorder must outlive it.
  bool answer = false;
  std::vector<fs::path> calls;
  SignerComparison comparison() {
    return [this](const fs::path& file) {
      calls.push_back(file);
      return answer;
    };
  }
};

// A complete, valid package in a scratch folder: the program folder with the runtime and the
// resource folder with the script and the manifest.
class PackagedBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new scratch root for each test, with the resource folder nested inside the program folder
    // as app/resources.
    root_ = testing::scratch_dir("packaged");
    exe_dir_ = root_ / "app";
    resource_dir_ = root_ / "app" / "resources";
    fs::create_directories(resource_dir_);
    // Files are written before the manifest, which is built from their contents so that its sizes
    // and digests match.
    write_file(runtime_path(), runtime_content_);
    write_file(script_path(), script_content_);
    manifest_ = valid_manifest();
    write_manifest();
  }

  void TearDown() override {
    std::error_code error;
    // The error_code overload keeps a failed removal from throwing during teardown.
    if (!root_.empty()) fs::remove_all(root_, error);
  }

  // A new, intact package for the next case of a table.
  void fresh() {
    // Rebuilds the whole tree and manifest_, so a file removed or patched by one case cannot
    // affect the next. signer_ is not touched.
    TearDown();
    SetUp();
  }

  // Public so that tables can name them.
 public:
  fs::path runtime_path() const { return exe_dir_ / "tessaryn-desktop-runtime.exe"; }
  fs::path script_path() const { return resource_dir_ / "tessaryn-desktop-agent-sidecar.cjs"; }
  fs::path manifest_path() const { return resource_dir_ / "sidecar-manifest.json"; }

 protected:

  ordered_json valid_manifest() const {
    // Built from the current contents, so sizes and digests match what SetUp wrote. The padded
    // version must come back unchanged from a load.
    return testing::sidecar_manifest(" 1.2.3 ", runtime_content_, script_content_);
  }

  // Indented with two spaces. The reading-rule cases instead write compact dump() text that they
  // edit by searching the string.
  void write_manifest() { write_file(manifest_path(), manifest_.dump(2)); }

  Result<PackagedDesktopAgent> load() {
    // Always passes the recorder's comparison, so every load can be counted.
    return load_packaged_desktop_agent(exe_dir_, resource_dir_, signer_.comparison());
  }

  SidecarManifest parsed_manifest() {
    // Parses the in-memory manifest for tests that call verify_sidecar_artifact directly. A parse
    // failure marks the test failed and yields an empty manifest.
    auto parsed = parse_sidecar_manifest(manifest_.dump());
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    return parsed.value_or(SidecarManifest{});
  }

  fs::path root_, exe_dir_, resource_dir_;
  // 19 bytes including an embedded NUL, hence the explicit length; without it the string would
  // stop at the NUL.
  std::string runtime_content_ = std::string("MZ runtime image\0\x01\x02", 19);
  std::string script_content_ = "'use strict';\nrequire('./sidecar');\n";
  ordered_json manifest_;
  RecordingSigner signer_;
};

TEST_F(PackagedBundle, LoadsAnIntactPackage) {
  auto agent = load();
  ASSERT_TRUE(agent.has_value()) << agent.error();
  // Returned paths are canonical, so they are compared with the canonical form of where SetUp
  // wrote the files.
  EXPECT_EQ(agent->runtime_path, fs::canonical(runtime_path()));
  EXPECT_EQ(agent->script_path, fs::canonical(script_path()));
  EXPECT_EQ(agent->agent_version, " 1.2.3 ");  // handed on as written
  // The nodeVersion written by sidecar_manifest must count as supporting the system CA store.
  EXPECT_TRUE(agent->use_system_ca);
  EXPECT_TRUE(signer_.calls.empty()) << "an unchanged runtime never consults the signer";
}

TEST_F(PackagedBundle, UseSystemCaFollowsTheRuntimeVersion) {
  // 22.14.9 is just below 22.15, the lowest 22.x the RuntimeVersion table accepts, so the flag
  // turns false while the contract still passes.
  manifest_["nodeVersion"] = "22.14.9";
  write_manifest();
  auto agent = load();
  ASSERT_TRUE(agent.has_value()) << agent.error();
  EXPECT_FALSE(agent->use_system_ca);
}

TEST_F(PackagedBundle, MissingFilesAreNamedInTheirOrder) {
  struct Case {
    // A pointer to a path accessor, so each case can name the file it deletes.
    fs::path (PackagedBundle::*remove)() const;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {&PackagedBundle::runtime_path,
       "Required packaged resource tessaryn-desktop-runtime.exe is unavailable."},
      {&PackagedBundle::script_path,
       "Required packaged resource tessaryn-desktop-agent-sidecar.cjs is unavailable."},
      {&PackagedBundle::manifest_path,
       "Required packaged resource sidecar-manifest.json is unavailable."},
  };
  for (const auto& c : cases) {
    // Restores the file that the previous case removed.
    fresh();
    fs::remove((this->*c.remove)());
    // The sentence names the missing file by its bare name, not its path.
    EXPECT_EQ(error_or(load(), "loaded"), c.sentence);
  }
  // A program folder that does not exist gives the directory sentence instead of a per-file one.
  const auto missing = load_packaged_desktop_agent(root_ / "nowhere", resource_dir_,
                                                   signer_.comparison());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "The application resource directory is unavailable.");
}

TEST_F(PackagedBundle, ManifestSizeLimits) {
  // An empty file fails the size check, not the JSON parse.
  write_file(manifest_path(), "");
  EXPECT_EQ(error_or(load(), ""), size_limit_sentence);

  // The valid manifest padded with trailing white space to exactly the limit still loads.
  std::string text = manifest_.dump();
  // 262144 bytes is the inclusive limit. Trailing spaces are JSON white space, so only the length
  // changes.
  text.resize(262144, ' ');
  write_file(manifest_path(), text);
  auto agent = load();
  EXPECT_TRUE(agent.has_value()) << agent.error();

  // One byte more, 262145, is refused with the same sentence although the JSON is still valid.
  text.push_back(' ');
  write_file(manifest_path(), text);
  EXPECT_EQ(error_or(load(), ""), size_limit_sentence);
}

// Text-level damage: each case is the valid manifest with one change.
TEST_F(PackagedBundle, ManifestReadingRules) {
  struct Case {
    std::string label;
    // Maps the valid manifest to the exact text written to disk.
    std::function<std::string(const ordered_json&)> text;
    std::string sentence;  // empty: loads
  };
  // Applies the change to a copy and dumps it compactly, so manifest_ stays intact for later
  // cases.
  const auto edited = [](std::function<void(ordered_json&)> edit) {
    return [edit](const ordered_json& base) {
      ordered_json copy = base;
      edit(copy);
      return copy.dump();
    };
  };
  // Inserts a second `"key":value,` just before the first occurrence of the key in the compact
  // text, so that object holds the key twice with the inserted value first.
  const auto with_duplicate = [](std::string_view key, std::string_view value) {
    return [key = std::string(key), value = std::string(value)](const ordered_json& base) {
      std::string text = base.dump();
      const std::string marker = "\"" + key + "\":";
      const auto at = text.find(marker);
      return text.insert(at, marker + value + ",");
    };
  };
  const std::vector<Case> cases = {
      {"byte-order mark", [](const ordered_json& m) { return "\xEF\xBB\xBF" + m.dump(); },
       std::string(invalid_sentence)},
      {"trailing text", [](const ordered_json& m) { return m.dump() + " {}"; },
       std::string(invalid_sentence)},
      {"not JSON", [](const ordered_json&) { return std::string("{\"schemaVersion\":1,"); },
       std::string(invalid_sentence)},
      {"duplicate top-level member", with_duplicate("product", "\"x\""),
       std::string(invalid_sentence)},
      {"duplicate nested member", with_duplicate("controlProtocol", "\"loopback-http-token-v1\""),
       std::string(invalid_sentence)},
      {"duplicate artifact member", with_duplicate("sha256", "\"00\""),
       std::string(invalid_sentence)},
      {"unknown top-level member", edited([](ordered_json& m) { m["extra"] = 1; }),
       std::string(invalid_sentence)},
      {"unknown launch member", edited([](ordered_json& m) { m["launch"]["extra"] = "x"; }),
       std::string(invalid_sentence)},
      {"unknown contract member",
       edited([](ordered_json& m) { m["tauriBundleContract"]["extra"] = ordered_json::array(); }),
       std::string(invalid_sentence)},
      {"unknown artifact member",
       edited([](ordered_json& m) { m["artifacts"][1]["mode"] = 420; }),
       std::string(invalid_sentence)},
      {"missing artifacts", edited([](ordered_json& m) { m.erase("artifacts"); }),
       std::string(invalid_sentence)},
      {"missing nodeVersion", edited([](ordered_json& m) { m.erase("nodeVersion"); }),
       std::string(invalid_sentence)},
      {"missing launch member",
       edited([](ordered_json& m) { m["launch"].erase("controlProtocol"); }),
       std::string(invalid_sentence)},
      {"missing artifact size", edited([](ordered_json& m) { m["artifacts"][0].erase("size"); }),
       std::string(invalid_sentence)},
      {"schemaVersion 1.0", edited([](ordered_json& m) { m["schemaVersion"] = 1.0; }),
       std::string(invalid_sentence)},
      {"schemaVersion 1e0",
       [](const ordered_json& m) {
         // Swaps the 17 characters of "schemaVersion":1 for the exponent form, whose value is
         // still 1, to show only plain integer text is read.
         std::string text = m.dump();
         return text.replace(text.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":1e0");
       },
       std::string(invalid_sentence)},
      {"schemaVersion 256", edited([](ordered_json& m) { m["schemaVersion"] = 256; }),
       std::string(invalid_sentence)},
      {"schemaVersion -1", edited([](ordered_json& m) { m["schemaVersion"] = -1; }),
       std::string(invalid_sentence)},
      {"schemaVersion as text", edited([](ordered_json& m) { m["schemaVersion"] = "1"; }),
       std::string(invalid_sentence)},
      {"size as text", edited([](ordered_json& m) { m["artifacts"][0]["size"] = "19"; }),
       std::string(invalid_sentence)},
      {"negative size", edited([](ordered_json& m) { m["artifacts"][0]["size"] = -19; }),
       std::string(invalid_sentence)},
      {"null product", edited([](ordered_json& m) { m["product"] = nullptr; }),
       std::string(invalid_sentence)},
      {"argument that is not text",
       edited([](ordered_json& m) { m["launch"]["arguments"] = {1}; }),
       std::string(invalid_sentence)},
      {"artifacts as an object",
       edited([](ordered_json& m) { m["artifacts"] = ordered_json::object(); }),
       std::string(invalid_sentence)},
      {"nesting past the limit",
       edited([](ordered_json& m) {
         ordered_json deep = ordered_json::array();
         // Wraps an empty array in 200 more array levels to go past the reader's nesting limit.
         for (int i = 0; i < 200; ++i) deep = ordered_json::array({deep});
         m["launch"]["arguments"] = deep;
       }),
       std::string(invalid_sentence)},
      // The manifest itself is one JSON object; its nested records may be arrays of their
      // values in declared order, of exactly their length.
      {"whole manifest as an array",
       edited([](ordered_json& m) {
         // Values in member order, which ordered_json keeps as inserted. Only the top level is
         // refused in this form.
         ordered_json values = ordered_json::array();
         for (auto& [key, value] : m.items()) values.push_back(value);
         m = values;
       }),
       std::string(invalid_sentence)},
      {"launch as an array",
       edited([](ordered_json& m) {
         ordered_json values = ordered_json::array();
         for (auto& [key, value] : m["launch"].items()) values.push_back(value);
         m["launch"] = values;
       }),
       ""},
      {"contract and artifacts as arrays",
       edited([](ordered_json& m) {
         ordered_json contract = ordered_json::array();
         for (auto& [key, value] : m["tauriBundleContract"].items()) contract.push_back(value);
         m["tauriBundleContract"] = contract;
         for (auto& artifact : m["artifacts"]) {
           ordered_json values = ordered_json::array();
           for (auto& [key, value] : artifact.items()) values.push_back(value);
           artifact = values;
         }
       }),
       ""},
      {"launch array one value short",
       edited([](ordered_json& m) {
         ordered_json values = ordered_json::array();
         for (auto& [key, value] : m["launch"].items()) values.push_back(value);
         // Drops the last value, so the positional launch record is one value short.
         values.erase(values.size() - 1);
         m["launch"] = values;
       }),
       std::string(invalid_sentence)},
      {"artifact array one value long",
       edited([](ordered_json& m) {
         auto& a = m["artifacts"][1];
         // name, size, sha256 and an extra "x" make a positional record one value too long.
         a = ordered_json::array({a["name"], a["size"], a["sha256"], "x"});
       }),
       std::string(invalid_sentence)},
      {"members in another order",
       edited([](ordered_json& m) {
         ordered_json reordered = ordered_json::object();
         std::vector<std::string> keys;
         for (auto& [key, value] : m.items()) keys.push_back(key);
         // Re-inserts the members in reverse order. Named members are matched by name, so this
         // still loads.
         for (auto it = keys.rbegin(); it != keys.rend(); ++it) reordered[*it] = m[*it];
         m = reordered;
       }),
       ""},
  };
  for (const auto& c : cases) {
    write_file(manifest_path(), c.text(manifest_));
    auto agent = load();
    // An empty sentence means the case must load; otherwise the exact failure sentence is
    // expected.
    if (c.sentence.empty()) {
      EXPECT_TRUE(agent.has_value()) << c.label << ": " << error_or(agent, "");
    } else {
      EXPECT_EQ(error_or(agent, "loaded"), c.sentence) << c.label;
    }
  }
}

// Each test of the launch contract failing alone.
TEST_F(PackagedBundle, EveryContractTestFailsAlone) {
  struct Case {
    std::string label;
    std::function<void(ordered_json&)> edit;
  };
  // Copies the first artifact record at call time, so the duplicate matches the runtime record in
  // every field.
  const auto runtime_artifact = [this] { return manifest_["artifacts"][0]; };
  const std::vector<Case> cases = {
      {"schemaVersion 2", [](ordered_json& m) { m["schemaVersion"] = 2; }},
      {"schemaVersion 0", [](ordered_json& m) { m["schemaVersion"] = 0; }},
      {"product in other letters",
       [](ordered_json& m) { m["product"] = "tessaryn desktop agent tauri sidecar"; }},
      {"other target", [](ordered_json& m) { m["targetTriple"] = "aarch64-pc-windows-msvc"; }},
      {"blank agentVersion", [](ordered_json& m) { m["agentVersion"] = "   "; }},
      {"empty nodeVersion", [](ordered_json& m) { m["nodeVersion"] = ""; }},
      {"nodeVersion of a no-break space",
       [](ordered_json& m) { m["nodeVersion"] = "\xC2\xA0"; }},
      {"other runtime base name",
       [](ordered_json& m) { m["launch"]["externalBinaryBaseName"] = "node"; }},
      {"runtime source without .exe",
       [](ordered_json& m) {
         // Both the launch source and the record name lose ".exe", so the record lookup still
         // succeeds and only the expected-name rule can fail.
         m["launch"]["externalBinarySource"] = "tessaryn-desktop-runtime-x86_64-pc-windows-msvc";
         m["artifacts"][0]["name"] = "tessaryn-desktop-runtime-x86_64-pc-windows-msvc";
       }},
      {"two arguments",
       [](ordered_json& m) { m["launch"]["arguments"].push_back("--inspect"); }},
      {"no arguments",
       [](ordered_json& m) { m["launch"]["arguments"] = ordered_json::array(); }},
      {"other script argument",
       [](ordered_json& m) {
         // The script record is renamed together with the argument, so only the contract's fixed
         // script name can fail.
         m["launch"]["arguments"] = {"other.cjs"};
         m["artifacts"][1]["name"] = "other.cjs";
       }},
      {"other bootstrap", [](ordered_json& m) { m["launch"]["bootstrapProtocol"] = "stdin-json-v2"; }},
      {"other control",
       [](ordered_json& m) { m["launch"]["controlProtocol"] = "loopback-http-v1"; }},
      {"two externalBin entries",
       [](ordered_json& m) {
         m["tauriBundleContract"]["externalBin"].push_back("binaries/tessaryn-desktop-runtime");
       }},
      {"resources in the other order",
       [](ordered_json& m) {
         // The contract needs the script entry before the manifest entry, so reversing them alone
         // fails.
         m["tauriBundleContract"]["resources"] = {"resources/sidecar-manifest.json",
                                                  "resources/tessaryn-desktop-agent-sidecar.cjs"};
       }},
      {"a third resource",
       [](ordered_json& m) { m["tauriBundleContract"]["resources"].push_back("resources/x"); }},
      {"other relative name",
       [](ordered_json& m) { m["tauriBundleContract"]["resourceRelativeName"] = "sidecar.cjs"; }},
      {"duplicate artifact names, both correct",
       [&](ordered_json& m) { m["artifacts"].push_back(runtime_artifact()); }},
      {"no runtime record", [](ordered_json& m) { m["artifacts"].erase(0); }},
      {"no script record", [](ordered_json& m) { m["artifacts"].erase(1); }},
  };
  for (const auto& c : cases) {
    // Each case edits a new valid manifest; the runtime and script on disk stay as SetUp wrote
    // them.
    ordered_json manifest = valid_manifest();
    c.edit(manifest);
    write_file(manifest_path(), manifest.dump());
    // Every edit must give the contract sentence, so each one breaks only the contract.
    EXPECT_EQ(error_or(load(), "loaded"), contract_sentence) << c.label;
  }
  // What the contract allows: extra artifact records and versions with spaces around them.
  ordered_json manifest = valid_manifest();
  // An extra record is allowed. The load still succeeds with its wrong size and digest and no
  // matching file, so this record is not verified.
  manifest["artifacts"].push_back({{"name", "licenses.txt"}, {"size", 3}, {"sha256", "x"}});
  // The space and tab around the version are trimmed, and 24.1.0 enables the system CA store.
  manifest["nodeVersion"] = " 24.1.0\t";
  write_file(manifest_path(), manifest.dump());
  auto agent = load();
  ASSERT_TRUE(agent.has_value()) << agent.error();
  EXPECT_TRUE(agent->use_system_ca);
}

TEST_F(PackagedBundle, ContractIsTestedBeforeTheArtifacts) {
  // Two faults at once. The contract sentence wins, so the contract is tested before any
  // artifact's size.
  manifest_["schemaVersion"] = 2;
  manifest_["artifacts"][1]["size"] = 1;
  write_manifest();
  EXPECT_EQ(error_or(load(), ""), contract_sentence);
}

TEST_F(PackagedBundle, ArtifactChecks) {
  struct Case {
    std::string label;
    std::string_view record;
    std::function<void(ordered_json&)> edit;
    std::string sentence;
  };
  // The script's real digest in upper case. The expected integrity sentence shows digests match
  // only as lower-case hex.
  const std::string upper_script_digest = [this] {
    std::string digest = sha256_hex(script_content_);
    for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digest;
  }();
  const std::vector<Case> cases = {
      {"wrong size and digest: the size speaks first", script_record,
       [](ordered_json& m) {
         // Both values are wrong, yet the size sentence comes back, so size is compared before the
         // digest.
         m["artifacts"][1]["size"] = 7;
         m["artifacts"][1]["sha256"] = std::string(64, 'a');
       },
       std::string(size_sentence)},
      {"wrong size, right digest", script_record,
       [](ordered_json& m) { m["artifacts"][1]["size"] = 0; }, std::string(size_sentence)},
      {"right size, wrong digest", script_record,
       [](ordered_json& m) { m["artifacts"][1]["sha256"] = std::string(64, '0'); },
       std::string(integrity_sentence)},
      {"upper-case digest", script_record,
       [&](ordered_json& m) { m["artifacts"][1]["sha256"] = upper_script_digest; },
       std::string(integrity_sentence)},
      {"63-character digest", script_record,
       [](ordered_json& m) {
         // 63 and 65 characters are both refused as unsafe records, so only a 64-character digest
         // passes the form check.
         const auto digest = m["artifacts"][1]["sha256"].get<std::string>();
         m["artifacts"][1]["sha256"] = digest.substr(0, 63);
       },
       std::string(unsafe_record_sentence)},
      {"65-character digest", script_record,
       [](ordered_json& m) {
         const auto digest = m["artifacts"][1]["sha256"].get<std::string>();
         m["artifacts"][1]["sha256"] = digest + "0";
       },
       std::string(unsafe_record_sentence)},
      {"record name with a separator", "bin/runtime.exe",
       [](ordered_json& m) { m["artifacts"][0]["name"] = "bin/runtime.exe"; },
       std::string(unsafe_record_sentence)},
      {"record name with a backslash", "bin\\runtime.exe",
       [](ordered_json& m) { m["artifacts"][0]["name"] = "bin\\runtime.exe"; },
       std::string(unsafe_record_sentence)},
      {"no such record", "absent.cjs", [](ordered_json&) {},
       "The desktop-agent manifest omits a required artifact."},
  };
  for (const auto& c : cases) {
    manifest_ = valid_manifest();
    c.edit(manifest_);
    const SidecarManifest manifest = parsed_manifest();
    // Cleared for each case: none of the script's checks may ask the signer.
    signer_.calls.clear();
    signer_.answer = true;  // would rescue the runtime, never the script
    auto status = verify_sidecar_artifact(script_path(), manifest, c.record, signer_.comparison());
    EXPECT_EQ(error_or(status, "verified"), c.sentence) << c.label;
    EXPECT_TRUE(signer_.calls.empty()) << c.label;
  }

  manifest_ = valid_manifest();
  const SidecarManifest intact = parsed_manifest();
  // A missing path and a directory both give the unavailable sentence.
  EXPECT_EQ(error_or(verify_sidecar_artifact(root_ / "absent", intact, script_record, signer_.comparison()), ""),
            "A packaged desktop-agent artifact is unavailable.");
  EXPECT_EQ(error_or(verify_sidecar_artifact(resource_dir_, intact, script_record, signer_.comparison()), ""),
            "A packaged desktop-agent artifact is unavailable.");
  // A null comparison is accepted when the file matches, since no signer is needed then.
  EXPECT_TRUE(verify_sidecar_artifact(script_path(), intact, script_record, nullptr).has_value());
}

// The signer comparison may stand in for size and digest of the runtime alone.
TEST_F(PackagedBundle, SignerRescuesOnlyTheRuntime) {
  struct Case {
    std::string label;
    bool change_runtime;
    bool change_script;
    bool same_signer;
    std::string sentence;  // empty: loads
    std::size_t signer_calls;
  };
  // Fields: whether the runtime and the script change, what the signer answers, the expected
  // sentence and how many signer calls are expected.
  const std::vector<Case> cases = {
      {"rebuilt runtime, same signer", true, false, true, "", 1},
      {"rebuilt runtime, other signer", true, false, false, std::string(size_sentence), 1},
      {"changed script, same signer", false, true, true, std::string(integrity_sentence), 0},
      {"both changed, same signer", true, true, true, std::string(integrity_sentence), 1},
  };
  for (const auto& c : cases) {
    fresh();
    // Appending changes the runtime's size, so the size check fails and the signer is asked in its
    // place.
    if (c.change_runtime) write_file(runtime_path(), runtime_content_ + "patched");
    if (c.change_script) {
      std::string changed = script_content_;
      // Same length but a different first byte, so the script fails on its digest and the signer
      // is never asked for it.
      changed[0] = '"';
      write_file(script_path(), changed);
    }
    // A new recorder for each case, answering same_signer and with no recorded calls.
    signer_ = RecordingSigner{c.same_signer, {}};
    auto agent = load();
    if (c.sentence.empty()) {
      EXPECT_TRUE(agent.has_value()) << c.label << ": " << error_or(agent, "");
    } else {
      EXPECT_EQ(error_or(agent, "loaded"), c.sentence) << c.label;
    }
    // When both files change, the runtime is rescued first and the script then fails, giving
    // exactly one call. The signer always sees the runtime's canonical path.
    ASSERT_EQ(signer_.calls.size(), c.signer_calls) << c.label;
    if (c.signer_calls) {
      EXPECT_EQ(signer_.calls[0], fs::canonical(runtime_path())) << c.label;
    }
  }

  // Same length, other bytes: the integrity sentence when the signer does not match.
  fresh();
  // Same size, other bytes: the size passes and the digest fails, so a refusing signer leaves the
  // integrity sentence rather than the size one.
  std::string same_length = runtime_content_;
  same_length[0] = 'X';
  write_file(runtime_path(), same_length);
  signer_ = RecordingSigner{false, {}};
  EXPECT_EQ(error_or(load(), ""), integrity_sentence);
  EXPECT_EQ(signer_.calls.size(), 1u);
}

TEST_F(PackagedBundle, UpperCaseRuntimeDigestIsLeftToTheSigner) {
  // An upper-case digest never matches, so the result rests on the signer alone; two loads make
  // two calls.
  std::string digest = sha256_hex(runtime_content_);
  for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  manifest_["artifacts"][0]["sha256"] = digest;
  write_manifest();
  signer_.answer = false;
  EXPECT_EQ(error_or(load(), ""), integrity_sentence);
  signer_.answer = true;
  EXPECT_TRUE(load().has_value());
  EXPECT_EQ(signer_.calls.size(), 2u);
}

TEST_F(PackagedBundle, ResourceNames) {
  struct Case {
    std::string name;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {".", std::string(unsafe_name_sentence)},
      {"..", std::string(unsafe_name_sentence)},
      {"../tessaryn-desktop-runtime.exe", std::string(unsafe_name_sentence)},
      {"resources/sidecar-manifest.json", std::string(unsafe_name_sentence)},
      {"resources\\sidecar-manifest.json", std::string(unsafe_name_sentence)},
      {"", std::string(outside_sentence)},           // the folder itself: not a file
      {"resources", std::string(outside_sentence)},  // a folder inside
      {"absent.bin", "Required packaged resource absent.bin is unavailable."},
  };
  // Names with separators or dot entries are refused as unsafe. An empty name and a folder name
  // resolve to directories, which count as outside because they are not files inside the folder.
  for (const auto& c : cases) {
    EXPECT_EQ(error_or(resolve_packaged_resource(exe_dir_, c.name), "resolved"), c.sentence)
        << "name \"" << c.name << "\"";
  }
  // A plain file directly in the folder resolves to its canonical path.
  auto resolved = resolve_packaged_resource(exe_dir_, "tessaryn-desktop-runtime.exe");
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(*resolved, fs::canonical(runtime_path()));
  EXPECT_EQ(error_or(resolve_packaged_resource(root_ / "absent", "x"), ""),
            "The application resource directory is unavailable.");
}

TEST_F(PackagedBundle, LinksAreFollowedAndMustStayInside) {
  if (!can_make_symlinks(root_)) GTEST_SKIP() << "this system makes no symbolic links";
  fs::create_directories(root_ / "app2");
  fs::create_directories(root_ / "elsewhere");
  write_file(root_ / "app2" / "escape.exe", "x");
  write_file(root_ / "elsewhere" / "escape.exe", "x");
  write_file(exe_dir_ / "real-runtime.exe", runtime_content_);
  fs::create_symlink(exe_dir_ / "real-runtime.exe", exe_dir_ / "inside-link.exe");
  // The relative target is read from the link's own folder and reaches the script in resources,
  // which is still inside, so it is accepted.
  fs::create_symlink("resources/tessaryn-desktop-agent-sidecar.cjs", exe_dir_ / "relative-link");
  fs::create_symlink(root_ / "elsewhere" / "escape.exe", exe_dir_ / "outside-link.exe");
  // A string-prefix test would take ".../app2/escape.exe" as inside ".../app".
  fs::create_symlink(root_ / "app2" / "escape.exe", exe_dir_ / "sibling-link.exe");
  // A link to a folder resolves to a directory, which is refused as outside.
  fs::create_symlink(resource_dir_, exe_dir_ / "folder-link");
  // A link to nothing counts as missing, not as outside.
  fs::create_symlink(exe_dir_ / "gone", exe_dir_ / "dangling-link");
  // The folder reached through a link is used by its final path.
  fs::create_symlink(exe_dir_, root_ / "linked-app");

  struct Case {
    fs::path base;
    std::string name;
    std::string expected;  // a sentence, or "=" + the expected final path
  };
  const std::vector<Case> cases = {
      {exe_dir_, "inside-link.exe", "=" + fs::canonical(exe_dir_ / "real-runtime.exe").string()},
      {exe_dir_, "relative-link", "=" + fs::canonical(script_path()).string()},
      {exe_dir_, "outside-link.exe", std::string(outside_sentence)},
      {exe_dir_, "sibling-link.exe", std::string(outside_sentence)},
      {exe_dir_, "folder-link", std::string(outside_sentence)},
      {exe_dir_, "dangling-link", "Required packaged resource dangling-link is unavailable."},
      {root_ / "linked-app", "tessaryn-desktop-runtime.exe",
       "=" + fs::canonical(runtime_path()).string()},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_packaged_resource(c.base, c.name);
    // Success and failure are folded into one string, with success marked by a leading "=".
    const std::string got = resolved ? "=" + resolved->string() : resolved.error();
    EXPECT_EQ(got, c.expected) << c.name;
  }

  // A whole package whose runtime is a link within its folder loads with the target's path.
  fs::remove(runtime_path());
  // A relative link within the folder; the loaded runtime path is its target's, not the link's.
  fs::create_symlink("real-runtime.exe", runtime_path());
  auto agent = load();
  ASSERT_TRUE(agent.has_value()) << agent.error();
  EXPECT_EQ(agent->runtime_path, fs::canonical(exe_dir_ / "real-runtime.exe"));

  // A manifest that leaves the resource folder is refused, even with valid content.
  fs::rename(manifest_path(), root_ / "elsewhere" / "sidecar-manifest.json");
  // The manifest resolves outside the resource folder and is refused even though its text is
  // valid.
  fs::create_symlink(root_ / "elsewhere" / "sidecar-manifest.json", manifest_path());
  EXPECT_EQ(error_or(load(), ""), outside_sentence);
}

// Final paths this machine cannot make: drive letters, the extended-length prefix, network
// shares. The file system view answers from a table.
class TableFileInfo final : public platform::FileInfo {
 public:
  // Exact-path lookups. Any path not listed answers not_found with code 2.
  std::map<fs::path, fs::path> final_paths;  // asked path -> final path
  std::map<fs::path, FileMetadata> metadata;

  platform::FileResult<FileMetadata> read_symlink_metadata(const fs::path& path) override {
    auto it = metadata.find(path);
    if (it == metadata.end()) return std::unexpected(FileError{FileErrorKind::not_found, 2, ""});
    return it->second;
  }
  // Always fails, so any attempt by resolution to create a folder would show up as an error.
  platform::FileResult<void> create_private_directory(const fs::path&) override {
    return std::unexpected(FileError{});
  }
  platform::FileResult<fs::path> resolve_final_path(const fs::path& path) override {
    auto it = final_paths.find(path);
    if (it == final_paths.end()) return std::unexpected(FileError{FileErrorKind::not_found, 2, ""});
    return it->second;
  }
};

TEST(PackagedResourcePaths, ComparedByComponentsAndReturnedPlain) {
#ifdef _WIN32
  // On Windows, final paths carry the extended-length prefix and the UNC form for shares.
  // Elsewhere, final and plain paths are the same.
  const fs::path app = L"C:\\app", app_final = L"\\\\?\\C:\\app";
  const fs::path share = L"\\\\server\\share\\app", share_final = L"\\\\?\\UNC\\server\\share\\app";
  const fs::path app2_final = L"\\\\?\\C:\\app2\\runtime.exe";
  const fs::path plain_runtime = L"C:\\app\\runtime.exe";
  const fs::path plain_share_runtime = L"\\\\server\\share\\app\\runtime.exe";
  const fs::path app_runtime_final = L"\\\\?\\C:\\app\\runtime.exe";
  const fs::path share_runtime_final = L"\\\\?\\UNC\\server\\share\\app\\runtime.exe";
#else
  const fs::path app = "/app", app_final = "/app";
  const fs::path share = "/net/share/app", share_final = "/net/share/app";
  const fs::path app2_final = "/app2/runtime.exe";
  const fs::path plain_runtime = "/app/runtime.exe";
  const fs::path plain_share_runtime = "/net/share/app/runtime.exe";
  const fs::path app_runtime_final = "/app/runtime.exe";
  const fs::path share_runtime_final = "/net/share/app/runtime.exe";
#endif
  TableFileInfo files;
  FileMetadata plain_file;
  plain_file.attributes = file_attribute_archive;
  FileMetadata folder;
  folder.attributes = file_attribute_directory;
  // Keys are asked paths. escape.exe under app resolves into app2, a sibling whose name begins
  // with app.
  files.final_paths = {
      {app, app_final},
      {share, share_final},
      {app_final / "runtime.exe", app_runtime_final},
      {app_final / "escape.exe", app2_final},
      {app_final / "folder", app_final / "folder"},
      {share_final / "runtime.exe", share_runtime_final},
  };
  // Metadata is keyed by final path, so attributes are read only after resolving.
  files.metadata = {{app_runtime_final, plain_file},
                    {app2_final, plain_file},
                    {app_final / "folder", folder},
                    {share_runtime_final, plain_file}};

  auto runtime = resolve_packaged_resource(app, "runtime.exe", files);
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  // Compares native() so the result must be the plain form without the extended-length prefix, not
  // merely equal as a path.
  EXPECT_EQ(runtime->native(), plain_runtime.native());

  auto on_share = resolve_packaged_resource(share, "runtime.exe", files);
  ASSERT_TRUE(on_share.has_value()) << on_share.error();
  EXPECT_EQ(on_share->native(), plain_share_runtime.native());

  // The final path lies in app2, outside app, although its text starts with the same characters.
  EXPECT_EQ(error_or(resolve_packaged_resource(app, "escape.exe", files), ""), outside_sentence);
  // The folder resolves inside but is refused by its directory attribute.
  EXPECT_EQ(error_or(resolve_packaged_resource(app, "folder", files), ""), outside_sentence);
}

TEST(RuntimeVersion, SystemCaSupport) {
  // From the table: outer white space is trimmed, any number of lower-case v may lead, a number
  // may carry one leading plus and must fit in 32 bits, and any trailing text fails. The version
  // needs major 24 or above, 23 with minor 10 or above, or 22 with minor 15 or above. A missing
  // minor, as in "22", fails, and the patch number is not consulted.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"v22.15.0", true},  {"22.15.1", true},    {" 22.15 ", true},  {"23.10", true},
      {"23.10.0", true},   {"v24", true},        {"24.0.0", true},   {"vv24.1", true},
      {"+24.0", true},     {"\t24.0.0\n", true}, {"22.14.9", false}, {"22.14.0", false},
      {"23.9.9", false},   {"22", false},        {"21.99.0", false}, {"x24.1", false},
      {"V24", false},      {"", false},          {"v", false},       {"no digits", false},
      {"4294967296.0", false},  // does not fit 32 bits
      {"4294967295", true}, {"22.x", false},     {"23.+10", true},   {"24-rc.1", false},
      {"+", false},        {"22.15x", false},    {" v 24", false},
  };
  for (const auto& [version, expected] : cases) {
    EXPECT_EQ(runtime_supports_system_ca(version), expected) << "\"" << version << "\"";
  }
}

TEST(RuntimeVersion, ExpectedRuntimeSourceName) {
  // ".exe" is added only when the target contains the lower-case "windows" component. Other
  // targets, including a capitalised one, get no suffix.
  EXPECT_EQ(expected_runtime_source_name("x86_64-pc-windows-msvc"),
            "tessaryn-desktop-runtime-x86_64-pc-windows-msvc.exe");
  EXPECT_EQ(expected_runtime_source_name("x86_64-unknown-linux-gnu"),
            "tessaryn-desktop-runtime-x86_64-unknown-linux-gnu");
  EXPECT_EQ(expected_runtime_source_name("x86_64-pc-Windows-msvc"),
            "tessaryn-desktop-runtime-x86_64-pc-Windows-msvc");
}

}  // namespace
}  // namespace tessaryn
