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
#include "base/json_writer.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "base/uuid.hpp"
#include "platform/process.hpp"
#include "sidecar/policy_service_client.hpp"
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
    const std::string body =
        encode_native_envelope(key, encode_native_text_request(request).value(), now, uuid_v4_string());
    benchmark::DoNotOptimize(body);
    auto envelope = parse_json_as<NativeInspectionEnvelope>(reply).value();
    auto payload = verify_native_envelope(envelope, key).value();
    auto parsed = parse_json_as<NativeInspectionDecision>(payload).value();
    benchmark::DoNotOptimize(validate_native_decision(parsed, request.request_id));
  }
}
BENCHMARK(BM_PolicyServiceSignAndVerify)->Unit(benchmark::kMicrosecond);

// The request of a copied text as the client builds it, alone: the request's JSON written from
// the text, the envelope around it (MAC and base64 in place) and the wiping of both buffers,
// for texts of the size of the round trip above, 4 KiB and the inspection limit. Each step is
// also timed alone at the given size (0: request JSON, 1: envelope, 2: wiping both).
struct TextRequestInput {
  explicit TextRequestInput(std::size_t size) : key(32), text("MARK-REDACT ") {
    (void)fill_random(std::span<std::uint8_t>(key.data(), key.size()));
    while (text.size() < size) text += "The quarterly numbers are in the shared folder. ";
    text.resize(size);
    request.request_id = uuid_v4_string();
    request.target_bundle_id = "notepad.exe";
    request.content = text;
    request.content_byte_count = text.size();
  }
  SecretBytes key;
  std::string text;
  NativeInspectionRequest request;
  std::uint64_t now = current_unix_millis().value();
  std::string nonce = uuid_v4_string();
};

void BM_TextRequestBuilding(benchmark::State& state) {
  const TextRequestInput input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string json = encode_native_text_request(input.request).value();
    std::string body = encode_native_envelope(input.key, json, input.now, input.nonce);
    benchmark::DoNotOptimize(body.data());
    wipe(body);
    wipe(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TextRequestBuilding)->Arg(84)->Arg(4096)->Arg(1048576)->Unit(benchmark::kMicrosecond);

// The same request written by the general JSON writer and the envelope record, as the client
// wrote it before: the reference for the figures above.
void BM_TextRequestBuildingGeneral(benchmark::State& state) {
  const TextRequestInput input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string json = dump_json_checked(native_request_json(input.request)).value();
    std::string body = native_envelope_json(sign_native_envelope(input.key, json, input.now, input.nonce));
    benchmark::DoNotOptimize(body.data());
    wipe(body);
    wipe(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TextRequestBuildingGeneral)->Arg(84)->Arg(4096)->Arg(1048576)->Unit(benchmark::kMicrosecond);

void BM_TextRequestStep(benchmark::State& state) {
  const TextRequestInput input(static_cast<std::size_t>(state.range(0)));
  const std::string json = encode_native_text_request(input.request).value();
  const std::string body = encode_native_envelope(input.key, json, input.now, input.nonce);
  for (auto _ : state) {
    if (state.range(1) == 0) {
      std::string again = encode_native_text_request(input.request).value();
      benchmark::DoNotOptimize(again.data());
    } else if (state.range(1) == 1) {
      std::string again = encode_native_envelope(input.key, json, input.now, input.nonce);
      benchmark::DoNotOptimize(again.data());
    } else {
      state.PauseTiming();
      std::string a = json;
      std::string b = body;
      state.ResumeTiming();
      wipe(a);
      wipe(b);
    }
  }
}
BENCHMARK(BM_TextRequestStep)->Args({1048576, 0})->Args({1048576, 1})->Args({1048576, 2})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
