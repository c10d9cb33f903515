#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 for tests of the control-plane client and of the
// operations built on it. One instance per test: it listens on a port of the system's choosing,
// records every request (method, target, headers in order, raw body) and answers what the test
// scripted, faults included: a lying Content-Length, endless or exact-size bodies, stalls
// before and after the headers, a close without reply, a closed port. Plain http everywhere;
// TLS with a throw-away test CA on Linux.
//
// Endpoints of later features plug in as routes: a handler per method and path (or matcher),
// which may keep whatever state it likes; queued one-off replies take precedence.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaryn::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;                                          // raw bytes

  // First header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct FakeReply {
  enum class Mode {
    normal,
    close_without_reply,   // read the request, then close the connection
    stall_before_headers,  // wait `stall`, then answer normally
    stall_after_headers,   // send the status line and headers, wait `stall`, then the body
    endless_body,          // chunked filler until the client leaves (bounded by 64 MiB)
  };

  int status = 200;
  std::string reason;  // empty: the standard phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Mode mode = Mode::normal;
  // Content-Length to announce instead of the body's true size; the connection closes after.
  std::optional<std::uint64_t> announced_length;
  bool chunked = false;  // Transfer-Encoding: chunked instead of a Content-Length
  // How long a stall lasts; none: until the fake is destroyed.
  std::optional<std::chrono::milliseconds> stall;

  static FakeReply json(int status, std::string body);
  static FakeReply text(int status, std::string body);
  static FakeReply redirect(int status, std::string location);
  static FakeReply of_size(int status, std::size_t bytes);  // body of `bytes` filler bytes
  static FakeReply fault(Mode mode);
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;
using FakeMatcher = std::function<bool(const RecordedRequest&)>;

// PEM files made at build time: a test CA, a server certificate it signed for the production
// host names, localhost and 127.0.0.1, and a self-signed certificate for the same names that no
// test trusts.
struct TestCertificates {
  std::filesystem::path ca_file;
  std::filesystem::path server_certificate;
  std::filesystem::path server_key;
  std::filesystem::path foreign_certificate;
  std::filesystem::path foreign_key;
};
TestCertificates test_certificates();

class FakeControlPlane {
 public:
  struct Options {
    bool tls = false;               // Linux only
    bool foreign_certificate = false;  // serve the certificate no test CA signed
  };

  FakeControlPlane();
  explicit FakeControlPlane(Options options);
  ~FakeControlPlane();
  FakeControlPlane(const FakeControlPlane&) = delete;
  FakeControlPlane& operator=(const FakeControlPlane&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const;
  // "127.0.0.1:<port>", for connection overrides.
  std::string address() const;

  // Answers the next requests, one reply each, in order, before any route.
  void reply_next(FakeReply reply);
  void route(std::string method, std::string path, FakeHandler handler);
  void route(FakeMatcher matcher, FakeHandler handler);
  // What unmatched requests get; a 404 with an empty body unless set.
  void set_default_reply(FakeReply reply);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connection_count() const;

  // Closes the listener and every open connection: connections to the port are refused until
  // resume_listening(), which listens on the same port again.
  void stop_listening();
  void resume_listening();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A listener whose queue is full and that never accepts: connecting to it hangs until the
// client's connect time-out.
class UnresponsiveListener {
 public:
  UnresponsiveListener();
  ~UnresponsiveListener();
  UnresponsiveListener(const UnresponsiveListener&) = delete;
  UnresponsiveListener& operator=(const UnresponsiveListener&) = delete;
  std::uint16_t port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessaryn::testing
