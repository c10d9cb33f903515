// One local-policy-service round trip through the agent's client against the fake sidecar,
// which answers at once. The client runs on the benchmark's own thread (a single-threaded
// runtime), so the CPU column is the agent's own share (signing, sending, verifying) and the
// real-time column the whole round trip. The in-process part alone is measured beside it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "platform/process.hpp"
#include "protection/native_inspection.hpp"
#include "testing/support/test_support.hpp"

namespace {

using namespace tessaryn;
namespace fs = std::filesystem;

fs::path fake_sidecar() {
#ifdef _WIN32
  return testing::executable_dir() / "tessaryn-fake-sidecar.exe";
#else
  return testing::executable_dir() / "tessaryn-fake-sidecar";
#endif
}

// A fake sidecar started by hand with a bootstrap of our own.
struct RunningFake {
  RunningFake() {
    dir = testing::scratch_dir("policy-service-bench");
    std::ofstream(dir / "scenario.json") << R"({"version":"1.0.0","launches":[{}]})";
    // Any free port: bind, read, release, as the supervisor does.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
    acceptor.close();
    platform::SpawnOptions options;
    options.program = fake_sidecar();
    options.args = {(dir / "scenario.json").string()};
    options.stdin_mode = platform::StdioMode::Pipe;
    options.hide_console = true;
    child.emplace(platform::spawn(options).value());
    nlohmann::json bootstrap = {{"schemaVersion", 1}, {"instanceId", uuid_v4_string()}, {"controlToken", "t"},
                                {"stateDir", dir.string()},  {"port", port}};
    (void)child->write_stdin(bootstrap.dump());
    child->close_stdin();
    while (!fs::exists(dir / "native-ipc-secret.bin")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fs::path dir;
  std::uint16_t port = 0;
  std::optional<platform::ChildProcess> child;
};

void BM_PolicyServiceRoundTrip(benchmark::State& state) {
  RunningFake fake;
  auto runtime = Runtime::current_thread(1).value();
  NativeInspectionClientCell cell;
  cell.client = build_native_inspection_client(fake.port, fake.dir).value();
  // Wait until the fake listens.
  while (!runtime->block_on(inspect_native_text(cell, "warm-up", "bench.exe"))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string text = "Quarterly numbers for the board: revenue 4.2M, margin 31%. Contact jane@example.com.";
  for (auto _ : state) {
    auto decision = runtime->block_on(inspect_native_text(cell, text, "notepad.exe"));
    if (!decision) state.SkipWithError(decision.error().c_str());
    benchmark::DoNotOptimize(decision);
  }
}
BENCHMARK(BM_PolicyServiceRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The agent's in-process work of one exchange without the sockets: writing the request, signing
// it, reading the reply envelope, verifying and validating the decision.
void BM_PolicyServiceSignAndVerify(benchmark::State& state) {
  SecretBytes key(32);
  (void)fill_random(std::span<std::uint8_t>(key.data(), key.size()));
  NativeInspectionRequest request;
  request.request_id = uuid_v4_string();
  request.content = "Quarterly numbers for the board: revenue 4.2M, margin 31%. Contact jane@example.com.";
  request.content_byte_count = request.content.size();
  const std::string decision =
      R"({"schemaVersion":1,"requestID":")" + request.request_id + R"(","action":"allow","reasonCode":"ok","policyVersion":7})";
  const std::uint64_t now = current_unix_millis().value();
  const std::string reply = native_envelope_json(sign_native_envelope(key, decision, now, uuid_v4_string()));
  for (auto _ : state) {
    const std::string body = native_envelope_json(
        sign_native_envelope(key, dump_json(native_request_json(request)), now, uuid_v4_string()));
    benchmark::DoNotOptimize(body);
    auto envelope = parse_json_as<NativeInspectionEnvelope>(reply).value();
    auto payload = verify_native_envelope(envelope, key).value();
    auto parsed = parse_json_as<NativeInspectionDecision>(payload).value();
    benchmark::DoNotOptimize(validate_native_decision(parsed, request.request_id));
  }
}
BENCHMARK(BM_PolicyServiceSignAndVerify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
