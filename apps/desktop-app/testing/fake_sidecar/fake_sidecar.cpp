// A stand-in for the packaged desktop-agent sidecar, started by the supervisor in tests as the
// "runtime" with the "script" being a scenario file: it reads its bootstrap from standard input,
// writes its key file into the state directory, and serves the control API and the local
// policy service on the bootstrap's loopback port, with fault knobs the scenario turns on.
// It never uses the agent's own code for what it checks and signs, so the two meet as peers.
//
// Scenario (JSON): {"version": "...", "record_dir": "...", "launches": [{knobs}, ...]}; the
// knobs of launch n are launches[n] (the last one repeats), read again for every request. Every launch records, in
// record_dir: launch-<n>.bootstrap (the raw standard input), launch-<n>.pid, and lines in
// launch-<n>.log ("GET /v1/control/status ok" or "... bad-token"; a policy request adds its
// decoded payload). With record_timings on, each policy request also adds a line to
// launch-<n>.timings: "<path> <head> <body> <replied>", the steady clock in nanoseconds when
// the request head was read, when its last byte was read and when the reply was written, so
// that a benchmark can take the fake's own time out of each exchange.
//
// Knobs: exit_before_ready {code, stderr, after_ms}; stderr_flood_bytes; stay_starting;
// starting_polls; crash_after_ready_ms with crash_code; instance_id; version; lifecycle;
// protection; last_error; blocked_applications; recent_count; status_status; status_delay_ms;
// status_body; drain / shutdown {status, body, delay_ms}; ignore_shutdown; key_file ("ok", "short",
// "long", "missing", "directory"); decision (members of the reply); reply_delay_ms;
// reply_skew_ms; reply_issued_at_ms; sign_over_base64; wrong_request_id; reply_status;
// reply_body; bad_signature; marked_decisions [{marker, decision}] (the decision of a text or file
// whose content or path holds the marker); record_timings.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#define FAKE_GETPID _getpid
#else
#include <unistd.h>
#define FAKE_GETPID getpid
#endif

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/uuid.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;
using tcp = asio::ip::tcp;

namespace {

json knobs;
std::mutex knobs_mutex;
std::filesystem::path scenario_path;
json bootstrap;
std::filesystem::path record_dir;
std::filesystem::path state_dir;
int launch = 0;
std::string version;
std::mutex record_mutex;
std::atomic<int> status_polls{0};
std::atomic<bool> ready_served{false};

std::filesystem::path from_utf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

void record(const std::string& line) {
  std::lock_guard lock(record_mutex);
  std::ofstream out(record_dir / ("launch-" + std::to_string(launch) + ".log"), std::ios::app | std::ios::binary);
  out << line << '\n';
}

std::int64_t steady_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::uint64_t now_millis() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void sleep_ms(std::int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The scenario is read again for every request, so that a test can change a running fake.
void reload_knobs() {
  std::ifstream file(scenario_path, std::ios::binary);
  json scenario = json::parse(file, nullptr, false);
  if (scenario.is_discarded()) return;
  const json& launches = scenario["launches"];
  std::lock_guard lock(knobs_mutex);
  if (launches.is_array() && !launches.empty())
    knobs = launches[std::min<std::size_t>(static_cast<std::size_t>(launch), launches.size() - 1)];
  else
    knobs = json::object();
}

json knob_value(const char* name) {
  std::lock_guard lock(knobs_mutex);
  return knobs.contains(name) ? knobs[name] : json();
}

template <class T>
T knob(const char* name, T fallback) {
  json value = knob_value(name);
  if (value.is_null()) return fallback;
  return value.get<T>();
}

std::string read_all_stdin() {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::string data;
  char buffer[4096];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    if (n == 0) break;
    data.append(buffer, n);
  }
  return data;
}

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void write_key_file() {
  const std::string kind = knob<std::string>("key_file", "ok");
  const auto path = state_dir / "native-ipc-secret.bin";
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (kind == "missing") return;
  if (kind == "directory") {
    std::filesystem::create_directories(path, ec);
    return;
  }
  std::size_t size = kind == "short" ? 31 : kind == "long" ? 33 : 32;
  std::vector<std::uint8_t> key(size);
  (void)tessaryn::fill_random(key);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(key.data()), static_cast<std::streamsize>(key.size()));
}

std::vector<std::uint8_t> read_key() {
  std::ifstream in(state_dir / "native-ipc-secret.bin", std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

json status_body() {
  const bool starting =
      knob<bool>("stay_starting", false) || status_polls.load() <= knob<int>("starting_polls", 0);
  json recent = json::array();
  for (int i = 0; i < knob<int>("recent_count", 0); ++i) {
    recent.push_back({{"occurredAt", "2026-01-31T09:05:0" + std::to_string(i % 10) + "Z"},
                      {"decision", "block"},
                      {"appDomain", "chat.example"},
                      {"detectorTypes", json::array({"EMAIL"})}});
  }
  return {{"schemaVersion", 1},
          {"service", "tessaryn-desktop-agent"},
          {"instanceId", knob<std::string>("instance_id", bootstrap.value("instanceId", ""))},
          {"runtimeMode", "sidecar"},
          {"lifecycle", starting ? "starting" : knob<std::string>("lifecycle", "ready")},
          {"version", knob<std::string>("version", version)},
          {"protection", knob<std::string>("protection", "protected")},
          {"policy",
           {{"bundleVersion", "7"},
            {"promptEvidenceEnabled", false},
            {"source", "network"},
            {"lastSuccessfulSyncAt", nullptr},
            {"lastError", knob_value("last_error")},
            {"blockedApplications", knob_value("blocked_applications").is_null() ? json::array()
                                                                                 : knob_value("blocked_applications")}}},
          {"telemetry",
           {{"queued", 3},
            {"deadLetters", 0},
            {"lastDeliveryError", nullptr},
            {"lastDeliveryAt", nullptr},
            {"activity",
             {{"blocked", 1}, {"redacted", 0}, {"coached", 0}, {"approvalRequested", 0}, {"recent", recent}}}}}};
}

struct Reply {
  unsigned status = 200;
  std::string body;
};

Reply lifecycle_reply(const char* name, const char* lifecycle) {
  Reply reply{202, json{{"accepted", true}, {"lifecycle", lifecycle}}.dump()};
  const json configured = knob_value(name);
  if (configured.is_object()) {
    sleep_ms(configured.value("delay_ms", std::int64_t{0}));
    reply.status = configured.value("status", 202u);
    if (configured.contains("body")) reply.body = configured["body"].get<std::string>();
  }
  return reply;
}

// The request line and what it carried are recorded together: concurrent requests (status polls)
// must not come between them in the log.
Reply policy_reply(const std::string& request_line, const std::string& body) {
  const auto key = read_key();
  json envelope = json::parse(body, nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) {
    record(request_line);
    return {400, "{}"};
  }
  auto payload = tessaryn::base64_decode(envelope.value("payload", ""));
  auto signature = tessaryn::base64_decode(envelope.value("signature", ""));
  if (!payload || !signature) {
    record(request_line);
    return {401, "{}"};
  }
  const std::string payload_text(payload->begin(), payload->end());
  const std::string mac = "1\n" + envelope.value("keyID", "") + "\n" + envelope.value("nonce", "") + "\n" +
                          std::to_string(envelope.value("issuedAtMilliseconds", std::uint64_t{0})) + "\n" + payload_text;
  if (!tessaryn::hmac_sha256_verify(key, std::span(reinterpret_cast<const std::uint8_t*>(mac.data()), mac.size()),
                                    *signature)) {
    record(request_line + "\n  bad-signature");
    return {401, "{}"};
  }
  record(request_line + "\n  " + payload_text);
  json request = json::parse(payload_text, nullptr, false);
  // A held reply ends early once the scenario asks for a shorter delay, so that a test releases
  // it when it is ready instead of racing a fixed time.
  const auto held_since = std::chrono::steady_clock::now();
  for (;;) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - held_since);
    const std::int64_t left = knob<std::int64_t>("reply_delay_ms", 0) - waited.count();
    if (left <= 0) break;
    sleep_ms(std::min<std::int64_t>(left, 10));
    reload_knobs();
  }
  if (json body = knob_value("reply_body"); body.is_string()) return {knob<unsigned>("reply_status", 200), body.get<std::string>()};

  json decision = {{"schemaVersion", 1},
                   {"requestID", request.is_object() ? request.value("requestID", "") : ""},
                   {"action", "allow"},
                   {"reasonCode", "ok"},
                   {"policyVersion", 7}};
  if (json overlay = knob_value("decision"); overlay.is_object()) decision.update(overlay);
  // The first marker found in the copied text or the file path picks that decision's members.
  if (json marked = knob_value("marked_decisions"); marked.is_array() && request.is_object()) {
    const std::string subject = request.value("content", "") + "\n" + request.value("filePath", "");
    for (const json& entry : marked) {
      const std::string marker = entry.value("marker", "");
      if (!marker.empty() && subject.find(marker) != std::string::npos) {
        decision.update(entry["decision"]);
        break;
      }
    }
  }
  if (knob<bool>("wrong_request_id", false)) decision["requestID"] = tessaryn::uuid_v4_string();
  const std::string decision_text = decision.dump();
  const std::string payload_b64 = tessaryn::base64_encode(decision_text);
  std::uint64_t issued = now_millis() + knob<std::int64_t>("reply_skew_ms", 0);
  if (json at = knob_value("reply_issued_at_ms"); at.is_number()) issued = at.get<std::uint64_t>();
  const std::string nonce = tessaryn::uuid_v4_string();
  const std::string signed_bytes = knob<bool>("sign_over_base64", false) ? payload_b64 : decision_text;
  const std::string reply_mac =
      "1\nfkrld-lugzlh-eycs-l2\n" + nonce + "\n" + std::to_string(issued) + "\n" + signed_bytes;
  auto tag = tessaryn::hmac_sha256(key, reply_mac);
  if (knob<bool>("bad_signature", false)) tag[0] ^= 1;
  json reply = {{"schemaVersion", 1},
                {"keyID", "fkrld-lugzlh-eycs-l2"},
                {"nonce", nonce},
                {"issuedAtMilliseconds", issued},
                {"payload", payload_b64},
                {"signature", tessaryn::base64_encode(std::span<const std::uint8_t>(tag))}};
  return {knob<unsigned>("reply_status", 200), reply.dump()};
}

void exit_soon(int code, std::int64_t after_ms) {
  std::thread([code, after_ms] {
    sleep_ms(after_ms);
    std::fflush(nullptr);
    std::_Exit(code);
  }).detach();
}

void serve(tcp::socket socket) {
  beast::flat_buffer buffer;
  // Reads are as large as the buffer's room: its first 512 bytes would take a megabyte-sized
  // request in thousands of calls.
  buffer.reserve(64 * 1024);
  beast::error_code ec;
  // A text at the inspection limit (1 MiB) travels as base64 inside the envelope.
  http::request_parser<http::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  http::read_header(socket, buffer, parser, ec);
  if (ec) return;
  const std::int64_t head_at = steady_nanos();
  http::read(socket, buffer, parser, ec);
  if (ec) return;
  const std::int64_t body_at = steady_nanos();
  http::request<http::string_body> request = parser.release();
  const std::string path(request.target());
  const std::string method(request.method_string());
  Reply reply;
  bool shutting_down = false;
  bool crash_after_reply = false;
  bool policy_request = false;
  reload_knobs();
  if (path.starts_with("/v1/control/")) {
    const bool token_ok = request["x-tessaryn-control-token"] == bootstrap.value("controlToken", "");
    record(method + " " + path + (token_ok ? " ok" : " bad-token"));
    if (!token_ok) {
      reply = {401, "{}"};
    } else if (path == "/v1/control/status" && method == "GET") {
      status_polls.fetch_add(1);
      sleep_ms(knob<std::int64_t>("status_delay_ms", 0));
      json status = status_body();
      json body = knob_value("status_body");
      reply = {knob<unsigned>("status_status", 200), body.is_string() ? body.get<std::string>() : status.dump()};
      if (status["lifecycle"] == "ready" && !ready_served.exchange(true) && !knob_value("crash_after_ready_ms").is_null())
        crash_after_reply = true;
    } else if (path == "/v1/control/drain" && method == "POST") {
      reply = lifecycle_reply("drain", "draining");
    } else if (path == "/v1/control/shutdown" && method == "POST") {
      reply = lifecycle_reply("shutdown", "stopping");
      shutting_down = !knob<bool>("ignore_shutdown", false);
    } else {
      reply = {404, "{}"};
    }
  } else if (method == "POST" &&
             (path == "/v1/native/inspect" || path == "/v1/native/inspect-file" || path == "/v1/native/outcome")) {
    policy_request = true;
    reply = policy_reply(method + " " + path, request.body());
  } else {
    reply = {404, "{}"};
  }
  http::response<http::string_body> response(static_cast<http::status>(reply.status), 11);
  response.set(http::field::content_type, "application/json");
  response.set(http::field::connection, "close");
  response.body() = reply.body;
  response.prepare_payload();
  http::write(socket, response, ec);
  const std::int64_t replied_at = steady_nanos();
  socket.shutdown(tcp::socket::shutdown_both, ec);
  if (policy_request && knob<bool>("record_timings", false)) {
    std::lock_guard lock(record_mutex);
    std::ofstream(record_dir / ("launch-" + std::to_string(launch) + ".timings"), std::ios::app | std::ios::binary)
        << path << ' ' << head_at << ' ' << body_at << ' ' << replied_at << '\n';
  }
  // Only once the reply is out: a crash that beats it would look like a failed start.
  if (crash_after_reply) exit_soon(knob<int>("crash_code", 3), knob<std::int64_t>("crash_after_ready_ms", 0));
  if (shutting_down) exit_soon(0, 50);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    write_stderr("fake sidecar: no scenario\n");
    return 2;
  }
  scenario_path = from_utf8(argv[argc - 1]);
  std::ifstream scenario_file(scenario_path, std::ios::binary);
  json scenario = json::parse(scenario_file, nullptr, false);
  if (scenario.is_discarded()) {
    write_stderr("fake sidecar: unreadable scenario\n");
    return 2;
  }
  record_dir = scenario.contains("record_dir") ? from_utf8(scenario["record_dir"].get<std::string>())
                                               : scenario_path.parent_path();
  version = scenario.value("version", "1.0.0");
  {
    // Launches are counted so that each one takes its own knobs and record files.
    const auto counter = record_dir / "launch-count";
    std::ifstream in(counter);
    in >> launch;
    std::ofstream(counter, std::ios::trunc) << launch + 1;
  }
  reload_knobs();
  std::ofstream(record_dir / ("launch-" + std::to_string(launch) + ".pid")) << FAKE_GETPID();
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
  std::ofstream(record_dir / ("launch-" + std::to_string(launch) + ".args"), std::ios::binary) << args;

  const std::string input = read_all_stdin();
  std::ofstream(record_dir / ("launch-" + std::to_string(launch) + ".bootstrap"), std::ios::binary) << input;
  bootstrap = json::parse(input, nullptr, false);
  if (!bootstrap.is_object()) {
    write_stderr("fake sidecar: unreadable bootstrap\n");
    return 2;
  }
  state_dir = from_utf8(bootstrap.value("stateDir", ""));

  if (auto flood = knob<std::size_t>("stderr_flood_bytes", 0); flood > 0) {
    const std::string chunk(4096, 'x');
    for (std::size_t sent = 0; sent < flood; sent += chunk.size()) write_stderr(chunk);
  }
  if (json exit = knob_value("exit_before_ready"); exit.is_object()) {
    sleep_ms(exit.value("after_ms", std::int64_t{0}));
    write_stderr(exit.value("stderr", ""));
    return exit.value("code", 1);
  }
  write_key_file();

  asio::io_context io;
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), bootstrap.value("port", 0));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    write_stderr("fake sidecar: cannot listen: " + ec.message() + "\n");
    return 4;
  }
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread(serve, std::move(socket)).detach();
  }
}
