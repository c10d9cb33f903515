#include "trust/proof_signer.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/connection_slots.hpp"
#include "base/crypto.hpp"
#include "base/json_reader.hpp"
#include "base/notifier.hpp"
#include "trust/credential_vault.hpp"

namespace tessaryn {

namespace {

using tcp = asio::ip::tcp;

constexpr std::string_view port_unavailable = "The endpoint proof signer could not reserve a loopback port.";
constexpr std::string_view address_unavailable = "The endpoint proof signer address is unavailable.";

// Keys only the local token comparison; it never leaves the process.
constexpr std::string_view token_comparison_label = "tessaryn-proof-signer-token-1";
// Pins the label at 29 bytes, so any change to its text is caught when compiling.
static_assert(token_comparison_label.size() == 29);

std::span<const std::uint8_t> label_bytes() {
  return {reinterpret_cast<const std::uint8_t*>(token_comparison_label.data()), token_comparison_label.size()};
}

// Lives in Shared::state for the serving task's lifetime; every connection reads it by reference.
struct SignerState {
  SecretString token;
  ServiceGrantIdentity identity;
  ProofSources sources;
  std::chrono::milliseconds read_limit;
};

}  // namespace

struct DataPlaneProofSigner::Shared : std::enable_shared_from_this<Shared> {
  explicit Shared(asio::strand<Executor> strand) : strand(strand), acceptor(strand) {}

  asio::strand<Executor> strand;  // the acceptor is touched only here
  tcp::acceptor acceptor;
  std::shared_ptr<ConnectionSlots> connections = ConnectionSlots::create(proof_signer_connection_limit);
  // Atomic because the handle's destructor and shutdown read and set these from outside the
  // strand.
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  Notifier ended;
  std::unique_ptr<SignerState> state;  // the task's; dropped (wiped) when it ends

  // On the strand: a pending accept completes at once so that the loop sees the stop. The
  // callback owns the state, which may outlive every other owner only through it.
  void request_stop() {
    stop = true;
    asio::post(strand, [self = shared_from_this()]() {
      boost::system::error_code ignored;
      self->acceptor.cancel(ignored);
    });
  }
  // Also ends the connections still waiting for their requests; those being signed finish.
  void abort() {
    request_stop();
    connections->release_waiting();
  }
};

namespace {

// Reads until the peer's half-close; false on more than the limit, a read error or a
// cancellation (the time limit).
Task<bool> read_request(tcp::socket& socket, std::string& request) {
  std::array<char, 4096> chunk{};
  for (;;) {
    // Each read is sized so the total can pass the limit by at most one byte. After 16,000 bytes
    // the room is min(4096, 385) = 385; filling it gives 16,385 bytes and a refusal, while exactly
    // 16,384 bytes then end of stream is accepted.
    const std::size_t room = std::min(chunk.size(), sign_request_limit + 1 - request.size());
    auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk.data(), room),
                                                      asio::as_tuple(asio::use_awaitable));
    request.append(chunk.data(), n);
    if (request.size() > sign_request_limit) co_return false;
    // The eof check follows the append and size check because a read can return its last bytes
    // together with eof.
    if (error == asio::error::eof) co_return true;
    if (error) co_return false;
  }
}

void close_quietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

// One connection, served to its end; every refusal is a close without data. It gives up waiting
// for its request when a newer connection needs its place, or when the signer is aborted.
Task<void> serve_connection(tcp::socket socket, SignerState& state, std::shared_ptr<ConnectionSlot> slot) {
  boost::system::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error || !peer.address().is_loopback()) {
    close_quietly(socket);
    co_return;
  }

  std::string bytes;
  AsyncClock& clock = *state.sources.clock;
  Task<std::optional<bool>> reading = unless_given_way(slot, read_request(socket, bytes));
  const std::optional<std::optional<bool>> complete = co_await with_timeout(clock, state.read_limit, std::move(reading));
  // The outer optional is empty on the time limit, the inner one when the slot gave way, and the
  // bool is false on an oversize read or read error; any of these, or an empty body, closes the
  // socket.
  if (!complete || !*complete || !**complete || bytes.empty() || bytes.size() > sign_request_limit) {
    wipe(bytes);
    close_quietly(socket);
    co_return;
  }
  // From here the connection no longer counts as waiting, so it is not among those a newcomer or
  // abort can end.
  slot->request_received();
  auto request = parse_sign_request(bytes);
  wipe(bytes);
  if (!request || !proof_token_matches(state.token.expose(), request->token.expose())) {
    close_quietly(socket);
    co_return;
  }

  // The vault's store and lock block: off the I/O threads. The call owns what it uses.
  auto work = std::make_shared<std::pair<ServiceGrantIdentity, SignRequest>>(state.identity.clone(),
                                                                             std::move(*request));
  auto sign = [work, sources = state.sources] { return sign_proof_request(work->first, work->second, sources); };
  const Result<ProofHeaders> headers = co_await run_blocking(sign);
  if (!headers) {
    close_quietly(socket);
    co_return;
  }
  const std::string reply = encode_sign_response(*headers);
  auto [write_error, written] =
      co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  (void)written;
  // Only after a complete write is the sending side shut down, giving the client a clean end of
  // stream; on a write error the socket is just closed.
  if (!write_error) socket.shutdown(tcp::socket::shutdown_send, error);
  close_quietly(socket);
}

// Connections are served side by side, a bounded number at a time; the task ends once the
// stop is asked for or accepting fails, and every connection has ended.
Task<void> serve_proof_requests(std::shared_ptr<DataPlaneProofSigner::Shared> shared) {
  // Stop is checked again after the accept and after acquire, since either can suspend while a
  // stop is asked for.
  while (!shared->stop) {
    auto [error, socket] = co_await shared->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (shared->stop || error) break;
    Task<std::shared_ptr<ConnectionSlot>> placing = shared->connections->acquire();
    std::shared_ptr<ConnectionSlot> slot = co_await std::move(placing);
    if (shared->stop) break;
    // The reference to *state stays valid because state is reset only after all_free completes
    // below.
    asio::co_spawn(shared->strand, serve_connection(std::move(socket), *shared->state, std::move(slot)),
                   asio::detached);
  }
  boost::system::error_code ignored;
  shared->acceptor.close(ignored);
  Task<void> draining = shared->connections->all_free();
  co_await std::move(draining);
  shared->state.reset();
  // finished is set before the notify, and wait_until_finished tests it before each wait, so a
  // notify that comes before anyone waits is not lost.
  shared->finished = true;
  shared->ended.notify_one();
}

Task<void> wait_until_finished(std::shared_ptr<DataPlaneProofSigner::Shared> shared) {
  while (!shared->finished) {
    Task<void> waiting = shared->ended.wait();
    co_await std::move(waiting);
  }
}

}  // namespace

nlohmann::ordered_json data_plane_proof_bootstrap_json(const DataPlaneProofBootstrap& bootstrap) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["port"] = bootstrap.port;
  json["token"] = std::string(bootstrap.token.expose());
  return json;
}

Result<SignRequest> parse_sign_request(std::string_view bytes) {
  auto document = parse_json_strict(bytes);
  if (!document) return fail(std::move(document.error()));
  auto request = read_json_as<SignRequest>(*document);
  // The parsed document's strings are wiped whether or not reading the request succeeded.
  wipe_json_strings(*document);
  return request;
}

bool proof_token_matches(std::string_view expected, std::string_view presented) {
  // Both sides are keyed under the same label: the tag of the expected token is computed here and
  // the presented token is verified against it.
  const HmacSha256Tag tag = hmac_sha256(label_bytes(), expected);
  return hmac_sha256_verify(label_bytes(),
                            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(presented.data()),
                                                          presented.size()),
                            tag);
}

DataPlaneProofSigner::DataPlaneProofSigner(std::shared_ptr<Shared> shared, DataPlaneProofBootstrap bootstrap,
                                           std::chrono::milliseconds stop_limit, AsyncClock& clock)
    : shared_(std::move(shared)), bootstrap_(std::move(bootstrap)), stop_limit_(stop_limit), clock_(clock) {}

DataPlaneProofSigner::~DataPlaneProofSigner() {
  // A signer never started or already finished needs nothing; otherwise it is aborted without
  // waiting, the pending accept being cancelled on the strand.
  if (!shared_ || shared_->finished) return;
  shared_->abort();
}

Task<void> DataPlaneProofSigner::shutdown() {
  shared_->request_stop();
  Task<void> waiting = wait_until_finished(shared_);
  const bool ended = co_await with_timeout(clock_, stop_limit_, std::move(waiting));
  if (ended) co_return;
  // After the stop limit, connections still waiting for requests are ended; those being signed are
  // then waited for without a limit.
  shared_->abort();
  Task<void> aborting = wait_until_finished(shared_);
  co_await std::move(aborting);
}

Result<std::unique_ptr<DataPlaneProofSigner>> start_proof_signer(const Executor& executor, std::string_view service,
                                                                 const ProofSignerOptions& options) {
  if (service != desktop_agent_service && service != mcp_agent_service && service != ai_gateway_service) {
    return fail("The endpoint data-plane service is unsupported.");
  }
  CredentialVault& vault = options.sources.vault_or_process();
  auto device_id = vault.read(VaultEntry::device_id);
  if (!device_id) {
    // A missing device id means not enrolled: success with a null signer. Any other vault error
    // fails.
    if (device_id.error().is_missing()) return std::unique_ptr<DataPlaneProofSigner>();
    return fail(fmt_credential_store_error(device_id.error()));
  }
  auto identity = load_service_grant_identity(device_id->expose(), service, options.sources);
  if (!identity) return fail(std::move(identity.error()));

  auto shared = std::make_shared<DataPlaneProofSigner::Shared>(asio::make_strand(executor));
  boost::system::error_code error;
  shared->acceptor.open(tcp::v4(), error);
  // Port 0 lets the system pick a free loopback port, read back through local_endpoint.
  if (!error) shared->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
  if (!error) shared->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail(std::string(port_unavailable));
  const tcp::endpoint local = shared->acceptor.local_endpoint(error);
  if (error) return fail(std::string(address_unavailable));

  auto token = generate_proof_material(proof_token_bytes, options.sources);
  if (!token) return fail(std::move(token.error()));

  // The state is set before the loop is spawned, because serve_proof_requests dereferences it; the
  // token's clone goes to the state and the original to the bootstrap.
  shared->state = std::make_unique<SignerState>(
      SignerState{token->clone(), std::move(*identity), options.sources, options.read_limit});
  asio::co_spawn(shared->strand, serve_proof_requests(shared), asio::detached);
  DataPlaneProofBootstrap bootstrap{local.port(), std::move(*token)};
  return std::make_unique<DataPlaneProofSigner>(std::move(shared), std::move(bootstrap), options.stop_limit,
                                                *options.sources.clock);
}

Task<void> shutdown_proof_signer(std::unique_ptr<DataPlaneProofSigner> signer) {
  // A null signer (device not enrolled) has nothing to stop, and the device key is left as it is.
  if (!signer) co_return;
  Task<void> stopping = signer->shutdown();
  co_await std::move(stopping);
  // The signer's identity is gone; so is the key kept for in-process proofs.
  forget_device_key();
}

}  // namespace tessaryn
