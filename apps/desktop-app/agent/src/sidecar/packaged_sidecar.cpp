/*
 * Locates, reads and verifies the packaged desktop-agent sidecar: the runtime in the executable
 * directory and the script and manifest in the resource directory. load_packaged_desktop_agent
 * resolves each name to a final path that must stay inside its directory and be a plain file. It
 * then reads the manifest with a size cap, parses it strictly through the JSON records declared
 * here and checks it against the fixed packaging contract. Last, it checks the runtime and the
 * script against their manifest size and SHA-256. Each failure returns one fixed sentence, and the
 * first failure stops the load.
 */
#include "sidecar/packaged_sidecar.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <set>
#include <system_error>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/file_metadata.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/file_info.hpp"
#include "platform/path_utf8.hpp"
#include "platform/signer_check.hpp"

namespace tessaryn {
namespace fs = std::filesystem;

// Every record refuses members it does not declare. The nested records may come as arrays of
// exactly their values; the manifest itself is one JSON object.
constexpr JsonRecordOptions nested_record_options{UnknownMembers::refuse, ArrayForm::exact};
// The manifest itself must be an object; only the nested records accept the array form.
constexpr JsonRecordOptions manifest_record_options{UnknownMembers::refuse, ArrayForm::none};

const JsonRecord<ManifestLaunch>& json_record(std::type_identity<ManifestLaunch>) {
  // Each json_record overload maps the manifest's wire member names to struct fields; the static
  // record is built once on first use and then shared by every parse.
  static const JsonRecord<ManifestLaunch> record{
      {
          field("externalBinaryBaseName", &ManifestLaunch::external_binary_base_name),
          field("externalBinarySource", &ManifestLaunch::external_binary_source),
          field("arguments", &ManifestLaunch::arguments),
          field("bootstrapProtocol", &ManifestLaunch::bootstrap_protocol),
          field("controlProtocol", &ManifestLaunch::control_protocol),
      },
      nested_record_options};
  return record;
}

const JsonRecord<ManifestTauriBundleContract>& json_record(
    std::type_identity<ManifestTauriBundleContract>) {
  static const JsonRecord<ManifestTauriBundleContract> record{
      {
          field("externalBin", &ManifestTauriBundleContract::external_bin),
          field("resources", &ManifestTauriBundleContract::resources),
          field("resourceRelativeName", &ManifestTauriBundleContract::resource_relative_name),
      },
      nested_record_options};
  return record;
}

const JsonRecord<ManifestArtifact>& json_record(std::type_identity<ManifestArtifact>) {
  static const JsonRecord<ManifestArtifact> record{
      {
          field("name", &ManifestArtifact::name),
          field("size", &ManifestArtifact::size),
          field("sha256", &ManifestArtifact::sha256),
      },
      nested_record_options};
  return record;
}

const JsonRecord<SidecarManifest>& json_record(std::type_identity<SidecarManifest>) {
  static const JsonRecord<SidecarManifest> record{
      {
          field("schemaVersion", &SidecarManifest::schema_version),
          field("product", &SidecarManifest::product),
          field("agentVersion", &SidecarManifest::agent_version),
          field("targetTriple", &SidecarManifest::target_triple),
          field("nodeVersion", &SidecarManifest::node_version),
          field("launch", &SidecarManifest::launch),
          field("tauriBundleContract", &SidecarManifest::tauri_bundle_contract),
          field("artifacts", &SidecarManifest::artifacts),
      },
      manifest_record_options};
  return record;
}

namespace {

constexpr std::string_view unsafe_name_sentence = "A packaged resource name is unsafe.";
constexpr std::string_view directory_unavailable_sentence =
    "The application resource directory is unavailable.";
constexpr std::string_view outside_bundle_sentence =
    "A packaged resource resolved outside the application bundle.";
constexpr std::string_view manifest_unreadable_sentence =
    "The packaged desktop-agent manifest could not be read.";
constexpr std::string_view manifest_size_sentence =
    "The packaged desktop-agent manifest has an invalid size.";
constexpr std::string_view manifest_invalid_sentence =
    "The packaged desktop-agent manifest is invalid.";
constexpr std::string_view contract_sentence =
    "The packaged desktop-agent manifest contract is incompatible.";
constexpr std::string_view artifact_missing_sentence =
    "The desktop-agent manifest omits a required artifact.";
constexpr std::string_view artifact_unsafe_sentence =
    "The desktop-agent manifest contains an unsafe artifact record.";
constexpr std::string_view artifact_unavailable_sentence =
    "A packaged desktop-agent artifact is unavailable.";
constexpr std::string_view artifact_unreadable_sentence =
    "A packaged desktop-agent artifact could not be read.";
constexpr std::string_view artifact_size_sentence =
    "A packaged desktop-agent artifact failed its size check.";
constexpr std::string_view artifact_integrity_sentence =
    "A packaged desktop-agent artifact failed its integrity check.";

// This is the only sentence that names a resource, and it is used only after the name has passed
// the separator and dot checks.
std::string missing_resource_sentence(std::string_view name) {
  return "Required packaged resource " + std::string(name) + " is unavailable.";
}

bool has_separator(std::string_view name) {
  // Both separators are refused on every platform, so an accepted name is always one path
  // component.
  return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos;
}

// The components of a path; a trailing separator adds no empty component.
std::vector<fs::path> components_of(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Whether `candidate` lies at or under `base`, judged component by component so that
// "C:\app2" never counts as inside "C:\app".
bool within_directory(const fs::path& candidate, const fs::path& base) {
  const auto base_parts = components_of(base);
  const auto candidate_parts = components_of(candidate);
  // A candidate with fewer components cannot lie under base; otherwise base's components must be a
  // prefix of the candidate's, so base itself counts as within.
  if (candidate_parts.size() < base_parts.size()) return false;
  return std::equal(base_parts.begin(), base_parts.end(), candidate_parts.begin());
}

template <class Char>
bool valid_unicode(std::basic_string_view<Char> text) {
  // Narrow paths are checked as UTF-8; wide paths are copied to UTF-16 and pass only when they
  // convert to UTF-8.
  if constexpr (sizeof(Char) == 1) {
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  } else {
    std::u16string units(text.begin(), text.end());
    return utf16_to_utf8(units).has_value();
  }
}

// Drops the extended-length prefix: "\\?\C:\x" becomes "C:\x" and "\\?\UNC\host\share" becomes
// "\\host\share". Anything else, or text that is not valid Unicode, stays as it is.
fs::path plain_form(const fs::path& final_path) {
  using Char = fs::path::value_type;
  using View = std::basic_string_view<Char>;
  const View text(final_path.native());
  static constexpr Char verbatim[] = {'\\', '\\', '?', '\\', 0};
  static constexpr Char unc[] = {'U', 'N', 'C', '\\', 0};
  static constexpr Char network[] = {'\\', '\\', 0};
  if (!text.starts_with(View(verbatim)) || !valid_unicode(text)) return final_path;
  // rest skips the four prefix characters; a UNC remainder then loses "UNC\" and gains "\\", so
  // "\\?\UNC\h\s" gives "UNC\h\s" and then "\\h\s".
  const View rest = text.substr(4);
  if (rest.starts_with(View(unc))) {
    std::basic_string<Char> out(network);
    out.append(rest.substr(4));
    return fs::path(std::move(out));
  }
  return fs::path(std::basic_string<Char>(rest));
}

// Decimal digits with an optional leading "+", fitting 32 bits.
std::optional<std::uint32_t> parse_version_number(std::string_view piece) {
  // Examples: "+7" gives 7; "" and "+" give nothing; "4294967296" passes the digit check but
  // from_chars reports it out of range.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

const ManifestArtifact* find_artifact(const SidecarManifest& manifest, std::string_view name) {
  // Returns the first record with that name; once the contract check has refused duplicate names,
  // that record is the only one.
  for (const auto& artifact : manifest.artifacts) {
    if (artifact.name == name) return &artifact;
  }
  return nullptr;
}

// Blank means empty or only what trim removes.
bool blank(std::string_view text) { return trim(text).empty(); }

bool is_resource_entry(std::string_view entry, std::string_view file_name) {
  constexpr std::string_view prefix = "resources/";
  // Exact match: "resources/x.js" matches "x.js", but "resources/sub/x.js" and "resources/x.jsx"
  // do not.
  return entry.size() == prefix.size() + file_name.size() && entry.starts_with(prefix) &&
         entry.substr(prefix.size()) == file_name;
}

// The lower-case SHA-256 of the file's content, read in pieces so that a large runtime is
// never held in memory whole.
Result<std::string> file_sha256_hex(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(std::string(artifact_unreadable_sentence));
  Sha256 hasher;
  std::array<char, 64 * 1024> buffer;
  while (in) {
    in.read(buffer.data(), buffer.size());
    // The last read comes up short and sets eof and fail, yet gcount still gives its bytes, so the
    // final piece is hashed.
    const auto got = in.gcount();
    if (got > 0) hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  // Success needs end of file reached on a stream that is not bad; an error that stops the loop
  // before eof fails.
  if (in.bad() || !in.eof()) return fail(std::string(artifact_unreadable_sentence));
  const auto digest = hasher.finish();
  return hex_encode(digest);
}

// Reads at most one byte past the limit: enough to tell an oversized manifest without
// taking all of it into memory.
Result<std::string> read_manifest_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::string(manifest_unreadable_sentence));
  // Asking for max+1 bytes lets the caller see a size past the cap; a shorter file sets eof and
  // fail but not bad, and gcount trims the text to what arrived.
  std::string text(sidecar_manifest_max_bytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return fail(std::string(manifest_unreadable_sentence));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

Result<SidecarManifest> parse_sidecar_manifest(std::string_view text) {
  // The strict reader refuses a member given twice, nesting past 128 levels and anything after
  // the value, and also a byte-order mark: the packaging build never writes one.
  auto manifest = parse_json_as<SidecarManifest>(text, JsonLimits{});
  // Any parse error becomes the one invalid-manifest sentence; the reader's own message is
  // dropped.
  if (!manifest) return fail(std::string(manifest_invalid_sentence));
  return manifest;
}

SignerComparison platform_signer_comparison() {
  // The comparison asks the platform whether the file shares a signer with the running program.
  return [](const fs::path& file) { return platform::shares_signer_with_running_program(file); };
}

Result<fs::path> resolve_packaged_resource(const fs::path& base_dir, std::string_view name) {
  // This overload uses the system file info; the other takes a FileInfo from the caller.
  return resolve_packaged_resource(base_dir, name, platform::system_file_info());
}

Result<fs::path> resolve_packaged_resource(const fs::path& base_dir, std::string_view name,
                                           platform::FileInfo& files) {
  // The name checks come before any file-system call, so ".." or a nested path never reaches
  // resolution.
  if (has_separator(name) || name == "." || name == "..") {
    return fail(std::string(unsafe_name_sentence));
  }
  // The base is resolved to its final path too, so links along the base path do not make a
  // resource inside it look outside.
  auto final_base = files.resolve_final_path(base_dir);
  if (!final_base) return fail(std::string(directory_unavailable_sentence));
  auto final_candidate = files.resolve_final_path(*final_base / platform::path_from_utf8(name));
  if (!final_candidate) return fail(missing_resource_sentence(name));
  // Containment is judged on final paths, so a link in the bundle that resolves elsewhere is
  // refused.
  if (!within_directory(*final_candidate, *final_base)) {
    return fail(std::string(outside_bundle_sentence));
  }
  // The final path names the target itself, so its own metadata is the followed metadata.
  auto metadata = files.read_symlink_metadata(*final_candidate);
  // A directory or any other file that is not plain gets the outside-bundle sentence as well.
  if (!metadata || !is_plain_file(*metadata)) return fail(std::string(outside_bundle_sentence));
  // The caller gets the path without the extended-length prefix when it has valid Unicode.
  return plain_form(*final_candidate);
}

Status check_sidecar_manifest_contract(const SidecarManifest& m) {
  // Every mismatch returns the same contract sentence; the order only decides which mismatch is
  // met first.
  const auto incompatible = [] { return fail(std::string(contract_sentence)); };
  const auto& launch = m.launch;
  const auto& bundle = m.tauri_bundle_contract;
  if (m.schema_version != 1) return incompatible();
  if (m.product != sidecar_product_label) return incompatible();
  if (m.target_triple != sidecar_target_triple) return incompatible();
  if (blank(m.agent_version)) return incompatible();
  if (blank(m.node_version)) return incompatible();
  if (launch.external_binary_base_name != packaged_runtime_base_name) return incompatible();
  if (launch.external_binary_source != expected_runtime_source_name(m.target_triple)) {
    return incompatible();
  }
  // Exactly one argument, the script name, so later reads of arguments[0] here and in the loader
  // are in range.
  if (launch.arguments.size() != 1 || launch.arguments[0] != packaged_sidecar_script_name) {
    return incompatible();
  }
  if (launch.bootstrap_protocol != sidecar_bootstrap_protocol) return incompatible();
  if (launch.control_protocol != sidecar_control_protocol) return incompatible();
  if (bundle.external_bin.size() != 1 || bundle.external_bin[0] != sidecar_bundle_external_bin) {
    return incompatible();
  }
  // Exactly two resources, the script first and then the manifest, each written as
  // "resources/<name>".
  if (bundle.resources.size() != 2 ||
      !is_resource_entry(bundle.resources[0], packaged_sidecar_script_name) ||
      !is_resource_entry(bundle.resources[1], sidecar_manifest_file_name)) {
    return incompatible();
  }
  if (bundle.resource_relative_name != packaged_sidecar_script_name) return incompatible();
  std::set<std::string_view> names;
  for (const auto& artifact : m.artifacts) names.insert(artifact.name);
  // The set is smaller than the list only when some name repeats, which is refused.
  if (names.size() != m.artifacts.size()) return incompatible();
  // Both launch inputs need an artifact record, so the artifact checks the loader runs next can
  // find them.
  if (!find_artifact(m, launch.external_binary_source)) return incompatible();
  if (!find_artifact(m, launch.arguments[0])) return incompatible();
  return {};
}

Status verify_sidecar_artifact(const fs::path& file, const SidecarManifest& manifest,
                               std::string_view record_name, const SignerComparison& same_signer) {
  const ManifestArtifact* record = find_artifact(manifest, record_name);
  if (!record) return fail(std::string(artifact_missing_sentence));
  // A record name with a separator or a digest not exactly 64 characters long is refused before
  // the file is touched.
  if (has_separator(record->name) || record->sha256.size() != 64) {
    return fail(std::string(artifact_unsafe_sentence));
  }
  // Links followed: the size that matters is the file that runs.
  auto target = platform::read_followed_metadata(file);
  // Links are followed, so a link to a directory is also unavailable.
  if (!target || is_directory(*target)) return fail(std::string(artifact_unavailable_sentence));
  const std::uint64_t length = target->size;
  // The hash is taken even when the size already differs, so a read failure reports unreadable
  // rather than a size mismatch.
  auto digest = file_sha256_hex(file);
  if (!digest) return fail(digest.error());
  const bool size_matches = length == record->size;
  if (size_matches && *digest == record->sha256) return {};
  // Only the runtime may stand on its signer instead; a changed script is always refused.
  if (record->name == manifest.launch.external_binary_source && same_signer && same_signer(file)) {
    return {};
  }
  // When the fallback does not apply, a size mismatch is reported ahead of a digest mismatch.
  if (!size_matches) return fail(std::string(artifact_size_sentence));
  return fail(std::string(artifact_integrity_sentence));
}

std::string expected_runtime_source_name(std::string_view target_triple) {
  std::string name(packaged_runtime_base_name);
  name += '-';
  name += target_triple;
  // Example: triple "x86_64-pc-windows-msvc" gives "<base>-x86_64-pc-windows-msvc.exe"; a triple
  // without "windows" gets no suffix.
  if (target_triple.find("windows") != std::string_view::npos) name += ".exe";
  return name;
}

bool runtime_supports_system_ca(std::string_view node_version) {
  std::string_view rest = trim(node_version);
  while (rest.starts_with('v')) rest.remove_prefix(1);
  const auto first_dot = rest.find('.');
  const auto major = parse_version_number(rest.substr(0, first_dot));
  if (!major) return false;
  std::uint32_t minor = 0;
  if (first_dot != std::string_view::npos) {
    const auto after = rest.substr(first_dot + 1);
    minor = parse_version_number(after.substr(0, after.find('.'))).value_or(0);
  }
  if (*major >= 24) return true;
  if (*major == 23) return minor >= 10;
  if (*major == 22) return minor >= 15;
  return false;
}

Result<PackagedDesktopAgent> load_packaged_desktop_agent(const fs::path& executable_dir,
                                                         const fs::path& resource_dir,
                                                         const SignerComparison& same_signer) {
  // All three paths are resolved first, so a missing or misplaced file fails before the manifest
  // is read.
  auto runtime_path = resolve_packaged_resource(executable_dir, packaged_runtime_file_name);
  if (!runtime_path) return fail(runtime_path.error());
  auto script_path = resolve_packaged_resource(resource_dir, packaged_sidecar_script_name);
  if (!script_path) return fail(script_path.error());
  auto manifest_path = resolve_packaged_resource(resource_dir, sidecar_manifest_file_name);
  if (!manifest_path) return fail(manifest_path.error());

  auto text = read_manifest_text(*manifest_path);
  if (!text) return fail(text.error());
  // Empty text, or text that filled the max+1 read, fails the size check.
  if (text->empty() || text->size() > sidecar_manifest_max_bytes) {
    return fail(std::string(manifest_size_sentence));
  }
  auto manifest = parse_sidecar_manifest(*text);
  if (!manifest) return fail(manifest.error());
  if (auto contract = check_sidecar_manifest_contract(*manifest); !contract) {
    return fail(contract.error());
  }
  // The runtime is checked before the script; arguments[0] is the script name the contract check
  // guaranteed.
  if (auto runtime = verify_sidecar_artifact(*runtime_path, *manifest,
                                             manifest->launch.external_binary_source, same_signer);
      !runtime) {
    return fail(runtime.error());
  }
  if (auto script = verify_sidecar_artifact(*script_path, *manifest,
                                            manifest->launch.arguments[0], same_signer);
      !script) {
    return fail(script.error());
  }
  // The paths are returned in plain form, and use_system_ca comes from the manifest's node
  // version.
  return PackagedDesktopAgent{
      .runtime_path = std::move(*runtime_path),
      .script_path = std::move(*script_path),
      .agent_version = std::move(manifest->agent_version),
      .use_system_ca = runtime_supports_system_ca(manifest->node_version),
  };
}

}  // namespace tessaryn
