/*
 * Reads the device-management file into checked enrolment settings, and loads the desktop agent's
 * credentials from the vault. read_managed_enrollment checks the file's kind and size through the
 * FileInfo queries, reads at most one byte past the limit into wiping storage, and hands the text
 * to parse_managed_enrollment. That parser reads strict JSON against a record that refuses unknown
 * members, then validates each text. Every rejection is logged with the path and returned with a
 * fixed prefix. The credential loader reads two vault entries in order and stops at the first that
 * fails.
 */
#include "trust/mdm_provisioning.hpp"

#include <system_error>

#include "base/constants.hpp"
#include "base/file_metadata.hpp"
#include "base/file_read.hpp"
#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "base/logging.hpp"
#include "platform/file_info.hpp"
#include "platform/path_utf8.hpp"
#include "trust/validators.hpp"

namespace tessaryn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "tessaryn_desktop_lib::services::mdm_provisioning";

// The file as it is read, before its texts move into wiping storage.
struct ManagedEnrollmentText {
  // Declared without defaulted(), unlike enable_paste_guard; parsing later fails unless it is
  // true.
  bool legacy_raw_key_enrollment = false;
  std::string organization_id;
  std::string sensor_key;
  std::string ingest_url;
  // The only member marked defaulted() in the record below.
  bool enable_paste_guard = false;
};

const JsonRecord<ManagedEnrollmentText>& managed_enrollment_record() {
  // Built once on first use and shared by every parse; UnknownMembers::refuse makes any member not
  // listed here fail the read.
  static const JsonRecord<ManagedEnrollmentText> record{
      {
          field("legacy_raw_key_enrollment", &ManagedEnrollmentText::legacy_raw_key_enrollment),
          field("organization_id", &ManagedEnrollmentText::organization_id),
          field("sensor_key", &ManagedEnrollmentText::sensor_key),
          field("ingest_url", &ManagedEnrollmentText::ingest_url),
          field("enable_paste_guard", &ManagedEnrollmentText::enable_paste_guard, defaulted()),
      },
      JsonRecordOptions{UnknownMembers::refuse, ArrayForm::none}};
  return record;
}

std::string display_path(const fs::path& path) { return platform::path_to_utf8_lossy(path); }

// The warning carries the path, but the returned sentence carries only the reason, so the path
// reaches the log and not the caller.
Result<std::optional<ManagedEnrollment>> reject(const fs::path& path, std::string_view reason) {
  log_warn(log_target,
           "Rejected managed endpoint configuration " + display_path(path) + ": " +
               std::string(reason));
  return fail("Managed endpoint configuration is invalid: " + std::string(reason));
}

}  // namespace

Result<std::optional<ManagedEnrollment>> read_managed_enrollment() {
  return read_managed_enrollment(managed_enrollment_path(), platform::system_file_info());
}

Result<std::optional<ManagedEnrollment>> read_managed_enrollment(const fs::path& path,
                                                                 platform::FileInfo& files) {
  // Nothing there (a link that names nothing included), or nothing this user may look at. The
  // platform's own query: the MinGW runtime's std::filesystem::status does not follow links.
  if (!files.read_followed_metadata(path)) return std::optional<ManagedEnrollment>();

  // The entry's own metadata, not its target's: a link passes the followed check above and is
  // rejected here.
  auto metadata = files.read_symlink_metadata(path);
  if (!metadata) return reject(path, "the file metadata could not be read");
  // Special files count with links: reading a pipe could block for good.
  if (is_symbolic_link(*metadata) || is_directory(*metadata) || is_special_file(*metadata)) {
    return reject(path, "the managed configuration must be a regular file, not a link");
  }
  // Size 0 and anything over 65,536 bytes are rejected from the metadata alone, before any read.
  if (metadata->size < 1 || metadata->size > managed_enrollment_max_bytes) {
    return reject(path, "the managed configuration is empty or exceeds 64 KiB");
  }
  // At most one byte beyond the limit, so that a file that grew since its size was read shows.
  auto bytes = read_file_bounded(path, managed_enrollment_max_bytes + 1, metadata->size);
  if (!bytes) return reject(path, "the managed configuration could not be read");
  // The read buffer is moved straight into wiping storage, so the file's secrets are not left in a
  // plain string.
  SecretString text = SecretString::adopt(std::move(*bytes));
  // Checked again on what was actually read: with a limit of 65,537, a file that grew past 65,536
  // bytes after its metadata was read comes back at 65,537 bytes and fails here.
  if (text.empty() || text.size() > managed_enrollment_max_bytes) {
    return reject(path, "the managed configuration is empty or exceeds 64 KiB");
  }
  auto enrollment = parse_managed_enrollment(text.expose());
  // The parser's reason goes after the fixed prefix added in reject; it holds no path and no
  // secret.
  if (!enrollment) return reject(path, enrollment.error());
  return std::optional<ManagedEnrollment>(std::move(*enrollment));
}

Result<ManagedEnrollment> parse_managed_enrollment(std::string_view text) {
  // A parse failure and a record mismatch give the same fixed sentence, so nothing from the text
  // reaches the error.
  auto document = parse_json_strict(text);
  if (!document) return fail(std::string(managed_schema_reason));
  auto read = read_json_record(*document, managed_enrollment_record());
  // Done before testing the read's outcome, so the document's strings are wiped on the failing
  // path as well as the succeeding one.
  wipe_json_strings(*document);
  if (!read) return fail(std::string(managed_schema_reason));
  ManagedEnrollmentText raw = std::move(*read);
  // Scope guard: its destructor wipes the raw organisation identifier and sensor key on every
  // return below, including each validation failure.
  struct WipeRaw {
    ManagedEnrollmentText& raw;
    ~WipeRaw() {
      wipe(raw.organization_id);
      wipe(raw.sensor_key);
    }
  } wipe_raw{raw};

  // Tested before any text is validated, so a file without this flag fails on it whatever else it
  // holds.
  if (!raw.legacy_raw_key_enrollment) {
    return fail("legacy_raw_key_enrollment must be true when a raw key is supplied");
  }
  auto organization_id = validate_organization_id(raw.organization_id);
  if (!organization_id) return fail(std::move(organization_id.error()));
  auto sensor_key = validate_service_credential(raw.sensor_key);
  if (!sensor_key) return fail(std::move(sensor_key.error()));
  auto ingest_url = validate_protection_service_url(raw.ingest_url);
  if (!ingest_url) return fail(std::move(ingest_url.error()));

  ManagedEnrollment enrollment;
  // Set directly, since the check above has already required it.
  enrollment.legacy_raw_key_enrollment = true;
  enrollment.organization_id = std::move(*organization_id);
  enrollment.sensor_key = std::move(*sensor_key);
  enrollment.ingest_url = std::move(*ingest_url);
  // Copied as read; when absent it keeps the record's default.
  enrollment.enable_paste_guard = raw.enable_paste_guard;
  return enrollment;
}

VaultResult<DesktopAgentCredentials> load_desktop_agent_credentials() {
  return load_desktop_agent_credentials(process_credential_vault());
}

VaultResult<DesktopAgentCredentials> load_desktop_agent_credentials(CredentialVault& vault) {
  // The grant is read first; if it fails, the organisation identifier is never read and the
  // grant's error is returned.
  auto credential = vault.read(VaultEntry::grant_desktop_agent);
  if (!credential) return std::unexpected(credential.error());
  auto organization_id = vault.read(VaultEntry::tenant_organization_id);
  if (!organization_id) return std::unexpected(organization_id.error());
  DesktopAgentCredentials credentials;
  credentials.service_credential = std::move(*credential);
  credentials.organization_id = std::move(*organization_id);
  // The origin always comes from the built-in constant, never from the vault.
  credentials.ingest_origin = std::string(constants::ingest_origin);
  return credentials;
}

std::optional<DesktopAgentCredentials> desktop_agent_credentials_or_none(
    VaultResult<DesktopAgentCredentials> loaded) {
  // Every vault error, whatever its kind, becomes none and is dropped.
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

}  // namespace tessaryn
