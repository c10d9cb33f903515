#pragma once
// The sidecar's proof signer: one trust-subsystem loopback signer for the desktop agent's grant
// per start attempt, in the shape the supervisor holds it.
#include "sidecar/sidecar_supervisor.hpp"
#include "trust/proof_signer.hpp"

namespace tessaryn {

// Starts the "DESKTOP_AGENT" signer on the calling task's runtime; none when the device has no
// identifier yet. Releasing the last reference stops it.
ProofSignerStarter desktop_agent_proof_signer(ProofSignerOptions options = {});

}  // namespace tessaryn
