#pragma once
// Vaults for tests: over the recording fake, or over this system's real store kept apart from
// the product's own entries (a scratch folder on Linux; service names with a test prefix in
// Credential Manager, whose entries a Wine prefix shares between tests).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "trust/credential_vault.hpp"
#include "platform/credential_store.hpp"
#include "platform/process.hpp"
#include "platform/process_lock.hpp"
#include "core/status_signal.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn::testing {

// Every service name gets the prefix, so the product's entries are never touched.
class PrefixedCredentialStore final : public platform::CredentialStore {
 public:
  PrefixedCredentialStore(std::unique_ptr<platform::CredentialStore> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  platform::CredentialResult<SecretString> read(const platform::CredentialKey& key) override {
    return inner_->read(renamed(key));
  }
  platform::CredentialResult<void> replace(const platform::CredentialKey& key,
                                           std::string_view secret) override {
    return inner_->replace(renamed(key), secret);
  }
  platform::CredentialResult<void> remove(const platform::CredentialKey& key) override {
    return inner_->remove(renamed(key));
  }

 private:
  platform::CredentialKey renamed(const platform::CredentialKey& key) const {
    return platform::CredentialKey{prefix_ + key.service, key.account};
  }
  std::unique_ptr<platform::CredentialStore> inner_;
  std::string prefix_;
};

// A name no other test run uses.
inline std::string unique_test_name(std::string_view what) {
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return "tessaryn-test." + std::string(what) + "." + std::to_string(stamp) + "." +
         std::to_string(counter++);
}

// Where a vault over the real store lives: a folder on Linux, a name prefix on Windows. Two
// processes given the same location share one vault and one lock.
inline std::string new_real_vault_location() {
#if defined(_WIN32)
  return unique_test_name("vault") + ".";
#else
  return scratch_dir("vault").string();
#endif
}

inline std::unique_ptr<CredentialVault> make_real_vault(const std::string& location,
                                                        StatusChangeNotifier& signal) {
#if defined(_WIN32)
  return std::make_unique<CredentialVault>(
      std::make_unique<PrefixedCredentialStore>(platform::make_system_credential_store(),
                                                location),
      platform::make_user_process_lock(location + "lock"), signal);
#else
  const std::filesystem::path folder(location);
  return std::make_unique<CredentialVault>(platform::make_file_credential_store(folder / "store"),
                                           platform::make_file_process_lock(folder / "vault.lock"),
                                           signal);
#endif
}

// The real store under that location, to look at or seed entries directly.
inline std::unique_ptr<platform::CredentialStore> make_real_store(const std::string& location) {
#if defined(_WIN32)
  return std::make_unique<PrefixedCredentialStore>(platform::make_system_credential_store(),
                                                   location);
#else
  return platform::make_file_credential_store(std::filesystem::path(location) / "store");
#endif
}

inline std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// This test program, started again to run one disabled test as a worker process.
inline platform::SpawnOptions worker_process(std::string_view test_name,
                                             std::vector<std::pair<std::string, std::string>> env) {
  platform::SpawnOptions options;
  options.program = executable_path();
  options.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=" + std::string(test_name)};
  options.environment = std::move(env);
  options.inherit_environment = true;
  options.stdout_mode = platform::StdioMode::Pipe;
  options.stderr_mode = platform::StdioMode::Pipe;
  return options;
}

}  // namespace tessaryn::testing
