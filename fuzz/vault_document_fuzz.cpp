// The vault document as the credential store holds it: a document the vault loads keeps every
// value through a change and a reload (what it writes it reads back the same), and writing the
// same vault twice gives the same text. Anything else is "corrupt", never a crash.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/status_signal.hpp"
#include "fuzz_support.hpp"
#include "platform/fakes/fake_credential_store.hpp"
#include "trust/credential_vault.hpp"

namespace {

using tessaryn::CredentialVault;
using tessaryn::VaultEntry;
using Snapshot = std::vector<std::optional<std::string>>;

Snapshot snapshot(CredentialVault& vault) {
  Snapshot values;
  for (VaultEntry entry : tessaryn::all_vault_entries()) {
    auto value = vault.read(entry);
    if (value) {
      values.emplace_back(std::string(value->expose()));
    } else {
      FUZZ_CHECK(value.error().is_missing());
      values.emplace_back();
    }
  }
  return values;
}

std::optional<std::string> stored(const tessaryn::platform::FakeCredentialStore& store) {
  return store.stored(tessaryn::vault_service_name, tessaryn::vault_account_name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tessaryn::fuzz::as_text(data, size);
  tessaryn::StatusChangeNotifier signal;
  tessaryn::platform::FakeCredentialStore store;
  store.put(tessaryn::vault_service_name, tessaryn::vault_account_name, text);
  CredentialVault vault(store, nullptr, signal);
  auto loaded = vault.load();
  if (!loaded) {
    FUZZ_CHECK(loaded.error().kind == tessaryn::CredentialStoreError::Kind::corrupt);
    return 0;
  }
  Snapshot before = snapshot(vault);

  // A change rewrites the whole document.
  constexpr VaultEntry changed = VaultEntry::device_heartbeat_counter;
  FUZZ_CHECK(vault.write(changed, "7").has_value());
  before[static_cast<std::size_t>(changed)] = "7";
  const auto written = stored(store);
  FUZZ_CHECK(written.has_value());

  tessaryn::platform::FakeCredentialStore copy;
  copy.put(tessaryn::vault_service_name, tessaryn::vault_account_name, *written);
  CredentialVault reread(copy, nullptr, signal);
  FUZZ_CHECK(reread.load().has_value());
  FUZZ_CHECK(snapshot(reread) == before);

  // The same change again writes the same text.
  FUZZ_CHECK(reread.write(changed, "7").has_value());
  FUZZ_CHECK(stored(copy) == written);
  return 0;
}
