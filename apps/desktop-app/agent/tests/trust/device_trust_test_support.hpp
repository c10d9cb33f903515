#pragma once
// An enrolled device in a vault of the test's own: the identity the agent would make, a device
// id and the grant ids of the services, so that proofs, heartbeats and the self-revoke can be
// made and checked without going through enrolment.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "testing/support/virtual_clock.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "core/status_signal.hpp"
#include "platform/fakes/fake_credential_store.hpp"
#include "trust/credential_vault.hpp"
#include "trust/data_plane_proof.hpp"
#include "trust/device_trust.hpp"
#include "trust/endpoint_identity.hpp"
#include "testing/fake_control_plane/device_trust_routes.hpp"
#include "testing/fake_control_plane/fake_target.hpp"
#include "fake_policy_target.hpp"

namespace tessaryn::testing {

inline constexpr std::string_view test_device_id = "dev_7f3a2c";
inline constexpr std::string_view test_desktop_grant_id = "grant_desktop_1";
inline constexpr std::string_view test_mcp_grant_id = "grant_mcp_1";
inline constexpr std::string_view test_organization_id = "org_example_1";
inline constexpr std::string_view test_service_credential = "tessaryn_sk_0123456789abcdefghijklmnopqrstuvwxyzAB";

inline IdentitySources test_identity_sources() {
  IdentitySources sources;
  sources.random = [](std::span<std::uint8_t> out) { return fill_random(out); };
  sources.machine_guid_report = [] { return Result<std::string>(fail("no registry here")); };
  return sources;
}

// Writes the enrolment a provisioned device has; returns the device's public key.
inline Ed25519PublicKey enroll_test_device(CredentialVault& vault) {
  auto identity = load_or_create_endpoint_identity(vault, test_identity_sources());
  if (!identity) throw std::runtime_error(identity.error());
  auto pair = decode_ed25519_pkcs8(identity->private_key.expose());
  auto must = [](auto written) {
    if (!written) throw std::runtime_error("vault write failed");
  };
  must(vault.write(VaultEntry::device_id, test_device_id));
  must(vault.write(VaultEntry::grant_desktop_agent_id, test_desktop_grant_id));
  must(vault.write(VaultEntry::grant_mcp_agent_id, test_mcp_grant_id));
  must(vault.write(VaultEntry::grant_desktop_agent, test_service_credential));
  must(vault.write(VaultEntry::tenant_organization_id, test_organization_id));
  return pair->public_key;
}

// Proofs made from this vault, with the real clock and randomness.
inline ProofSources vault_sources(CredentialVault& vault) {
  ProofSources sources;
  sources.vault = &vault;
  return sources;
}

inline std::string stored_text(CredentialVault& vault, VaultEntry entry) {
  auto value = vault.read(entry);
  return value ? std::string(value->expose()) : "<" + fmt_credential_store_error(value.error()) + ">";
}

// An enrolled device in a vault over the recording fake store, the fake control plane (which
// also serves the ingest origin) checking its signatures, a virtual clock and a runtime.
struct EnrolledDeviceFixture : ::testing::Test {
  FakeControlPlane fake;
  DeviceTrustRoutes routes{fake};
  platform::FakeCredentialStore store;
  StatusChangeNotifier signal;
  CredentialVault vault{store, nullptr, signal};
  Ed25519PublicKey device_key = enroll_test_device(vault);
  VirtualClock clock;
  std::unique_ptr<Runtime> runtime = *Runtime::multi_thread(2, 2);

  EnrolledDeviceFixture() { routes.set_device_key(device_key); }

  PolicyDownloadTarget policy_target(std::map<std::string, std::string> environment = {}) {
    PolicyDownloadTarget target = fake_policy_target(fake, clock, std::move(environment));
    target.proof_sources.vault = &vault;
    target.proof_sources.clock = &clock;
    return target;
  }

  DeviceTrustContext context() {
    DeviceTrustContext c;
    c.vault = &vault;
    c.clock = &clock;
    c.identity = test_identity_sources();
    c.control_plane = fake_control_plane_target(fake, clock);
    c.control_plane.retry_delays = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    c.policy = policy_target();
    return c;
  }
};

}  // namespace tessaryn::testing
