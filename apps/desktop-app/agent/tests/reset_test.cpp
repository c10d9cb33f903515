// The command-line credential reset: which command lines ask for it, the line it prints, and the
// real executable doing it against this system's store.
#include <gtest/gtest.h>

#include "agent/tests/run_agent.hpp"
#include "trust/credential_vault.hpp"
#include "platform/credential_store.hpp"
#include "platform/process.hpp"
#include "core/status_signal.hpp"
#include "testing/support/test_support.hpp"

using namespace tessaryn;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The exact line each test expects on success, both from credential_reset_line and, with a newline
// added, on the executable's standard output.
constexpr std::string_view removed_line =
    "Tessaryn endpoint credentials were removed. Start Tessaryn to enroll again.";

using tessaryn::testing::agent_executable;
using tessaryn::testing::run_agent;

// Entries of the vault and of every earlier layout, as a device that was enrolled by several
// releases would have them.
std::vector<platform::CredentialKey> seed_every_layout(platform::CredentialStore& store) {
  // Writes two entries through the vault, then seeds the legacy layouts with "old" values, and
  // returns every key it wrote so the tests can check that each one reads as not_found after the
  // reset.
  StatusChangeNotifier signal;
  CredentialVault vault(store, nullptr, signal);
  EXPECT_TRUE(vault.write(VaultEntry::device_id, "device-1"));
  EXPECT_TRUE(vault.write(VaultEntry::grant_desktop_agent, "credential"));
  // The vault's own key goes first. The locked-entry test relies on this when it erases
  // keys.begin() to leave out exactly the entry it blocked.
  std::vector<platform::CredentialKey> keys = {
      {std::string(vault_service_name), std::string(vault_account_name)}};
  // Three services with two entry names each gives six more keys, the vault's service among them,
  // so the same entry names are seeded under the current and both legacy services.
  for (std::string_view service :
       {vault_service_name, legacy_device_service_name, legacy_endpoint_service_name}) {
    for (VaultEntry entry : {VaultEntry::tenant_organization_id, VaultEntry::grant_ai_gateway_id}) {
      platform::CredentialKey key{std::string(service), std::string(vault_entry_name(entry))};
      EXPECT_TRUE(store.replace(key, "old"));
      keys.push_back(key);
    }
  }
  // One more key for each legacy desktop account, all under the legacy desktop service.
  for (std::string_view account : legacy_desktop_accounts) {
    platform::CredentialKey key{std::string(legacy_desktop_service_name), std::string(account)};
    EXPECT_TRUE(store.replace(key, "old"));
    keys.push_back(key);
  }
  return keys;
}

}  // namespace

// Only an exact "--reset" or "--reset-credentials" counts, in any position. Any argument that
// starts with the product's scheme, in any letter case and even after spaces, cancels the reset.
// "tessaryn-app:" and https links do not cancel it.
TEST(CredentialReset, EitherSwitchInAnyPositionUnlessALinkOfOurSchemeIsAmongTheArguments) {
  struct Case {
    std::vector<std::string> arguments;
    bool reset;
  };
  const std::vector<Case> cases = {
      {{"--reset"}, true},
      {{"--reset-credentials"}, true},
      {{"--autostart", "--reset"}, true},
      {{"--reset", "--autostart"}, true},
      {{}, false},
      {{"--autostart"}, false},
      {{"--RESET"}, false},
      {{"--reset=yes"}, false},
      {{" --reset"}, false},
      {{"-reset"}, false},
      {{"tessaryn://device-authorization?code=x&state=y", "--reset"}, false},
      {{"--reset", "TESSARYN:whatever"}, false},
      {{"--reset-credentials", "  Tessaryn://x"}, false},
      {{"--reset", "tessaryn-app://localhost"}, true},
      {{"--reset", "https://app.tessaryn.com"}, true},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Each argument is bracketed in the failure message so that leading spaces, as in " --reset",
    // stay visible.
    for (const auto& a : c.arguments) shown += "[" + a + "]";
    EXPECT_EQ(wants_credential_reset(c.arguments), c.reset) << shown;
  }
}

TEST(CredentialReset, TheLinePrintedForEachOutcome) {
  // A default-built result, which is the success case, gives the plain removed line.
  EXPECT_EQ(credential_reset_line({}), removed_line);
#if defined(_WIN32)
  // The failure line names the place to clear by hand: the Windows store by name, or elsewhere the
  // default credential folder, with a fixed phrase when no folder is known.
  const std::string where = "Windows Credential Manager";
#else
  const auto folder = platform::default_credential_folder();
  const std::string where = folder ? folder->string() : "the Tessaryn credential folder";
#endif
  // A failure line joins a fixed lead, the error's own text and the place chosen above, so each
  // error kind shows through unchanged.
  EXPECT_EQ(credential_reset_line(std::unexpected(CredentialStoreError::locked())),
            "Some Tessaryn credentials could not be removed: The operating-system credential store "
            "is locked or access was denied. Remove the com.tessaryn.device entries in " +
                where + " and try again.");
  EXPECT_EQ(credential_reset_line(std::unexpected(CredentialStoreError::missing("sensor_key"))),
            "Some Tessaryn credentials could not be removed: Missing credential: sensor_key. Remove "
            "the com.tessaryn.device entries in " +
                where + " and try again.");
}

#if defined(_WIN32)

// Against Credential Manager itself: the product's own entry names, in this Wine prefix.
TEST(CredentialReset, TheExecutableClearsCredentialManagerAndSaysSo) {
  // The machine's own store is seeded before the run, so the executable must find the entries
  // where the product itself would have put them.
  auto store = platform::make_system_credential_store();
  const auto keys = seed_every_layout(*store);
  // "--autostart" next to the switch still resets, as the argument table allows.
  auto out = run_agent({"--autostart", "--reset"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status.code, 0);
  EXPECT_EQ(out->stdout_text, std::string(removed_line) + "\n");
  EXPECT_EQ(out->stderr_text, "");
  // Every seeded key, in every layout, must now fail with not_found and not with some other error.
  for (const auto& key : keys) {
    auto left = store->read(key);
    ASSERT_FALSE(left) << key.service << " " << key.account;
    EXPECT_EQ(left.error().kind, platform::CredentialErrorKind::not_found);
  }
}

#else

namespace {

// A scratch root with its own HOME and XDG_DATA_HOME for the child process. The credentials folder
// under data is not created here. The destructor removes the whole root.
struct AgentHome {
  fs::path root = tessaryn::testing::scratch_dir("reset");
  fs::path home = root / "home";
  fs::path data = root / "data";
  fs::path credentials = data / "com.tessaryn.desktop" / "credentials";

  AgentHome() {
    fs::create_directories(home);
    fs::create_directories(data);
  }
  ~AgentHome() { fs::remove_all(root); }

  // These pairs are passed to run_agent and redirect the agent's home and data folders into the
  // scratch root.
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"HOME", home.string()}, {"XDG_DATA_HOME", data.string()}};
  }
};

// Lower-case hex of each byte, two digits, high nibble first; "ab" gives "6162". The locked test
// uses it to build the file name of a key as service hex, a dot, then account hex.
std::string hex(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

}  // namespace

TEST(CredentialReset, TheExecutableClearsTheStoreAndStartsNothingElse) {
  AgentHome agent;
  // A file store over the folder that the redirected XDG_DATA_HOME gives the agent, so the test
  // and the child see the same entries.
  auto store = platform::make_file_credential_store(agent.credentials);
  const auto keys = seed_every_layout(*store);

  // The long switch after "--autostart" must reset and stop there.
  auto out = run_agent({"--autostart", "--reset-credentials"}, agent.environment());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status.code, 0);
  EXPECT_EQ(out->stdout_text, std::string(removed_line) + "\n");
  EXPECT_EQ(out->stderr_text, "");
  for (const auto& key : keys) {
    auto left = store->read(key);
    ASSERT_FALSE(left) << key.service << " " << key.account;
    EXPECT_EQ(left.error().kind, platform::CredentialErrorKind::not_found);
  }
  // The log was prepared first; the queue folder, the state and the window were not.
  EXPECT_TRUE(fs::exists(agent.data / "Tessaryn" / "logs" / "tessaryn-desktop.log"));
  // No home folder state shows the run ended after the reset.
  EXPECT_FALSE(fs::exists(agent.home / ".tessaryn"));
}

TEST(CredentialReset, ALockedEntryIsReportedAndEveryOtherEntryIsStillRemoved) {
  AgentHome agent;
  auto store = platform::make_file_credential_store(agent.credentials);
  auto keys = seed_every_layout(*store);
  // The vault's own entry is a directory now: it cannot be read or deleted.
  const fs::path vault_file =
      agent.credentials / (hex(vault_service_name) + "." + hex(vault_account_name));
  // A directory in place of the vault's file makes that one key fail with the locked-or-denied
  // error, while the other keys can still be deleted.
  fs::remove(vault_file);
  fs::create_directory(vault_file);

  auto out = run_agent({"--reset"}, agent.environment());
  ASSERT_TRUE(out) << out.error();
  // A partial failure still exits with 0. Only the printed line changes, and it names the
  // credentials folder itself.
  EXPECT_EQ(out->status.code, 0);
  EXPECT_EQ(out->stdout_text,
            "Some Tessaryn credentials could not be removed: The operating-system credential store "
            "is locked or access was denied. Remove the com.tessaryn.device entries in " +
                agent.credentials.string() + " and try again.\n");
  // The first key is the blocked vault entry. Every other key must be gone.
  keys.erase(keys.begin());
  for (const auto& key : keys) {
    auto left = store->read(key);
    ASSERT_FALSE(left) << key.service << " " << key.account;
    EXPECT_EQ(left.error().kind, platform::CredentialErrorKind::not_found);
  }
  // The blocked entry is left exactly as the test made it.
  EXPECT_TRUE(fs::is_directory(vault_file));
}

#endif
