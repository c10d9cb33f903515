#pragma once
// Where the device's signed operations (heartbeat, self-revoke and the policy download behind
// them) take their vault, clock, randomness and peers from. The product uses the defaults;
// tests point the peers at fakes and bring their own vault and clock.
#include "base/clock.hpp"
#include "trust/control_plane.hpp"
#include "trust/endpoint_identity.hpp"
#include "trust/policy_download.hpp"

namespace tessaryn {

class CredentialVault;

struct DeviceTrustContext {
  CredentialVault* vault = nullptr;  // the process's vault when null
  Clock* clock = &real_clock();
  IdentitySources identity = system_identity_sources();
  ControlPlaneTarget control_plane = production_control_plane_target();
  PolicyDownloadTarget policy;

  CredentialVault& vault_or_process() const;
};

}  // namespace tessaryn
