#pragma once
// The real program (its test-hooks build) installed in a scratch folder with the fake sidecar as
// its packaged desktop agent, driven from outside as a user and a browser would: page messages of
// the main window over the hooks' line channel, the browser played against the fake control
// plane. On Linux the program gets a home of its own; under Wine it uses the prefix's profile and
// Credential Manager, which it clears before and after.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <charconv>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "agent/tests/sidecar/sidecar_harness.hpp"
#include "agent/tests/sidecar/sidecar_manifest.hpp"
#include "agent/tests/trust/enrollment_fixture.hpp"
#include "base/constants.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/time.hpp"
#include "core/status_signal.hpp"
#include "platform/credential_store.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "testing/fake_control_plane/device_trust_routes.hpp"
#include "testing/fake_control_plane/fake_control_plane.hpp"
#include "testing/fake_control_plane/fake_enrolment_routes.hpp"
#include "testing/support/test_support.hpp"
#include "trust/credential_vault.hpp"

namespace tessaryn::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// A hang guard for every wait on the program, never a timing check.
inline constexpr auto patience = std::chrono::seconds(120);

#ifdef _WIN32
inline constexpr std::string_view program_suffix = ".exe";
#else
inline constexpr std::string_view program_suffix = "";
#endif

inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}


// The hooks' line channel: every line the program writes, kept in order, read on a thread.
class Bridge {
 public:
  explicit Bridge(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    reader_ = std::thread([this] {
      asio::streambuf buffer;
      boost::system::error_code error;
      for (;;) {
        asio::read_until(socket_, buffer, '\n', error);
        if (error) break;
        std::istream in(&buffer);
        std::string line;
        std::getline(in, line);
        std::lock_guard lock(mutex_);
        lines_.push_back(json::parse(line, nullptr, false));
        changed_.notify_all();
      }
      std::lock_guard lock(mutex_);
      closed_ = true;
      changed_.notify_all();
    });
  }
  ~Bridge() {
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    reader_.join();
  }

  // Sends a page message and waits for its reply.
  json invoke(std::string_view command, json arguments = json::object()) {
    const int id = next_id_++;
    const json message{{"id", id}, {"cmd", command}, {"args", std::move(arguments)}};
    asio::write(socket_, asio::buffer(message.dump() + "\n"));
    return wait_for([id](const json& line) { return line.contains("ok") && line.value("id", -1) == id; });
  }

  // The first line (from the start) that `wanted` takes; null when none came in time.
  json wait_for(const std::function<bool(const json&)>& wanted, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    json found;
    changed_.wait_for(lock, patience, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].is_object() && wanted(lines_[i])) {
          found = lines_[i];
          return true;
        }
      }
      return closed_;
    });
    return found;
  }

  json wait_for_event(std::string_view event, const std::function<bool(const json&)>& wanted) {
    return wait_for([&](const json& line) { return line.value("event", "") == event && wanted(line.value("payload", json())); });
  }

  std::size_t seen() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> lines_;
  bool closed_ = false;
  int next_id_ = 1;
};

// The control plane with its enrolment and ingest sides, and a device's program installed in a
// scratch folder with the packaged desktop agent beside it.
struct InstalledAgent {
  FakeControlPlane fake;
  FakeEnrollmentRoutes routes{fake};
  DeviceTrustRoutes data_plane{fake};
  fs::path root = scratch_dir("end-to-end");
  fs::path app = root / "app";
  fs::path hooks = root / "hooks";
  fs::path sidecar_records = root / "sidecar";
  std::optional<platform::ChildProcess> agent;
  std::unique_ptr<Bridge> bridge;
  // The program's session bus; by default none, so that nothing reaches the desktop of whoever
  // runs the tests.
  std::string session_bus = "unix:path=" + (root / "run" / "no-bus").string();

  // `launch_knobs`: the fake sidecar's scenario for its launches.
  explicit InstalledAgent(const json& launch_knobs = json::object()) {
    data_plane.set_device_keys(routes.device_keys());
    PolicyServing serving;
    serving.bundle = minimal_policy_bundle("org-acme-0001").dump();
    // The program checks the signature's window against the real time.
    const auto now = real_clock().now();
    serving.issued_at = format_rfc3339(now - std::chrono::hours(1), 0);
    serving.expires_at = format_rfc3339(now + std::chrono::hours(24 * 7), 0);
    data_plane.set_policy(serving);

    fs::create_directories(app);
    fs::create_directories(sidecar_records);
    // A link, not a copy: the program finds its packaged desktop agent beside its own path.
    fs::create_hard_link(executable_dir() / ("tessaryn-desktop-test-hooks" + std::string(program_suffix)), program());
#ifndef _WIN32
    // The window shell library ships beside the program, which opens it from there.
    fs::create_hard_link(executable_dir() / "tessaryn-desktop-gtk.so", app / "tessaryn-desktop-gtk.so");
#endif
    const std::string runtime = read_text(fake_sidecar_path());
    write_text(app / "tessaryn-desktop-runtime.exe", runtime);
    fs::permissions(app / "tessaryn-desktop-runtime.exe", fs::perms::owner_all, fs::perm_options::add);
    const std::string scenario =
        json{{"version", "1.4.2"}, {"record_dir", sidecar_records.string()}, {"launches", json::array({launch_knobs})}}
            .dump();
    write_text(app / "tessaryn-desktop-agent-sidecar.cjs", scenario);
    write_text(app / "sidecar-manifest.json", sidecar_manifest("1.4.2", runtime, scenario).dump());

    write_text(hooks / "hooks.json",
               json{{"origin", fake.base_url()}, {"policyTrustAnchors", test_policy_anchor_json()}}.dump());
#ifdef _WIN32
    clear_credentials();
#else
    fs::create_directories(root / "run");
    ::chmod((root / "run").c_str(), 0700);
#endif
  }

  ~InstalledAgent() {
    if (::testing::Test::HasFailure()) {
      // What the program said, for the failure's reader.
      const std::string log = read_text(log_file());
      std::printf("--- the program's log (last 60000 bytes) ---\n%s\n",
                  log.substr(log.size() > 60000 ? log.size() - 60000 : 0).c_str());
      std::printf("--- the desktop agent's requests ---\n%s\n", read_text(sidecar_records / "launch-0.log").c_str());
    }
    bridge.reset();
    if (agent) {
      (void)agent->kill();
      (void)agent->wait();
    }
    // The desktop agent the program started outlives a killed parent: end it by its own id.
    for (int launch = 0; launch < 8; ++launch) {
      long pid = 0;
      std::ifstream(sidecar_records / ("launch-" + std::to_string(launch) + ".pid")) >> pid;
      if (pid > 0) kill_process(pid);
    }
#ifdef _WIN32
    clear_credentials();
#endif
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  fs::path program() const { return app / ("tessaryn-desktop" + std::string(program_suffix)); }

  platform::SpawnOptions launch(std::vector<std::string> arguments) const {
    platform::SpawnOptions options;
    options.program = program();
    options.args = std::move(arguments);
    options.inherit_environment = true;
    options.stdout_mode = platform::StdioMode::Null;
    options.stderr_mode = platform::StdioMode::Null;
#ifdef _WIN32
    options.environment = {{"TESSARYN_TEST_HOOKS_DIR", hooks.string()}, {"TESSARYN_LOG", "trace"}};
#else
    const fs::path home = root / "home";
    options.environment = {{"HOME", home.string()},
                           {"XDG_CONFIG_HOME", (home / ".config").string()},
                           {"XDG_DATA_HOME", (home / ".local/share").string()},
                           {"XDG_CACHE_HOME", (home / ".cache").string()},
                           {"XDG_RUNTIME_DIR", (root / "run").string()},
                           // The tray's image folder of a killed program goes with the root.
                           {"TMPDIR", (root / "run").string()},
                           {"DBUS_SESSION_BUS_ADDRESS", session_bus},
                           {"TESSARYN_TEST_HOOKS_DIR", hooks.string()},
                           {"TESSARYN_LOG", "trace"}};
#endif
    return options;
  }

#ifdef _WIN32
  // The product's entries in this prefix's Credential Manager, removed by the program's own reset.
  void clear_credentials() const {
    auto reset = platform::run_and_capture(launch({"--reset"}), patience);
    ASSERT_TRUE(reset) << reset.error();
    ASSERT_EQ(reset->status.code, 0);
  }
#endif

  // The program's log file.
  fs::path log_file() const {
#ifdef _WIN32
    const fs::path local = platform::known_folder(platform::KnownFolder::local_app_data).value_or(root);
#else
    const fs::path local = root / "home" / ".local/share";
#endif
    return local / "Tessaryn" / "logs" / "tessaryn-desktop.log";
  }

  // Starts the program and connects to its channel.
  void start() {
    auto child = platform::spawn(launch({}));
    ASSERT_TRUE(child) << child.error();
    agent.emplace(std::move(*child));
    const fs::path port_file = hooks / "bridge-port";
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::uint16_t port = 0;
    for (;;) {
      const std::string text = testing::read_published_file(port_file);
      if (!text.empty()) {
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), port);
        ASSERT_TRUE(parsed.ec == std::errc() && port != 0) << "the channel's port file holds \"" << text << '"';
        break;
      }
      auto ended = agent->try_wait();
      ASSERT_TRUE(ended && !*ended) << "the program ended before its channel opened";
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the program never opened its channel";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bridge = std::make_unique<Bridge>(port);
  }

  // The device's credential store as the program keeps it, read afresh.
  std::optional<std::string> entry(VaultEntry e) const {
#ifdef _WIN32
    auto store = platform::make_system_credential_store();
#else
    auto store = platform::make_file_credential_store(root / "home/.local/share" / "com.tessaryn.desktop" / "credentials");
#endif
    StatusChangeNotifier signal;
    CredentialVault vault{*store, nullptr, signal};
    auto value = vault.read(e);
    if (!value) return std::nullopt;
    return std::string(value->expose());
  }

  // The status the page asks for.
  json status() {
    const json reply = bridge->invoke("check_status");
    const json value = reply.value("value", json());
    return value.is_string() ? json::parse(value.get<std::string>(), nullptr, false) : value;
  }

  // The pushed status once it shows the device enrolled with its desktop agent running.
  json enrolled_status() {
    const json line = bridge->wait_for_event("app-status", [](const json& status) {
      const json service = status.value("desktop_service", json::object());
      return status.value("is_configured", false) && service.is_object() && service.value("state", "") == "RUNNING";
    });
    return line.value("payload", json());
  }

  // What the control plane and the device agree on after an enrolment with the desktop-agent grant.
  void expect_enrolled_with_desktop_grant(const json& status) {
    ASSERT_FALSE(status.is_null()) << "no status showed the device enrolled";
    EXPECT_EQ(status.value("organization_id", ""), "org-acme-0001") << status.dump();
    const auto grant = entry(VaultEntry::grant_desktop_agent_id);
    ASSERT_TRUE(grant);
    bool activated = false;
    for (const auto& call : routes.grant_calls()) {
      EXPECT_TRUE(call.proof_valid) << call.operation << " " << call.refusal;
      if (call.operation == "ACTIVATE" && call.service == "DESKTOP_AGENT" && call.refusal.empty()) {
        EXPECT_EQ(call.grant_id, *grant);
        activated = true;
      }
    }
    EXPECT_TRUE(activated);
    // The desktop agent was started with the credential the grant's preparation handed out.
    const json bootstrap = json::parse(read_text(sidecar_records / "launch-0.bootstrap"), nullptr, false);
    ASSERT_TRUE(bootstrap.is_object());
    EXPECT_EQ(bootstrap.value("sensorKey", ""), routes.issued_credentials()["DESKTOP_AGENT"]);
    EXPECT_EQ(bootstrap.value("organizationId", ""), "org-acme-0001");
  }

  // Starts browser enrolment through the page and gives the URL the browser was sent to.
  std::string begin_browser_enrollment() {
    const json reply = bridge->invoke("begin_browser_enrollment", json{{"locale", "en"}});
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    const json opened = bridge->wait_for([](const json& line) { return line.contains("openedUrl"); });
    EXPECT_FALSE(opened.is_null()) << "no browser was opened";
    return opened.is_null() ? std::string() : opened["openedUrl"].get<std::string>();
  }
};


// Browser enrolment: the page starts it, the browser opened on the application's origin is
// played (the user approves, the control plane redirects to the program's loopback server), and
// the program completes it with its desktop-agent grant.
inline void enrol_through_loopback_callback(InstalledAgent& device) {
  ASSERT_NO_FATAL_FAILURE(device.start());
  const std::string opened = device.begin_browser_enrollment();
  EXPECT_TRUE(opened.starts_with(std::string(constants::control_plane_origin) + "/")) << opened;

  // The browser: the user approves, the control plane redirects to the program's loopback server.
  const std::string redirect = device.routes.approve();
  ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:") || redirect.starts_with("http://[::1]:")) << redirect;
  const std::string page =
      raw_exchange(endpoint_of(*device.routes.last_redirect_uri()), get_request(target_of(redirect)));
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;

  const json done = device.bridge->wait_for_event(
      "endpoint-enrollment-status", [](const json& status) { return status.value("phase", "") != "PENDING"; });
  EXPECT_EQ(done.value("payload", json::object()).value("phase", ""), "ACTIVE") << done.dump();
  device.expect_enrolled_with_desktop_grant(device.enrolled_status());
}

// Token enrolment: a token the control plane refuses leaves the device as it was; a good one
// enrols it with its desktop-agent grant, and never reaches the log.
inline void enrol_with_a_refused_then_a_good_token(InstalledAgent& device) {
  const std::string good = "tse_" + std::string(60, 'g');
  device.routes.accept_tokens({good});
  ASSERT_NO_FATAL_FAILURE(device.start());

  const json refused = device.bridge->invoke("enroll_with_token", json{{"token", "tse_" + std::string(60, 'r')}});
  EXPECT_FALSE(refused.value("ok", true)) << refused.dump();
  EXPECT_NE(refused.value("error", ""), "") << refused.dump();
  EXPECT_FALSE(device.entry(VaultEntry::device_id));
  EXPECT_TRUE(device.routes.grant_calls().empty());

  const json enrolled = device.bridge->invoke("enroll_with_token", json{{"token", good}});
  EXPECT_TRUE(enrolled.value("ok", false)) << enrolled.dump();
  device.expect_enrolled_with_desktop_grant(device.enrolled_status());
  // The token never reached the log.
  const std::string log = read_text(device.log_file());
  EXPECT_EQ(log.find(good), std::string::npos);
}

}  // namespace tessaryn::testing
