// Device trust: a data-plane proof made in process (against the Ed25519 signature it contains,
// measured in the same run), a signing round trip through the loopback signer from a client
// on this machine, and the policy bundle checks of a bundle at every limit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/crypto.hpp"
#include "base/json_reader.hpp"
#include "base/runtime.hpp"
#include "core/status_signal.hpp"
#include "platform/credential_store.hpp"
#include "platform/process_lock.hpp"
#include "trust/credential_vault.hpp"
#include "trust/data_plane_proof.hpp"
#include "trust/endpoint_identity.hpp"
#include "trust/policy_bundle.hpp"
#include "trust/proof_signer.hpp"

using namespace tessaryn;

namespace {

constexpr std::string_view empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Credential Manager's part left out: the vault's own work on an entry held in memory.
class MemoryStore final : public platform::CredentialStore {
 public:
  platform::CredentialResult<SecretString> read(const platform::CredentialKey& key) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::unexpected(platform::CredentialError{platform::CredentialErrorKind::not_found, {}});
    return SecretString(it->second);
  }
  platform::CredentialResult<void> replace(const platform::CredentialKey& key, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    entries_[key] = std::string(secret);
    return {};
  }
  platform::CredentialResult<void> remove(const platform::CredentialKey& key) override {
    std::lock_guard lock(mutex_);
    if (entries_.erase(key) == 0) {
      return std::unexpected(platform::CredentialError{platform::CredentialErrorKind::not_found, {}});
    }
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<platform::CredentialKey, std::string> entries_;
};

// An enrolled device's vault: in memory, or in the Linux file store with its process lock (what
// the agent uses on Linux; Windows keeps the same document in Credential Manager).
struct EnrolledVault {
  StatusChangeNotifier signal;
  std::unique_ptr<CredentialVault> vault;

  explicit EnrolledVault(bool file_store) {
    if (file_store) {
      const auto folder = std::filesystem::temp_directory_path() / "tessaryn-bench-vault";
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      vault = std::make_unique<CredentialVault>(platform::make_file_credential_store(folder / "store"),
                                                platform::make_file_process_lock(folder / "vault.lock"), signal);
    } else {
      vault = std::make_unique<CredentialVault>(std::make_unique<MemoryStore>(), nullptr, signal);
    }
    IdentitySources sources = system_identity_sources();
    sources.machine_guid_report = [] { return Result<std::string>(fail("none")); };
    (void)load_or_create_endpoint_identity(*vault, sources);
    (void)vault->write(VaultEntry::device_id, "dev_bench");
    (void)vault->write(VaultEntry::grant_desktop_agent_id, "grant_bench");
  }
};

void BM_Ed25519Sign(benchmark::State& state) {
  auto key = *ed25519_generate();
  const std::string message(300, 'm');
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_sign(key.seed.expose(), message));
}
BENCHMARK(BM_Ed25519Sign);

void BM_SignDataPlaneRequest(benchmark::State& state) {
  EnrolledVault enrolled(state.range(0) == 1);
  ProofSources sources;
  sources.vault = enrolled.vault.get();
  for (auto _ : state) {
    auto headers = sign_data_plane_request("DESKTOP_AGENT", "POST", "/v1/events?b=2&a=1", empty_hash, sources);
    if (!headers) state.SkipWithError(headers.error().c_str());
    benchmark::DoNotOptimize(headers);
  }
  state.SetLabel(state.range(0) == 1 ? "file store + process lock" : "memory store");
}
BENCHMARK(BM_SignDataPlaneRequest)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SignerRoundTrip(benchmark::State& state) {
  EnrolledVault enrolled(state.range(0) == 1);
  auto runtime = *Runtime::multi_thread(2, 2);
  ProofSignerOptions options;
  options.sources.vault = enrolled.vault.get();
  auto signer = std::move(*start_proof_signer(runtime->executor(), "DESKTOP_AGENT", options));
  const std::string request = "{\"schemaVersion\":1,\"token\":\"" + std::string(signer->bootstrap().token.expose()) +
                              "\",\"method\":\"POST\",\"path\":\"/v1/events\",\"bodyHash\":\"" +
                              std::string(empty_hash) + "\"}";
  boost::asio::io_context io;
  const boost::asio::ip::tcp::endpoint at(boost::asio::ip::address_v4::loopback(), signer->port());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    boost::asio::ip::tcp::socket socket(io);
    socket.connect(at);
    boost::asio::write(socket, boost::asio::buffer(request));
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    std::string reply;
    boost::system::error_code error;
    boost::asio::read(socket, boost::asio::dynamic_buffer(reply), error);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (reply.empty()) state.SkipWithError("refused");
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  state.SetLabel(state.range(0) == 1 ? "file store + process lock" : "memory store");
  runtime->block_on(shutdown_proof_signer(std::move(signer)));
}
BENCHMARK(BM_SignerRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 2,000 rules, 500 patterns of distinct text, 10,000 application entries, full lists.
std::string bundle_at_limits() {
  nlohmann::json rules = nlohmann::json::array();
  for (int i = 0; i < 2000; ++i) {
    rules.push_back({{"policyId", "p" + std::to_string(i)},
                     {"policyName", "Policy " + std::to_string(i)},
                     {"ruleId", "r" + std::to_string(i)},
                     {"priority", i},
                     {"mode", "ACTIVE"},
                     {"detectorTypes", {"EMAIL", "IBAN", "CREDIT_CARD"}},
                     {"appDomains", {"*.example.com", "chat.example.org", "a" + std::to_string(i) + ".example.net"}},
                     {"decision", "BLOCK"}});
  }
  nlohmann::json patterns = nlohmann::json::array();
  for (int i = 0; i < 500; ++i) {
    patterns.push_back({{"pattern", "\\b(?:acct|account)[-_ ]?" + std::to_string(i) + "\\d{6,12}\\b|\\p{Lu}{3}" +
                                        std::to_string(i)},
                        {"name", "Pattern " + std::to_string(i)},
                        {"type", "CUSTOM"},
                        {"confidence", 0.8}});
  }
  nlohmann::json index = nlohmann::json::array();
  for (int i = 0; i < 10000; ++i) {
    index.push_back({{"domain", "app" + std::to_string(i) + ".example.com"},
                     {"orgAiAppId", "a" + std::to_string(i)},
                     {"category", "chat"},
                     {"sanction", "SANCTIONED"}});
  }
  nlohmann::json bundle = {{"schemaVersion", 1},       {"bundleVersion", "42"},         {"organizationId", "org_bench_1"},
                           {"compiledAt", "2026-01-31T09:00:00Z"}, {"defaultDecision", "ALLOW"}, {"hashSalt", "salt"},
                           {"rules", rules},           {"customPatterns", patterns},   {"appIndex", index}};
  return bundle.dump();
}

void BM_ValidatePolicyBundleAtLimits(benchmark::State& state) {
  const std::string text = bundle_at_limits();
  for (auto _ : state) {
    auto parsed = parse_json_strict(text);
    auto bundle = deserialize_policy_bundle(*parsed);
    auto validated = validate_policy_bundle(std::move(*bundle), "org_bench_1");
    if (!validated) state.SkipWithError(validated.error().c_str());
    benchmark::DoNotOptimize(validated);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ValidatePolicyBundleAtLimits)->Unit(benchmark::kMillisecond);

void BM_ValidatePolicyBundleChecksOnly(benchmark::State& state) {
  const std::string text = bundle_at_limits();
  auto bundle = *deserialize_policy_bundle(*parse_json_strict(text));
  for (auto _ : state) {
    PolicyBundle copy = bundle;
    auto validated = validate_policy_bundle(std::move(copy), "org_bench_1");
    if (!validated) state.SkipWithError(validated.error().c_str());
    benchmark::DoNotOptimize(validated);
  }
}
BENCHMARK(BM_ValidatePolicyBundleChecksOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
