#pragma once
// A device to enrol: a vault over the recording store, a window shell whose tasks run on worker
// threads and whose clock moves only when told, the fake control plane with its enrolment
// routes, and a log kept in memory. Provisioning ends with a recorded desktop-agent start.
#include <atomic>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "agent/tests/support/core_app_state.hpp"
#include "agent/tests/support/fake_shell.hpp"
#include "base/logging.hpp"
#include "core/app_state.hpp"
#include "core/status_signal.hpp"
#include "platform/fakes/fake_credential_store.hpp"
#include "testing/fake_control_plane/fake_control_plane.hpp"
#include "testing/fake_control_plane/device_trust_routes.hpp"
#include "testing/fake_control_plane/fake_enrolment_routes.hpp"
#include "testing/fake_control_plane/fake_target.hpp"
#include "trust/credential_vault.hpp"
#include "trust/enrollment_services.hpp"
#include "trust/browser_enrollment.hpp"
#include "trust/service_grants.hpp"
#include "fake_policy_target.hpp"
#include "testing/support/virtual_clock.hpp"

namespace tessaryn::testing {

// The recording store with two faults a test can arm: the n-th save from now fails once, and
// the next reads answer "locked".
class FaultyStore final : public platform::CredentialStore {
 public:
  explicit FaultyStore(platform::CredentialStore& inner) : inner_(inner) {}
  platform::CredentialResult<SecretString> read(const platform::CredentialKey& key) override {
    if (locked_reads > 0) {
      --locked_reads;
      return std::unexpected(platform::CredentialError{platform::CredentialErrorKind::access_denied, "locked"});
    }
    return inner_.read(key);
  }
  platform::CredentialResult<void> replace(const platform::CredentialKey& key, std::string_view secret) override {
    if (fail_in > 0 && --fail_in == 0) {
      return std::unexpected(platform::CredentialError{platform::CredentialErrorKind::other, "the disk is full"});
    }
    return inner_.replace(key, secret);
  }
  platform::CredentialResult<void> remove(const platform::CredentialKey& key) override { return inner_.remove(key); }
  // The n-th save from now fails (1: the next one).
  void fail_save(int n) { fail_in = n; }
  std::atomic<int> fail_in{0};
  std::atomic<int> locked_reads{0};

 private:
  platform::CredentialStore& inner_;
};

struct EnrollmentFixture {
  FakeControlPlane fake;
  FakeEnrollmentRoutes routes{fake};
  // The ingest side: the policy the provisioning verifies, signed with the test anchor.
  DeviceTrustRoutes data_plane{fake};
  StatusChangeNotifier signal;
  platform::FakeCredentialStore store;
  FaultyStore faulty{store};
  CredentialVault vault{faulty, nullptr, signal};
  std::shared_ptr<FakeShell> shell = FakeShell::create(FakeShell::Options{.multi_thread = true});
  VirtualClock& clock = shell->virtual_clock();
  AppState state;
  std::shared_ptr<MemorySink> log = std::make_shared<MemorySink>();

  std::mutex mutex;
  std::vector<std::string> launched;  // organisation ids the desktop agent was started with
  Status launch_result;
  std::optional<Result<std::optional<ManagedEnrollment>>> managed;
  std::shared_ptr<EnrollmentServices> services = std::make_shared<EnrollmentServices>();

  // The application state made on the fixture's clock: trust's own tests hand over core's cells
  // only; the app's tests pass the program's (create_app_state), whose every cell is filled.
  using StateMaker = std::function<AppState(AsyncClock&)>;
  static AppState cells_of_core(Clock&) { return core_app_state(); }

  explicit EnrollmentFixture(const StateMaker& make_state = cells_of_core) : state(make_state(clock)) {
    ShellBuilder builder;
    builder.managed_state = std::make_shared<AppState>(state);
    shell->install(std::move(builder));
    (void)shell->create_window(WindowSpec{.label = "main", .url = "index.html", .title = "Tessaryn", .width = 460, .height = 640, .resizable = false, .centered = true, .visible = false, .focused = false});
    install_logger(std::make_shared<Logger>(LogFilter::parse("trace"), log, clock));
    services->vault = &vault;
    services->identity = system_identity_sources();
    services->control_plane = fake_control_plane_target(fake, clock);
    services->clock = &clock;
    services->read_managed_enrollment = [this]() -> Result<std::optional<ManagedEnrollment>> {
      std::lock_guard lock(mutex);
      if (!managed) return std::optional<ManagedEnrollment>();
      if (!*managed) return fail(managed->error());
      return std::optional<ManagedEnrollment>(ManagedEnrollment{});
    };
    data_plane.set_device_keys(routes.device_keys());
    PolicyServing serving;
    serving.bundle = minimal_policy_bundle("org-acme-0001").dump();
    data_plane.set_policy(serving);
    PolicyDownloadTarget policy = fake_policy_target(fake, clock);
    policy.proof_sources.vault = &vault;
    policy.proof_sources.clock = &clock;
    services->verify_policy = verify_policy_by_download(std::move(policy));
    services->launch_desktop_agent = [this](AppState, std::shared_ptr<DesktopAgentCredentials> credentials) -> Task<Status> {
      std::lock_guard lock(mutex);
      launched.emplace_back(credentials->organization_id.expose());
      Status result = launch_result;
      return [](Status r) -> Task<Status> { co_return r; }(std::move(result));
    };
  }
  ~EnrollmentFixture() {
    install_logger(nullptr);
    // Tasks may still hold the shell; it lives on with its runtime.
    static auto* kept = new std::vector<std::shared_ptr<FakeShell>>();
    kept->push_back(shell);
  }

  EnrollmentServicesPtr ptr() const { return services; }

  template <class T>
  T run(Task<T> task) {
    return shell->runtime().block_on(std::move(task));
  }

  std::optional<std::string> entry(VaultEntry e) {
    auto value = vault.read(e);
    if (!value) return std::nullopt;
    return std::string(value->expose());
  }

  // A device enrolled straight into the vault, its key known to the fake.
  void enrol_directly(std::string approved = R"(["DESKTOP_AGENT"])") {
    auto identity = load_or_create_endpoint_identity(vault, services->identity).value();
    (void)vault.write(VaultEntry::device_id, "device-7f3a");
    (void)vault.write(VaultEntry::tenant_organization_id, "org-acme-0001");
    (void)vault.write(VaultEntry::device_public_key_thumbprint, identity.public_key_thumbprint);
    (void)vault.write(VaultEntry::device_approved_services, approved);
    routes.register_device("device-7f3a", identity.public_key_pem);
  }

  std::string log_text() const { return log->text(); }
};

// One HTTP exchange as a browser (or anything else) would make it: sends the bytes, half-closes
// nothing, and reads until the server closes.
inline std::string raw_exchange(const asio::ip::tcp::endpoint& to, std::string_view request) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(to, ec);
  if (ec) return "connect failed: " + ec.message();
  asio::write(socket, asio::buffer(request), ec);
  // Reads until the server closes, for at most 20 s of real time (a guard against a hang).
  std::string reply;
  std::array<char, 4096> chunk{};
  std::function<void()> next = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code error, std::size_t n) {
      reply.append(chunk.data(), n);
      if (!error) next();
    });
  };
  next();
  io.run_for(std::chrono::seconds(20));
  return reply;
}

// The loopback endpoint of a redirect URI such as "http://127.0.0.1:5000/device-authorization".
inline asio::ip::tcp::endpoint endpoint_of(const std::string& redirect_uri) {
  const std::string rest = redirect_uri.substr(std::string_view("http://").size());
  const std::size_t colon = rest.rfind(':');
  std::string host = rest.substr(0, colon);
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  const auto port = static_cast<std::uint16_t>(std::stoi(rest.substr(colon + 1)));
  return {asio::ip::make_address(host), port};
}

// The request line's target of a callback URL on loopback.
inline std::string target_of(const std::string& callback_url) {
  const std::size_t path = callback_url.find('/', std::string_view("http://").size());
  return callback_url.substr(path);
}

inline std::string get_request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// A device with a browser authorization started by the test (the fake's expiry ten minutes
// after the virtual clock's time).
struct BrowserFixture : EnrollmentFixture {
  explicit BrowserFixture(const StateMaker& make_state = cells_of_core) : EnrollmentFixture(make_state) {
    routes.set_expires_at([this] { return format_rfc3339(clock.now() + std::chrono::seconds(600), 0); });
  }
  Result<BrowserEnrollmentStatus> begin(std::optional<std::string> locale = std::nullopt) {
    return run(begin_browser_enrollment(ptr(), shell, state, std::move(locale)));
  }
  PendingAuthorization record() {
    auto stored = vault.read(VaultEntry::enrollment_browser_pending);
    EXPECT_TRUE(stored);
    return deserialize_pending_authorization(stored->expose()).value();
  }
  std::vector<EmittedEvent> enrolment_events() {
    std::vector<EmittedEvent> events;
    for (auto& e : shell->emitted()) {
      if (e.event == "endpoint-enrollment-status") events.push_back(e);
    }
    return events;
  }
  // Connections are refused once the server has ended.
  bool server_ended(const std::string& redirect_uri) {
    return shell->wait_until([&] {
      asio::io_context io;
      asio::ip::tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect(endpoint_of(redirect_uri), ec);
      if (ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return false;
    });
  }
};

}  // namespace tessaryn::testing
