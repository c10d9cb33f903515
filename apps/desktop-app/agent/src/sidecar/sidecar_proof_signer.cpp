#include "sidecar/sidecar_proof_signer.hpp"

#include <utility>

namespace tessaryn {

namespace {

Task<void> stop_running_signer(std::shared_ptr<DataPlaneProofSigner> signer, RunningProofSigner* running) {
  co_await signer->shutdown();
  running->token.clear();
}

Task<Result<std::shared_ptr<RunningProofSigner>>> start_desktop_agent_signer(ProofSignerOptions options) {
  const Executor executor = co_await asio::this_coro::executor;
  auto started = start_proof_signer(executor, desktop_agent_service, options);
  if (!started) co_return fail(std::move(started.error()));
  if (!*started) co_return std::shared_ptr<RunningProofSigner>();
  std::shared_ptr<DataPlaneProofSigner> signer = std::move(*started);
  auto running = std::make_shared<RunningProofSigner>();
  running->port = signer->port();
  running->token = signer->bootstrap().token.clone();
  // The function owns the signer, so dropping the record stops it (the signer's destructor);
  // the record outlives its own shutdown call, which its holder awaits.
  RunningProofSigner* record = running.get();
  running->shutdown = [signer = std::move(signer), record] { return stop_running_signer(signer, record); };
  co_return running;
}

}  // namespace

ProofSignerStarter desktop_agent_proof_signer(ProofSignerOptions options) {
  return [options = std::move(options)] { return start_desktop_agent_signer(options); };
}

}  // namespace tessaryn
