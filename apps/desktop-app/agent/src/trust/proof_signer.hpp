#pragma once
// The loopback proof signer: a small TCP service on 127.0.0.1 that makes data-plane proofs
// (trust/data_plane_proof.hpp) for a process that holds no device key. It is bound to one
// service's grant and answers one signing request per connection, up to four connections side
// by side, after checking the random token it was started with; anything it does not like is
// closed without a word. When all four places are taken, the connection that has waited longest
// for its request gives way to the newcomer, so a client that connects and stays silent never
// delays another.
//
// A self-contained component: whoever needs one (the sidecar supervisor per start attempt, the
// MCP proxy per process) starts it on its runtime, hands its port and token to the client
// process, and stops it when that process is done.
//
// The wire: the client connects, writes one JSON SignRequest of at most 16,384 bytes, shuts
// down its sending side (half-close) within 3 s of connecting, and reads to the end of the
// stream: a compact JSON SignResponse, or nothing when refused.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "trust/data_plane_proof.hpp"

namespace tessaryn {

inline constexpr std::size_t sign_request_limit = 16'384;
inline constexpr std::chrono::milliseconds sign_request_read_limit{3'000};
inline constexpr std::chrono::milliseconds proof_signer_stop_limit{2'000};
inline constexpr std::size_t proof_token_bytes = 32;
inline constexpr std::size_t proof_signer_connection_limit = 4;

// What another process needs to use a signer.
struct DataPlaneProofBootstrap {
  std::uint16_t port = 0;
  SecretString token;  // 43 characters of base64url
};
// {"port":N,"token":"..."}: the sidecar's `dataPlaneProof` member.
nlohmann::ordered_json data_plane_proof_bootstrap_json(const DataPlaneProofBootstrap& bootstrap);

struct ProofSignerOptions {
  ProofSources sources;  // the vault, the clock of the time stamps and time limits, randomness
  std::chrono::milliseconds read_limit = sign_request_read_limit;
  std::chrono::milliseconds stop_limit = proof_signer_stop_limit;
};

class DataPlaneProofSigner {
 public:
  struct Shared;
  DataPlaneProofSigner(std::shared_ptr<Shared> shared, DataPlaneProofBootstrap bootstrap,
                       std::chrono::milliseconds stop_limit, AsyncClock& clock);
  DataPlaneProofSigner(const DataPlaneProofSigner&) = delete;
  DataPlaneProofSigner& operator=(const DataPlaneProofSigner&) = delete;
  // Tells the signer to stop without waiting for it.
  ~DataPlaneProofSigner();

  const DataPlaneProofBootstrap& bootstrap() const { return bootstrap_; }
  std::uint16_t port() const { return bootstrap_.port; }

  // Stops the signer: asks it to end, waits up to the stop limit for the connections in
  // service to end, then aborts those still waiting for their requests and waits for that.
  Task<void> shutdown();

 private:
  std::shared_ptr<Shared> shared_;
  DataPlaneProofBootstrap bootstrap_;
  std::chrono::milliseconds stop_limit_;
  AsyncClock& clock_;
};

// Starts a signer for `service` on `executor`. Null when the vault holds no device id (nothing
// is started, nothing fails); otherwise the signer or one sentence.
Result<std::unique_ptr<DataPlaneProofSigner>> start_proof_signer(const Executor& executor, std::string_view service,
                                                                 const ProofSignerOptions& options = {});

// Stops the signer, if any (see DataPlaneProofSigner::shutdown).
Task<void> shutdown_proof_signer(std::unique_ptr<DataPlaneProofSigner> signer);

// The strict reading of one request's bytes: one JSON object with exactly the five members,
// white space around it allowed.
Result<SignRequest> parse_sign_request(std::string_view bytes);

// Whether `presented` equals the signer's token, compared through HMAC-SHA-256 tags under a
// fixed label so that the comparison's time says nothing about the token.
bool proof_token_matches(std::string_view expected, std::string_view presented);

}  // namespace tessaryn
