// The data-plane counter across processes over this system's real vault: processes signing at
// once never share a value, and a long-lived signer in another process (an MCP proxy's) finds a
// device that was signed out meanwhile gone, signs nothing and writes nothing back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/json_reader.hpp"
#include "base/runtime.hpp"
#include "platform/process.hpp"
#include "trust/data_plane_proof.hpp"
#include "trust/proof_signer.hpp"
#include "device_trust_test_support.hpp"
#include "signer_client.hpp"
#include "agent/tests/trust/vault_test_support.hpp"

using namespace tessaryn;
namespace tt = tessaryn::testing;
using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

namespace {

// Starts this same test binary again as child processes, each told its job through environment
// variables, to check the data-plane proof counter across processes that open one real vault
// location. The fixture enrolls a test device and spawns workers that run the test named by
// worker. A worker either signs a fixed number of requests and writes each counter to a file named
// after its task, or starts a long-lived proof signer, publishes its port and token, and waits for
// a stop file. Files in the scratch folder are the only channel: the parent polls for them and
// reads them after the child ends.
constexpr std::string_view worker = "ProofWorker.DISABLED_Run";
// Each signing worker writes exactly this many counter lines; with the parent's 20 in-process
// proofs, the first test expects 60 + 60 + 20 = 140 distinct values.
constexpr int proofs_per_worker = 60;

// Polls for a file another process puts in place and returns its text ("" when it never came);
// real time, since the other process runs on it.
std::string wait_for_file(const std::filesystem::path& path, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string text = tt::read_published_file(path);
    // An empty read counts as not there yet, so an existing but empty file keeps the loop polling;
    // past the deadline the empty text is returned and the callers' assertions fail.
    if (!text.empty() || std::chrono::steady_clock::now() > deadline) return text;
    std::this_thread::sleep_for(10ms);
  }
}

// Reads one decimal counter per line, as the sign- workers write them; a missing file gives an
// empty vector, and a line that is not a number makes std::stoull throw, failing the test rather
// than dropping the value.
std::vector<std::uint64_t> read_counters(const std::filesystem::path& path) {
  std::vector<std::uint64_t> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) values.push_back(std::stoull(line));
  return values;
}

}  // namespace

// A worker process, started by the tests below with its task in the environment.
TEST(ProofWorker, DISABLED_Run) {
  // Set only by ProcessesFixture::start; when this test runs outside a spawned worker they are
  // absent and the assertion below fails.
  const auto location = tt::environment("TESSARYN_VAULT_LOCATION");
  const auto task = tt::environment("TESSARYN_PROOF_TASK");
  const auto folder = tt::environment("TESSARYN_PROOF_FOLDER");
  ASSERT_TRUE(location && task && folder);
  StatusChangeNotifier signal;
  // The worker opens its own vault object on the parent's location, so counter state reaches the
  // other processes only through that real vault.
  auto vault = tt::make_real_vault(*location, signal);
  ProofSources sources;
  sources.vault = vault.get();

  // Tasks "sign-a" and "sign-b" name both the job and the output file, e.g. folder/sign-a, which
  // the parent reads after this process exits.
  if (task->starts_with("sign-")) {
    std::ofstream out(std::filesystem::path(*folder) / *task, std::ios::binary);
    for (int i = 0; i < proofs_per_worker; ++i) {
      // Each call takes a fresh counter; the parent expects this worker's lines in non-decreasing
      // order and none repeated by another process.
      auto headers = sign_data_plane_request("MCP_AGENT", "POST", "/v1/mcp", tt::empty_hash, sources);
      ASSERT_TRUE(headers) << headers.error();
      out << headers->at("x-tessaryn-proof-counter") << "\n";
    }
    return;
  }
  // "signer": an MCP proxy's signer, alive until told to stop.
  ASSERT_EQ(*task, "signer");
  // The signer runs on this runtime's executor, so the runtime must stay alive until the shutdown
  // at the end.
  auto runtime = *Runtime::multi_thread(1, 1);
  ProofSignerOptions options;
  options.sources = sources;
  auto signer = start_proof_signer(runtime->executor(), "MCP_AGENT", options);
  // Both must hold: a successful start, and a non-null signer, which a vault without a device id
  // does not produce.
  ASSERT_TRUE(signer && *signer);
  {
    // The text is written under a temporary name and the stream is closed at the end of this block
    // before the rename, so the parent's poll only finds the name signer once both port and token
    // are in it.
    std::ofstream out(std::filesystem::path(*folder) / "signer.tmp", std::ios::binary);
    out << (*signer)->port() << " " << (*signer)->bootstrap().token.expose();
  }
  std::filesystem::rename(std::filesystem::path(*folder) / "signer.tmp", std::filesystem::path(*folder) / "signer");
  // Blocks up to 60 s for the parent's stop file; an empty result means it never came and the
  // worker fails.
  ASSERT_FALSE(wait_for_file(std::filesystem::path(*folder) / "stop").empty());
  runtime->block_on(shutdown_proof_signer(std::move(*signer)));
}

namespace {

// Members initialise in declaration order, so location and signal exist before the vault is built
// from them.
struct ProcessesFixture : ::testing::Test {
  std::string location = tt::new_real_vault_location();
  std::filesystem::path folder = tt::scratch_dir("proof-processes");
  StatusChangeNotifier signal;
  std::unique_ptr<CredentialVault> vault = tt::make_real_vault(location, signal);

  // Every test starts with an enrolled device, which the workers then find through the shared
  // location.
  ProcessesFixture() { tt::enroll_test_device(*vault); }
  // Clears the vault so the real location is left without the test's credentials; a failure to
  // clear or to remove the folder is ignored.
  ~ProcessesFixture() override {
    (void)vault->clear();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // Passes the vault location, the task and the scratch folder to the child; a failed spawn
  // throws, which fails the test.
  platform::ChildProcess start(std::string_view task) {
    Env env{{"TESSARYN_VAULT_LOCATION", location},
            {"TESSARYN_PROOF_TASK", std::string(task)},
            {"TESSARYN_PROOF_FOLDER", folder.string()}};
    auto child = platform::spawn(tt::worker_process(worker, env));
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
  }

  // Collects the child's output and exit status and prints both streams when the worker did not
  // succeed.
  static void expect_success(platform::ChildProcess& child) {
    auto output = child.collect_output();
    ASSERT_TRUE(output) << output.error();
    EXPECT_TRUE(output->status.success()) << output->stdout_text << output->stderr_text;
  }

  // Signs in the parent process through its own vault object, for DESKTOP_AGENT rather than the
  // workers' MCP_AGENT; the tests still compare its counters with the workers' values as one
  // sequence.
  std::uint64_t in_process_counter() {
    ProofSources sources;
    sources.vault = vault.get();
    auto headers = sign_data_plane_request("DESKTOP_AGENT", "GET", "/v1/policy", tt::empty_hash, sources);
    if (!headers) throw std::runtime_error(headers.error());
    return std::stoull(headers->at("x-tessaryn-proof-counter"));
  }

  // Reads the counter from a signer's JSON reply; a reply that isn't strict JSON, such as the
  // empty close, throws with the reply text.
  static std::uint64_t counter_of(std::string_view reply) {
    auto parsed = parse_json_strict(reply);
    if (!parsed) throw std::runtime_error("no proof in the reply: " + std::string(reply));
    return std::stoull(std::string((*parsed)["headers"]["x-tessaryn-proof-counter"]));
  }
};

}  // namespace

TEST_F(ProcessesFixture, ProcessesSigningAtOnceNeverShareACounter) {
  auto a = start("sign-a");
  auto b = start("sign-b");
  std::vector<std::uint64_t> mine;
  for (int i = 0; i < 20; ++i) mine.push_back(in_process_counter());
  expect_success(a);
  expect_success(b);
  // Duplicates collapse in the set, so its size equals total only when no counter was handed out
  // twice.
  std::set<std::uint64_t> all(mine.begin(), mine.end());
  std::size_t total = mine.size();
  for (const char* name : {"sign-a", "sign-b"}) {
    const auto values = read_counters(folder / name);
    EXPECT_EQ(values.size(), static_cast<std::size_t>(proofs_per_worker));
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    all.insert(values.begin(), values.end());
    total += values.size();
  }
  EXPECT_EQ(all.size(), total);
  StatusChangeNotifier fresh_signal;
  auto fresh = tt::make_real_vault(location, fresh_signal);
  // A vault opened afresh reads the counter entry as the largest of all 140 values, so the last
  // write left in the vault is the highest one.
  EXPECT_EQ(tt::stored_text(*fresh, VaultEntry::grant_desktop_agent_data_plane_counter), std::to_string(*all.rbegin()));
}

TEST_F(ProcessesFixture, ALongLivedSignerFindsASignedOutDeviceGoneAndWritesNothingBack) {
  auto proxy = start("signer");
  // The worker publishes "port token"; a failed parse means the file never arrived within
  // wait_for_file's limit.
  std::istringstream published(wait_for_file(folder / "signer"));
  std::uint16_t port = 0;
  std::string token;
  ASSERT_TRUE(published >> port >> token) << "the signer never published its port";
  // Alternating the other process's signer with an in-process proof checks that each process sees
  // the other's increments: first < second < third.
  const auto first = counter_of(tt::SignerClient(port).exchange(tt::sign_request_text(token)));
  const auto second = in_process_counter();
  const auto third = counter_of(tt::SignerClient(port).exchange(tt::sign_request_text(token)));
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);

  // The agent signs out; the proxy's signer lives on with its identity and its cached vault.
  ASSERT_TRUE(vault->clear());
  // An empty exchange is the signer closing without a byte: its cached view still held the device,
  // yet it signs nothing.
  EXPECT_EQ(tt::SignerClient(port).exchange(tt::sign_request_text(token)), "");
  StatusChangeNotifier fresh_signal;
  auto fresh = tt::make_real_vault(location, fresh_signal);
  // A vault opened afresh confirms that the refused request wrote none of the cleared entries
  // back, the counter included.
  EXPECT_EQ(tt::stored_text(*fresh, VaultEntry::device_id), "<Missing credential: device.id>");
  EXPECT_EQ(tt::stored_text(*fresh, VaultEntry::device_private_key), "<Missing credential: device.private-key>");
  EXPECT_EQ(tt::stored_text(*fresh, VaultEntry::grant_desktop_agent_data_plane_counter),
            "<Missing credential: grant.desktop-agent.data-plane-counter>");

  // A new enrolment (another device id) is not signed for by the old signer either.
  ASSERT_TRUE(fresh->write(VaultEntry::device_id, "dev_new_enrolment"));
  EXPECT_EQ(tt::SignerClient(port).exchange(tt::sign_request_text(token)), "");
  EXPECT_EQ(tt::stored_text(*fresh, VaultEntry::grant_desktop_agent_data_plane_counter),
            "<Missing credential: grant.desktop-agent.data-plane-counter>");

  // The stop file releases the worker's wait so it shuts its signer down and exits successfully.
  std::ofstream(folder / "stop") << "stop";
  expect_success(proxy);
}
