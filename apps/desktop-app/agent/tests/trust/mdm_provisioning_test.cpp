// The device-management file, the endpoint configuration from the vault, and the checks of
// identifiers, credentials and the protection service's origin.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <fstream>

#include "base/constants.hpp"
#include "base/logging.hpp"
#include "trust/credential_vault.hpp"
#include "platform/fakes/fake_credential_store.hpp"
#include "platform/fakes/fake_file_info.hpp"
#include "platform/file_info.hpp"
#include "platform/known_folders.hpp"
#include "trust/mdm_provisioning.hpp"
#include "trust/validators.hpp"
#include "core/status_signal.hpp"
#include "testing/support/test_support.hpp"

using namespace tessaryn;
namespace fs = std::filesystem;

namespace {

// The credential is the prefix followed by a 32-character body. The ServiceCredentials cases
// accept a 32-character body and refuse a 31-character one. The body is kept as its own constant
// so the log test can search for it apart from the prefix.
const std::string credential_body(32, 'K');
const std::string credential = std::string(constants::service_credential_prefix) + credential_body;

// The JSON is built with padding around organization_id and ingest_url, a trailing escaped newline
// in sensor_key and a trailing slash on the URL, so acceptance also shows that these are trimmed.
// `extra` is inserted just before the closing brace, so it must begin with a comma or the text
// stops being one object.
std::string valid_file(std::string_view extra = "") {
  return R"({"legacy_raw_key_enrollment":true,"organization_id":"  org_1234-abcd ","sensor_key":")" +
         credential + R"(\n","ingest_url":" https://ingest.example.com/ ")" + std::string(extra) + "}";
}

// Every rejection of the file is this fixed prefix followed by one reason, so expected texts are
// built as invalid(reason).
std::string invalid(std::string_view reason) {
  return "Managed endpoint configuration is invalid: " + std::string(reason);
}

// These reasons are compared word for word. The link reason is also what a directory and a
// mount-point reparse point produce in the tests below.
constexpr std::string_view link_reason = "the managed configuration must be a regular file, not a link";
constexpr std::string_view size_reason = "the managed configuration is empty or exceeds 64 KiB";
constexpr std::string_view schema_reason = "the managed configuration schema is invalid";

// Each test gets its own scratch folder and a logger that keeps warn-level lines in `log`. Tests
// can then check that absent or accepted files log nothing and that each rejection logs a line.
struct ManagedFileFixture : ::testing::Test {
  fs::path folder = tessaryn::testing::scratch_dir("managed");
  fs::path path = folder / "managed.json";
  std::shared_ptr<MemorySink> log = std::make_shared<MemorySink>();

  // The logger is installed for each test and removed in TearDown, so lines from one test never
  // count in another's assertions.
  void SetUp() override {
    install_logger(std::make_shared<Logger>(LogFilter::parse("warn"), log));
  }
  void TearDown() override {
    install_logger(nullptr);
    // remove_all also clears any directory or link a test left at `path`, so the next test starts
    // with nothing there.
    fs::remove_all(folder);
  }

  void write(const std::string& text) {
    // The file is written in binary mode and truncated, so stray bytes and trailing spaces reach
    // the reader as given and the size on disk equals text.size(). The stream closes when `out`
    // leaves scope, before read() opens the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  Result<std::optional<ManagedEnrollment>> read() {
    // This goes through the real platform file information. The fake-based tests call
    // read_managed_enrollment directly with a FakeFileInfo instead.
    return read_managed_enrollment(path, platform::system_file_info());
  }

  // A symbolic link at `link` to `target`; false when this system makes none (Wine may not).
  static bool make_symlink(const fs::path& target, const fs::path& link) {
#if defined(_WIN32)
    // When the system refuses to create the link, false is returned so the caller skips the test
    // instead of failing it.
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) return false;
#else
    std::error_code error;
    // The error_code overload makes a refusal return false instead of throwing.
    fs::create_symlink(target, link, error);
    if (error) return false;
#endif
    // A successful call alone is not trusted. The link's own metadata must report a symbolic link,
    // or the caller skips.
    auto m = platform::read_symlink_metadata(link);
    return m && is_symbolic_link(*m);
  }

  // The text of the rejection, or a marker of success.
  std::string outcome() {
    // The result is reduced to one string: the error text on failure, "accepted" for a
    // configuration, or "none" when there is no error and no configuration.
    auto read_result = read();
    if (!read_result) return read_result.error();
    return *read_result ? "accepted" : "none";
  }
};

}  // namespace

// ---- validators ----

TEST(Validators, EndpointIdentifiers) {
  // These identifiers come back unchanged: a single character, 160 characters (the longest
  // accepted) and a mix of letters, digits, underscore and hyphen.
  for (const std::string& good : {std::string("a"), std::string(160, 'Z'), std::string("dev_1-A9")}) {
    EXPECT_EQ(validate_endpoint_identifier(good), good);
  }
  // Refused cases: empty, 161 characters, a dot, non-ASCII bytes, a leading space and a slash.
  // Identifiers are not trimmed, and every refusal shares one sentence.
  for (const std::string& bad : {std::string(), std::string(161, 'a'), std::string("dev.1"),
                                 std::string("d\xC3\xA9v"), std::string(" dev"), std::string("a/b")}) {
    auto result = validate_endpoint_identifier(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), "Tessaryn returned an invalid endpoint identifier.");
  }
}

TEST(Validators, ServiceCredentials) {
  const std::string prefix(constants::service_credential_prefix);
  const std::string no_prefix = "Enter an Tessaryn service credential provisioned for this environment.";
  const std::string bad_format = "The Tessaryn service credential format is invalid.";
  struct Case {
    std::string input;
    Result<std::string> expected;
  };
  const std::vector<Case> cases = {
      {prefix + std::string(32, 'a'), prefix + std::string(32, 'a')},
      {prefix + std::string(128, '-'), prefix + std::string(128, '-')},
      {" \t" + prefix + std::string(40, '_') + "\n\u3000", prefix + std::string(40, '_')},
      {prefix + std::string(31, 'a'), fail(bad_format)},
      {prefix + std::string(129, 'a'), fail(bad_format)},
      {prefix + std::string(31, 'a') + ".", fail(bad_format)},
      {prefix + std::string(31, 'a') + " a", fail(bad_format)},
      {"TESSARYN_SK_" + std::string(32, 'a'), fail(no_prefix)},
      {std::string(44, 'a'), fail(no_prefix)},
      {"", fail(no_prefix)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = validate_service_credential(c.input);
    // Presence is compared first, with ASSERT, so the branch below never reads a value from an
    // error or an error from a value.
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result) {
      EXPECT_EQ(result->expose(), *c.expected);
    } else {
      EXPECT_EQ(result.error(), c.expected.error());
    }
  }
}

// Organization ids are trimmed. Seven characters ("org-123") are refused while eight pass, and 128
// pass while 129 fail. Inner spaces and dots are refused, and whitespace alone trims to nothing
// and is refused. Every failure gives the same sentence.
TEST(Validators, OrganizationIds) {
  const std::string sentence = "Enter the organization ID shown with the Desktop agent key.";
  EXPECT_EQ(validate_organization_id(" org-1234 ")->expose(), "org-1234");
  EXPECT_EQ(validate_organization_id(std::string(128, 'o'))->expose(), std::string(128, 'o'));
  for (const std::string& bad : {std::string("org-123"), std::string(129, 'o'), std::string("org 1234"),
                                 std::string("org.1234"), std::string("   ")}) {
    auto result = validate_organization_id(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), sentence);
  }
}

TEST(Validators, ProtectionServiceUrls) {
  const std::string invalid_url = "The protection service URL is invalid.";
  const std::string extras = "The protection service URL cannot contain credentials, a query, or a fragment.";
  const std::string no_host = "The protection service URL must include a host.";
  const std::string loopback = "Production Tessaryn builds cannot use a loopback protection service.";
  const std::string https = "The protection service must use HTTPS. HTTP is allowed only on this device.";
  const std::string path = "The protection service URL must not include an API path.";
  struct Case {
    std::string input;
    Result<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"https://ingest.example.com", "https://ingest.example.com"},
      {" https://ingest.example.com/ ", "https://ingest.example.com"},
      {"https://ingest.example.com//", fail(path)},
      {"https://INGEST.example.com:8443/", "https://INGEST.example.com:8443"},
      {"ingest.example.com", fail(invalid_url)},
      {"https://", fail(invalid_url)},
      {"https://user@ingest.example.com", fail(extras)},
      {"https://:pw@ingest.example.com", fail(extras)},
      {"https://ingest.example.com/?", fail(extras)},
      {"https://ingest.example.com#", fail(extras)},
      {"https://ingest.example.com?a=1", fail(extras)},
      {"mailto:someone", fail(no_host)},
      {"http://localhost:8080", fail(loopback)},
      {"https://LOCALHOST", fail(loopback)},
      {"https://127.0.0.1", fail(loopback)},
      {"https://127.1", fail(loopback)},
      {"https://[::1]:9000/", fail(loopback)},
      {"https://127.0.0.2", "https://127.0.0.2"},
      {"http://ingest.example.com", fail(https)},
      {"ftp://ingest.example.com", fail(https)},
      {"https://ingest.example.com/v1", fail(path)},
      // Text the parser reads as another spelling of the same URL is stored as that URL's own
      // serialization, never refused for it and never kept as typed.
      {"HTTPS://Ingest.Example.COM/", "HTTPS://Ingest.Example.COM"},
      {"https://ingest.example.com:443", "https://ingest.example.com"},
      {"https://ingest.example.com/.", "https://ingest.example.com"},
      {"https://ingest.example.com/./", "https://ingest.example.com"},
      {"https://ingest.example.com:08443", "https://ingest.example.com:8443"},
      {"https://ingest.exa\tmple.com", "https://ingest.example.com"},
      {"https://ingest.example.com\n/", "https://ingest.example.com"},
      {"https://ingest.\nexample.com", "https://ingest.example.com"},
      {"https://ingest.example.com\\", "https://ingest.example.com"},
      {"https://ingest.ex%61mple.com", "https://ingest.example.com"},
      {"https://ingest.example.com.", "https://ingest.example.com."},
      {"https://ingest.example.com/..", "https://ingest.example.com"},
      {"https://ingest.example.com/%2e", "https://ingest.example.com"},
      {"https://ingest.example.com/v1/..", "https://ingest.example.com"},
      // A host beyond ASCII is converted to its ASCII form, not refused.
      {"https://b\xC3\xBC" "cher.example", "https://xn--bcher-kva.example"},
      {" HTTPS://B\xC3\x9C" "cher.Example/ ", "https://xn--bcher-kva.example"},
      {"https://b\xC3\xBC" "cher\xEF\xBC\x8E" "example:8443/", "https://xn--bcher-kva.example:8443"},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"https://b\xC3\xBC" "cher.example:443", "https://xn--bcher-kva.example"},
      {"https://b\xC3\xBC" "cher.exa\tmple", "https://xn--bcher-kva.example"},
      {"https://b%C3%BC" "cher.example", "https://xn--bcher-kva.example"},
      {"https://b\xC3\xBC" "cher.example/v1", fail(path)},
      {"https://a\xE2\x80\x8D" "b.example", fail(invalid_url)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The whole Result is compared, so a case checks both the normalised text on success and the
    // exact sentence on failure.
    EXPECT_EQ(validate_protection_service_url(c.input), c.expected);
  }
}

// ---- the device-management file ----

TEST_F(ManagedFileFixture, AValidFileIsTheConfigurationWithItsTextsNormalised) {
  // The read of a valid file must succeed and hold a configuration. Its fields come back trimmed,
  // enable_paste_guard defaults to false when absent, and nothing is logged.
  write(valid_file());
  auto read_result = read();
  ASSERT_TRUE(read_result) << read_result.error();
  ASSERT_TRUE(*read_result);
  const ManagedEnrollment& managed = **read_result;
  EXPECT_TRUE(managed.legacy_raw_key_enrollment);
  EXPECT_EQ(managed.organization_id.expose(), "org_1234-abcd");
  EXPECT_EQ(managed.sensor_key.expose(), credential);
  EXPECT_EQ(managed.ingest_url, "https://ingest.example.com");
  EXPECT_FALSE(managed.enable_paste_guard);
  EXPECT_TRUE(log->lines().empty());

  write(valid_file(R"(,"enable_paste_guard":true)"));
  // The double dereference assumes the read succeeded and found a configuration. A failure here
  // would be undefined behaviour, not a clean test failure.
  EXPECT_TRUE((*read())->enable_paste_guard);
}

TEST_F(ManagedFileFixture, NoFileIsNoConfiguration) {
  // A missing file is the "none" outcome, not an error, and it logs nothing.
  EXPECT_EQ(outcome(), "none");
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(ManagedFileFixture, ALinkToNothingIsNoConfiguration) {
  // A link whose target does not exist is treated like no file at all. A link to a real file is
  // instead refused with the link reason, as a later test shows.
  if (!make_symlink(folder / "absent.json", path)) GTEST_SKIP() << "this system makes no symbolic links";
  EXPECT_EQ(outcome(), "none");
  EXPECT_TRUE(log->lines().empty());
}

// What Windows reports for a link to nothing, whether or not this system can make one: its own
// entry is a symbolic link, and following it finds nothing.
TEST_F(ManagedFileFixture, ALinkToNothingIsNoConfigurationAsThePlatformReportsIt) {
  write(valid_file());  // something at the path for any query that does not ask the platform
  platform::FakeFileInfo files;
  // The fake reports the path itself as a symlink reparse point, and following it fails with
  // not_found (system code 2). The reader must take this pair as absence and log nothing.
  files.set_reparse_point(path, reparse_tag_symlink);
  files.set_followed(path, std::unexpected(FileError{FileErrorKind::not_found, 2, "no target"}));
  auto read_result = read_managed_enrollment(path, files);
  ASSERT_TRUE(read_result) << read_result.error();
  EXPECT_FALSE(*read_result);
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(ManagedFileFixture, SizesFromOneByteTo64KiB) {
  // An empty file fails the size check, not the schema check. Padding with spaces up to exactly
  // managed_enrollment_max_bytes is still valid JSON and is accepted. One more byte is refused.
  // The subtraction assumes valid_file() is shorter than the limit.
  write("");
  EXPECT_EQ(outcome(), invalid(size_reason));
  std::string padded = valid_file();
  padded.append(managed_enrollment_max_bytes - padded.size(), ' ');
  write(padded);
  EXPECT_EQ(outcome(), "accepted");
  write(padded + " ");
  EXPECT_EQ(outcome(), invalid(size_reason));
}

TEST_F(ManagedFileFixture, LinksAndDirectoriesAreRefusedEvenWhenTheyLeadToAValidFile) {
  // A directory at the path gets the link reason. This check runs before any skip, so it holds
  // even on systems that cannot make symbolic links.
  fs::create_directory(path);
  EXPECT_EQ(outcome(), invalid(link_reason));
  fs::remove(path);
  {
    // The temporary stream is flushed and closed at the end of this block, before the link to it
    // is made.
    std::ofstream(folder / "real.json") << valid_file();
  }
  if (!make_symlink(folder / "real.json", path)) GTEST_SKIP() << "this system makes no symbolic links";
  // The link leads to a valid file but is still refused, so the reader does not follow links at
  // the configuration path.
  EXPECT_EQ(outcome(), invalid(link_reason));
}

TEST_F(ManagedFileFixture, MetadataTheSystemRefusesAndJunctionsAreReportedAsTheirReasons) {
  write(valid_file());
  platform::FakeFileInfo files;
  // Denied access to the metadata is reported as its own reason. It is never read as an absent
  // file.
  files.fail(path, FileError{FileErrorKind::access_denied, 5, "Access is denied."});
  auto refused = read_managed_enrollment(path, files);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), invalid("the file metadata could not be read"));

  files.remove(path);
  // A mount-point reparse point gets the same reason as a symbolic link.
  files.set_reparse_point(path, reparse_tag_mount_point, true);
  auto junction = read_managed_enrollment(path, files);
  ASSERT_FALSE(junction);
  EXPECT_EQ(junction.error(), invalid(link_reason));

  // A reparse point that is no name surrogate counts as a regular file.
  files.remove(path);
  // Only the reparse attribute and this tag are set, with a size of 200. The read is accepted, and
  // the valid file written at the start of the test supplies the content.
  files.set_metadata(path, [] {
    FileMetadata m;
    m.attributes = file_attribute_reparse_point;
    m.reparse_tag = 0x8000001B;
    m.size = 200;
    return m;
  }());
  auto other_tag = read_managed_enrollment(path, files);
  ASSERT_TRUE(other_tag) << other_tag.error();
  EXPECT_TRUE(*other_tag);
}

TEST_F(ManagedFileFixture, AnythingButTheDeclaredObjectIsTheSchemaReason) {
  // Schema failures covered: an unknown member, a duplicated key, text or a second object after
  // the object, bytes before it, a string where a boolean is expected, a missing required member,
  // null even for the optional enable_paste_guard, null for a required member, arrays (including
  // the same values in array form), a bare null, a truncated object and an invalid byte.
  const std::vector<std::string> texts = {
      valid_file(R"(,"extra":1)"),
      R"({"legacy_raw_key_enrollment":true,"legacy_raw_key_enrollment":true,"organization_id":"org_1234","sensor_key":")" +
          credential + R"(","ingest_url":"https://ingest.example.com"})",
      valid_file() + " x",
      valid_file() + "{}",
      "\xEF\xBB\xBF" + valid_file(),
      R"({"legacy_raw_key_enrollment":"true","organization_id":"org_1234","sensor_key":")" + credential +
          R"(","ingest_url":"https://ingest.example.com"})",
      R"({"legacy_raw_key_enrollment":true,"sensor_key":")" + credential +
          R"(","ingest_url":"https://ingest.example.com"})",
      valid_file(R"(,"enable_paste_guard":null)"),
      R"({"legacy_raw_key_enrollment":true,"organization_id":null,"sensor_key":")" + credential +
          R"(","ingest_url":"https://ingest.example.com"})",
      "[]",
      // The array form of the same values.
      "[true,\"org_1234\",\"" + credential + "\",\"https://ingest.example.com\"]",
      "null",
      "{",
      "\xff",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    write(text);
    EXPECT_EQ(outcome(), invalid(schema_reason));
  }
}

TEST_F(ManagedFileFixture, ContentChecksInTheirOrderAndEachRejectionIsLogged) {
  const std::string bad_org = R"("organization_id":"org")";
  const std::string bad_key = R"("sensor_key":"nope")";
  struct Case {
    std::string text;
    std::string reason;
  };
  // The cases show the order of the content checks. The legacy flag is checked first. Case two,
  // with a bad org, a bad key and a loopback URL, reports the org, so the org is checked before
  // the key and the key before the URL. Each case logs one warning, so the line count equals the
  // case count.
  const std::vector<Case> cases = {
      {R"({"legacy_raw_key_enrollment":false,"organization_id":"org_1234","sensor_key":")" + credential +
           R"(","ingest_url":"https://ingest.example.com"})",
       "legacy_raw_key_enrollment must be true when a raw key is supplied"},
      {R"({"legacy_raw_key_enrollment":true,)" + bad_org + "," + bad_key +
           R"(,"ingest_url":"http://localhost"})",
       "Enter the organization ID shown with the Desktop agent key."},
      {R"({"legacy_raw_key_enrollment":true,"organization_id":"org_1234",)" + bad_key +
           R"(,"ingest_url":"http://localhost"})",
       "Enter an Tessaryn service credential provisioned for this environment."},
      {R"({"legacy_raw_key_enrollment":true,"organization_id":"org_1234","sensor_key":")" + credential +
           R"(","ingest_url":"http://localhost:8080"})",
       "Production Tessaryn builds cannot use a loopback protection service."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    EXPECT_EQ(outcome(), invalid(c.reason));
  }
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), cases.size());
  // Only the tail of the line is compared, from the level onward: the level, the logging target,
  // the path and the reason. Whatever comes before the level is not checked.
  const std::string expected =
      " WARN tessaryn_desktop_lib::services::mdm_provisioning: Rejected managed endpoint "
      "configuration " +
      path.string() + ": " + cases.back().reason + "\n";
  // Cases one and four contain the full credential, so searching for its body in every line shows
  // that the secret part is never written to the log.
  EXPECT_TRUE(lines.back().ends_with(expected)) << lines.back();
  // The credential never reaches the log.
  for (const auto& line : lines) EXPECT_EQ(line.find(credential_body), std::string::npos);
}

TEST(ManagedFileLocation, TheSystemFolderOnlyOnEachTarget) {
#if defined(_WIN32)
  // On Windows the file sits under the ProgramData known folder. Everywhere else it sits at a
  // fixed path under /etc.
  const auto program_data = platform::known_folder(platform::KnownFolder::program_data);
  ASSERT_TRUE(program_data);
  EXPECT_EQ(managed_enrollment_path(), *program_data / "Tessaryn" / "managed.json");
#else
  EXPECT_EQ(managed_enrollment_path(), fs::path("/etc/tessaryn/managed.json"));
#endif
}

// ---- the vault's configuration ----

TEST(DesktopAgentCredentials, FromTheVaultWithTheBuiltInIngestOrigin) {
  platform::FakeCredentialStore store;
  StatusChangeNotifier signal;
  CredentialVault vault(store, nullptr, signal);

  // With an empty store, the grant entry is reported missing first, by its entry name. The
  // organization id is only looked for once the grant is present.
  auto none = load_desktop_agent_credentials(vault);
  ASSERT_FALSE(none);
  EXPECT_EQ(fmt_credential_store_error(none.error()), "Missing credential: grant.desktop-agent");

  ASSERT_TRUE(vault.write(VaultEntry::grant_desktop_agent, credential));
  auto no_org = load_desktop_agent_credentials(vault);
  ASSERT_FALSE(no_org);
  EXPECT_EQ(fmt_credential_store_error(no_org.error()), "Missing credential: tenant.organization-id");
  // desktop_agent_credentials_or_none turns this missing-entry failure into no credentials, rather
  // than passing the error on.
  EXPECT_FALSE(desktop_agent_credentials_or_none(std::move(no_org)));

  ASSERT_TRUE(vault.write(VaultEntry::tenant_organization_id, "org_1234"));
  auto loaded = desktop_agent_credentials_or_none(load_desktop_agent_credentials(vault));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->service_credential.expose(), credential);
  EXPECT_EQ(loaded->organization_id.expose(), "org_1234");
  // Only the grant and the organization id were written to the vault. The ingest origin comes back
  // as this fixed 27-character origin, and it passes the same URL validator that managed files go
  // through.
  EXPECT_EQ(loaded->ingest_origin, "https://ingest.tessaryn.com");
  EXPECT_EQ(loaded->ingest_origin.size(), 27u);
  EXPECT_TRUE(validate_protection_service_url(loaded->ingest_origin));
}
