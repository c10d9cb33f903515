// MCP protection: a full enable pass over the client files of realistic size, and the start-up
// overhead of the proxy mode (a real proxy process in front of the fake runtime) against the
// fake runtime started directly, side by side in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/constants.hpp"
#include "base/crypto.hpp"
#include "mcp/mcp_safe_replace.hpp"
#include "mcp/mcp_config_rewrite.hpp"
#include "platform/executable.hpp"
#include "platform/file_info.hpp"
#include "platform/process.hpp"
#include "testing/fake_mcp_runtime/loopback_test_signer.hpp"

namespace {

using namespace tessaryn;
namespace fs = std::filesystem;
using nlohmann::json;

// Creates any missing parent directories first and truncates an existing file, so each call leaves
// exactly `content` on disk; binary mode keeps line endings byte for byte.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Returns the whole file as bytes; a file that cannot be opened yields an empty string, which
// `since` relies on to report a start that never stamped.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The steady-clock count in the name gives each call its own directory, so the benchmarks and
// repeated runs never share files.
fs::path scratch(std::string_view name) {
  const fs::path dir = fs::temp_directory_path() / ("tessaryn-bench-" + std::string(name) + "-" +
                                                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  return dir;
}

// A client file of about 20 KB: eight stdio servers, two remote ones and unrelated settings.
std::string json_client(std::string_view map) {
  json doc;
  for (int i = 0; i < 8; ++i) {
    doc[std::string(map)]["server-" + std::to_string(i)] = {
        {"command", "npx"}, {"args", {"-y", "@example/server-" + std::to_string(i), "--verbose"}},
        {"env", {{"API_TOKEN", std::string(64, 't')}, {"REGION", "eu-west-1"}}}};
  }
  doc[std::string(map)]["remote-a"] = {{"url", "https://mcp.example.com/a"}};
  doc[std::string(map)]["remote-b"] = {{"url", "https://mcp.example.com/b"}};
  // The 120 options of 100 characters each add 12,000 bytes that hold no server, so most of the
  // file is content the pass must read without changing its servers.
  for (int i = 0; i < 120; ++i) doc["settings"]["option-" + std::to_string(i)] = std::string(100, 's');
  return doc.dump(2) + "\n";
}

// TOML with the same eight stdio servers, each with an env sub-table, and no remote entries.
std::string codex_client() {
  std::string text = "# Codex configuration\nmodel = \"o3\"\napproval_policy = \"on-request\"\n\n";
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    text += "[mcp_servers.server-" + n + "]\ncommand = \"npx\"\nargs = [\"-y\", \"@example/server-" + n +
            "\"]\n\n[mcp_servers.server-" + n + ".env]\nAPI_TOKEN = \"" + std::string(64, 't') + "\"\n\n";
  }
  return text;
}

// The real file system under `root`, and the original content of every client file there.
McpRewriteSources bench_sources(const fs::path& root, McpConfigLock& cache) {
  McpRewriteSources sources;
  // Every client path the pass touches is derived from these three folders under `root`, so only
  // scratch files are rewritten.
  sources.folders = McpClientFolders{root / "home", root / "roaming", root / "programs"};
  sources.files = &platform::system_file_info();
  sources.replace = &platform::system_replace_file_ops();
  sources.executable_path = []() -> Result<std::string> { return std::string(R"(\\?\C:\Program Files\Tessaryn\tessaryn-desktop.exe)"); };
  sources.count_cache = &cache;
  return sources;
}

// One synthetic content per listed client file: TOML rows get the Codex text, and JSON rows get
// the server map under the key that client reads ("context_servers" for zed, "servers" for any
// client starting with "vscode", otherwise "mcpServers").
std::vector<std::pair<fs::path, std::string>> client_files(const McpClientFolders& folders) {
  std::vector<std::pair<fs::path, std::string>> originals;
  for (const McpClientConfigFile& row : list_mcp_client_config_files(folders)) {
    const std::string_view map = row.client == "zed" ? "context_servers" : row.client.starts_with("vscode") ? "servers" : "mcpServers";
    originals.emplace_back(row.path, row.is_toml ? codex_client() : json_client(map));
  }
  return originals;
}

void BM_McpEnablePass(benchmark::State& state) {
  const fs::path root = scratch("enable");
  McpConfigLock cache;
  const McpRewriteSources sources = bench_sources(root, cache);
  const auto originals = client_files(sources.folders);
  std::size_t bytes = 0;
  for (const auto& [path, text] : originals) bytes += text.size();
  for (auto _ : state) {
    state.PauseTiming();
    // Restores the unprotected originals with the clock paused; without this, every pass after the
    // first would find files already protected and update fewer than fourteen.
    for (const auto& [path, text] : originals) write_file(path, text);
    state.ResumeTiming();
    auto result = apply_mcp_client_protection(true, sources);
    // The expected count of 14 is fixed; if the listing yields another number of changed files,
    // every iteration is skipped with an error.
    if (!result || result->files_updated != 14) state.SkipWithError("the enable pass failed");
  }
  state.counters["files"] = static_cast<double>(originals.size());
  state.counters["bytes"] = static_cast<double>(bytes);
  fs::remove_all(root);
}
BENCHMARK(BM_McpEnablePass)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The replacement alone, for the fourteen new contents of an enable pass: each file installed
// on its own, flush then rename, one after the other, as a pass installs them.
void BM_McpReplaceFiles(benchmark::State& state) {
  const fs::path root = scratch("replace");
  McpConfigLock cache;
  const McpRewriteSources sources = bench_sources(root, cache);
  struct File {
    fs::path path;
    std::string before;
    std::string after;
  };
  std::vector<File> files;
  for (auto& [path, text] : client_files(sources.folders)) {
    write_file(path, text);
    files.push_back({path, std::move(text), {}});
  }
  // One untimed enable pass produces the protected contents that the timed loop installs.
  if (!apply_mcp_client_protection(true, sources)) state.SkipWithError("the enable pass failed");
  // Reads each file after the pass and drops those it left unchanged, so only replacements with
  // new content are timed.
  std::erase_if(files, [](File& file) {
    file.after = read_file(file.path);
    return file.after == file.before;
  });
  for (auto _ : state) {
    state.PauseTiming();
    for (const File& file : files) write_file(file.path, file.before);
    state.ResumeTiming();
    bool ok = true;
    // The `&&` stops installing at the first failure, so the rest of that iteration's files are
    // skipped.
    for (const File& file : files) ok = ok && install_mcp_client_config(file.path, file.after, {}).has_value();
    if (!ok) state.SkipWithError("a replacement failed");
  }
  state.counters["files"] = static_cast<double>(files.size());
  fs::remove_all(root);
}
BENCHMARK(BM_McpReplaceFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---- the proxy's start-up ----

#ifdef _WIN32
constexpr std::string_view exe_suffix = ".exe";
#else
constexpr std::string_view exe_suffix = "";
#endif

// The members are initialised in declaration order, so `root` exists before `app` and `stamp` are
// built from it; the constructor runs once, on the first call to `bundle()`.
struct ProxyBundle {
  fs::path root = scratch("proxy");
  fs::path app = root / "app";
  fs::path stamp = root / "stamp";
  fs::path host;
  fs::path runtime;
  ProxyBundle() {
    const fs::path bin = platform::current_executable_path().value().parent_path();
    fs::create_directories(app);
    // The runtime keeps the ".exe" name on every platform, while the host takes the platform
    // suffix.
    runtime = app / "tessaryn-desktop-runtime.exe";
    host = app / ("tessaryn-desktop" + std::string(exe_suffix));
    fs::copy_file(bin / ("tessaryn-fake-mcp-runtime" + std::string(exe_suffix)), runtime);
    fs::copy_file(bin / ("tessaryn-mcp-proxy-host" + std::string(exe_suffix)), host);
    // A bundled agent script of 1 MiB, which the proxy hashes on every start.
    const std::string script(1 << 20, 'j');
    write_file(app / "tessaryn-mcp-agent.cjs", script);
    // The manifest's size and SHA-256 are computed from the same script bytes, so the proxy's hash
    // check matches on every start.
    write_file(app / "mcp-agent-manifest.json",
               json{{"schemaVersion", 1}, {"product", "Tessaryn Managed MCP Runtime"}, {"file", "tessaryn-mcp-agent.cjs"},
                    {"size", script.size()}, {"sha256", sha256_hex(script)}}
                   .dump());
    write_file(root / "roaming" / std::string(constants::application_identifier) / "desktop-agent" / "policy-bundle.json", "{}");
  }
  ~ProxyBundle() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // Nanoseconds from just before the spawn to the runtime's first instruction.
  double start(const fs::path& program, std::vector<std::string> args) {
    platform::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.inherit_environment = true;
    // These variables are added to the inherited environment: the stamp path tells the fake
    // runtime where to write its start time.
    options.environment = {{"FAKE_MCP_RUNTIME_STAMP", stamp.string()},
                           {"TESSARYN_TEST_MCP_CREDENTIAL", "tessaryn_sk_bench"},
                           {"TESSARYN_TEST_ROAMING", (root / "roaming").string()}};
    std::error_code ignored;
    // Removes the previous stamp so a stale time is never read as this start's.
    fs::remove(stamp, ignored);
    // `since` subtracts this from the stamp's nanosecond count, so the figure is meaningful only
    // if the runtime stamps the same steady clock.
    const auto before = std::chrono::steady_clock::now().time_since_epoch();
    auto child = platform::spawn(options);
    // A failed spawn or wait returns -1, which `run_starts` treats as a failed start.
    if (!child || !child->wait()) return -1;
    return since(before);
  }

  // The proxy's own work in this process (no program loading): from the call to the runtime's
  // first instruction.
  double start_in_process() {
    McpProxyServices services = system_mcp_proxy_services(testing::start_loopback_test_signer);
    // These overrides point the proxy at the bundle's host, roaming folder and a fixed credential
    // instead of the installed application.
    services.executable_path = [this]() -> platform::FileResult<fs::path> { return host; };
    services.roaming_app_data = [this]() -> std::optional<fs::path> { return root / "roaming"; };
    services.read_mcp_credential = []() -> Result<SecretString> { return SecretString("tessaryn_sk_bench"); };
#ifdef _WIN32
    // With no child environment to pass, the stamp path is set for the whole process, and it stays
    // set after the call.
    _putenv_s("FAKE_MCP_RUNTIME_STAMP", stamp.string().c_str());
#else
    setenv("FAKE_MCP_RUNTIME_STAMP", stamp.c_str(), 1);
#endif
    std::error_code ignored;
    fs::remove(stamp, ignored);
    auto runtime = Runtime::current_thread(mcp_proxy_blocking_threads);
    if (!runtime) return -1;
    const auto before = std::chrono::steady_clock::now().time_since_epoch();
    auto code = (*runtime)->block_on(
        run_managed_mcp_proxy({"--server-name=cursor:bench", "--", "node", "server.js"}, std::move(services)));
    if (!code) return -1;
    return since(before);
  }

  double since(std::chrono::steady_clock::duration before) {
    const std::string text = read_file(stamp);
    if (text.empty()) return -1;
    // For example, a stamp of 1,500,000 with `before` at 1,000,000 gives 500,000 ns, or 0.5 ms;
    // text that is not a number makes `std::stoll` throw.
    return static_cast<double>(std::stoll(text) - std::chrono::duration_cast<std::chrono::nanoseconds>(before).count());
  }
};

// The bundle is a function-local static: built on first use, shared by all three start benchmarks,
// and removed at program exit.
ProxyBundle& bundle() {
  static ProxyBundle b;
  return b;
}

// Each start is timed alone; the counter is the median of all starts of the run.
void run_starts(benchmark::State& state, const std::function<double()>& start) {
  std::vector<double> times;
  for (auto _ : state) {
    const double ns = start();
    // Stops at the first failed start, so later iterations are not timed.
    if (ns < 0) {
      state.SkipWithError("the runtime did not start");
      break;
    }
    // The sample list keeps milliseconds for the median, while the manual iteration time is given
    // in seconds.
    times.push_back(ns / 1e6);
    state.SetIterationTime(ns / 1e9);
  }
  if (times.empty()) return;
  std::sort(times.begin(), times.end());
  // For an even count this takes the upper of the two middle values: with 200 starts it is index
  // 100, the 101st smallest.
  state.counters["median_ms"] = times[times.size() / 2];
}

void BM_FakeServerDirect(benchmark::State& state) {
  run_starts(state, [] { return bundle().start(bundle().runtime, {"server.js"}); });
}

void BM_FakeServerThroughProxy(benchmark::State& state) {
  run_starts(state, [] {
    return bundle().start(bundle().host, {"--mcp-proxy", "--server-name=cursor:bench", "--", "node", "server.js"});
  });
}

void BM_FakeServerThroughProxyInProcess(benchmark::State& state) {
  run_starts(state, [] { return bundle().start_in_process(); });
}

// Manual time makes the reported figure the measured start alone, without the loop's own work; the
// fixed 200 iterations give each benchmark the same number of samples.
BENCHMARK(BM_FakeServerDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_FakeServerThroughProxy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_FakeServerThroughProxyInProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
