/*
 * Runs the scriptable server on its own thread. A State shared with that thread owns an
 * io_context, the acceptor and the script. accept_loop spawns one session coroutine per
 * connection: a session may first complete a TLS handshake, then serve() reads requests one after
 * another, answer() records each one and picks its reply (a queued reply first, then the first
 * matching route, then the default), and respond() writes that reply in its Mode. Test-thread
 * methods change the script under the mutex, while work on the acceptor and sockets is posted to
 * the server thread through on_io. UnresponsiveListener is a separate listener whose accept queue
 * is filled and never drained.
 */
#include "testing/fake_control_plane/fake_control_plane.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#if TESSARYN_FAKE_TLS
#include <boost/asio/ssl.hpp>
#endif

#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "testing/support/test_support.hpp"

namespace tessaryn::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
// Makes co_await hand back the error code in a tuple instead of throwing, so a dropped connection
// ends a coroutine quietly.
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

// 64 << 20 is 67,108,864 bytes, so with 16,384-byte chunks the endless body sends at most 4,096
// chunks.
constexpr std::size_t endless_body_bound = 64u << 20;

// Folds case for ASCII A-Z only; other bytes compare as they are, and strings of different lengths
// never match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Uses Beast's table of standard phrases; a code the table lacks, such as 299, gets "Unknown".
std::string reason_of(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return reason == "<unknown-status>" ? std::string("Unknown") : std::string(reason);
}

bool has_header(const FakeReply& reply, std::string_view name) {
  for (const auto& [n, v] : reply.headers) {
    if (iequals(n, name)) return true;
  }
  return false;
}

// Scripted headers go first, exactly as given, and a framing header is added only if the script
// has none. Example: status 200, body "hi", keep-alive and no headers give "HTTP/1.1 200 OK",
// "Content-Length: 2" and the blank line; with announced_length 10 the header says 10 while only 2
// bytes follow.
std::string head_of(const FakeReply& reply, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     (reply.reason.empty() ? reason_of(reply.status) : reply.reason) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  const bool endless = reply.mode == FakeReply::Mode::endless_body;
  if (reply.chunked || endless) {
    if (!has_header(reply, "transfer-encoding")) head += "Transfer-Encoding: chunked\r\n";
  } else if (!has_header(reply, "content-length")) {
    head += "Content-Length: " + std::to_string(reply.announced_length.value_or(reply.body.size())) + "\r\n";
  }
  // A scripted Connection header wins even when the server is going to close.
  if (!keep_alive && !has_header(reply, "connection")) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// One chunk is the size in lowercase hex, CRLF, the data, CRLF; 16,384 bytes give the size line
// "4000". Empty data would produce the terminating chunk, which is why respond() never passes an
// empty body here.
std::string chunk_of(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string chunk = size;
  chunk += data;
  chunk += "\r\n";
  return chunk;
}

}  // namespace

// Returns only the first match; header_count() lets tests see whether a name was sent more than
// once.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& [n, v] : headers) count += iequals(n, name) ? 1 : 0;
  return count;
}

FakeReply FakeReply::json(int status, std::string body) {
  FakeReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.body = std::move(body);
  return reply;
}

FakeReply FakeReply::text(int status, std::string body) {
  FakeReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  reply.body = std::move(body);
  return reply;
}

// No body, so head_of announces Content-Length: 0.
FakeReply FakeReply::redirect(int status, std::string location) {
  FakeReply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

FakeReply FakeReply::of_size(int status, std::size_t bytes) {
  FakeReply reply;
  reply.status = status;
  reply.body.assign(bytes, 'x');
  return reply;
}

// The status stays 200 and the body stays empty; only the mode differs from a normal reply.
FakeReply FakeReply::fault(Mode mode) {
  FakeReply reply;
  reply.mode = mode;
  return reply;
}

// Members are destroyed in reverse order, so io goes before open_sockets and tls. Sessions torn
// down along with the I/O context can therefore still unregister their sockets and rely on the TLS
// context.
struct FakeControlPlane::State {
#if TESSARYN_FAKE_TLS
  std::unique_ptr<asio::ssl::context> tls;  // outlives every session
#endif
  // Sessions' sockets, touched on the server's thread only; outlives the sessions, which end
  // with the I/O context.
  std::set<tcp::socket*> open_sockets;
  asio::io_context io;
  // Keeps the server's thread alive while nothing listens.
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  Options options;
  std::thread thread;

  // Guards the members below, which both the test thread and the server thread touch.
  mutable std::mutex mutex;
  std::deque<FakeReply> queued;
  std::vector<std::pair<FakeMatcher, FakeHandler>> routes;
  FakeReply default_reply = FakeReply::text(404, "");
  std::vector<RecordedRequest> recorded;
  // Counts accepted TCP connections, so tests can tell reuse of a kept-alive connection from a new
  // one.
  std::size_t connections = 0;

  // Registers a session's socket so that stop_listening() can end its connection too.
  struct Registration {
    State* state;
    tcp::socket* socket;
    // Insertion and removal both happen on the server thread, so open_sockets needs no lock.
    Registration(State* s, tcp::socket* sock) : state(s), socket(sock) { state->open_sockets.insert(socket); }
    ~Registration() { state->open_sockets.erase(socket); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
  };

  // Port 0 lets the system choose, and the chosen port is kept so resume_listening() can bind the
  // same one. reuse_address lets that rebind succeed while earlier connections on the port are
  // still winding down. Each call starts a fresh accept loop; the previous loop ended when its
  // acceptor closed.
  void listen(std::uint16_t on_port) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), on_port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  // Runs a function on the server's thread and waits for it.
  void on_io(std::function<void()> fn) {
    std::promise<void> done;
    // Capturing by reference holds because the caller blocks until fn has run. This is how only
    // the server thread comes to touch the acceptor and the sockets.
    asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(no_throw);
      // async_accept fails once stop_listening() closes the acceptor or the context stops, and
      // that ends this loop.
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  awaitable<void> session(tcp::socket socket) {
#if TESSARYN_FAKE_TLS
    if (options.tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      // The TCP socket inside the TLS stream is the one registered, so stop_listening() closes the
      // connection beneath the TLS layer.
      Registration registration(this, &stream.next_layer());
      // A failed handshake, such as a client rejecting the foreign certificate, ends the session
      // before any request is read or recorded.
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, no_throw);
      if (ec) co_return;
      co_await serve(stream);
      co_return;
    }
#endif
    Registration registration(this, &socket);
    co_await serve(socket);
  }

  // Records the request before choosing a reply, so it is counted even when the reply is a fault.
  // Handlers run with the mutex held, so a handler must not call back into this object's locking
  // methods, since std::mutex is not recursive. Routes are tried in registration order, and the
  // first match answers.
  FakeReply answer(RecordedRequest request) {
    std::lock_guard lock(mutex);
    recorded.push_back(request);
    if (!queued.empty()) {
      FakeReply reply = std::move(queued.front());
      queued.pop_front();
      return reply;
    }
    for (auto& [matcher, handler] : routes) {
      if (matcher(request)) return handler(request);
    }
    return default_reply;
  }

  template <class Stream>
  awaitable<void> serve(Stream& stream) {
    // One buffer serves the whole connection, since it may already hold the start of the next
    // request; the parser is single-use, so a new one is made for each request.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // A body over 16 MiB makes the read fail, and the connection then ends with no reply and no
      // record.
      parser.body_limit(16u << 20);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, no_throw);
      if (ec) co_return;
      const auto& req = parser.get();
      RecordedRequest record;
      record.method = std::string(req.method_string());
      record.target = std::string(req.target());
      // Without a query, find returns npos and substr keeps the whole target: "/a?b=1" gives "/a",
      // and "/a" stays "/a".
      record.path = record.target.substr(0, record.target.find('?'));
      for (const auto& field : req) record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      record.body = req.body();
      const bool client_keeps = req.keep_alive();
      FakeReply reply = answer(std::move(record));
      if (!co_await respond(stream, reply, client_keeps)) co_return;
    }
  }

  // Without a duration the timer never fires, so the coroutine waits until the I/O context stops
  // in the destructor.
  awaitable<void> pause(std::optional<std::chrono::milliseconds> duration) {
    asio::steady_timer timer(io);
    if (duration) {
      timer.expires_after(*duration);
    } else {
      timer.expires_at(asio::steady_timer::time_point::max());
    }
    co_await timer.async_wait(no_throw);
  }

  template <class Stream>
  static awaitable<bool> write(Stream& stream, std::string_view data) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data.data(), data.size()), no_throw);
    co_return !ec;
  }

  // Returns whether the connection stays open for another request.
  template <class Stream>
  awaitable<bool> respond(Stream& stream, const FakeReply& reply, bool client_keeps) {
    using Mode = FakeReply::Mode;
    if (reply.mode == Mode::close_without_reply) {
      close(stream);
      co_return false;
    }
    // Any fault mode, or an announced length, forces a close afterwards whatever the client asked
    // for; head_of then adds Connection: close.
    const bool faulty = reply.mode != Mode::normal || reply.announced_length.has_value();
    const bool keep = client_keeps && !faulty;
    if (reply.mode == Mode::stall_before_headers) co_await pause(reply.stall);

    const std::string head = head_of(reply, keep);
    if (!co_await write(stream, head)) co_return false;
    if (reply.mode == Mode::stall_after_headers) co_await pause(reply.stall);

    // Writes up to 4,096 chunks of 16,384 filler bytes and no terminating chunk. It stops early
    // when a write fails because the client left, and the close then cuts the body off.
    if (reply.mode == Mode::endless_body) {
      const std::string chunk = chunk_of(std::string(16384, 'x'));
      for (std::size_t sent = 0; sent < endless_body_bound; sent += 16384) {
        if (!co_await write(stream, chunk)) break;
      }
      close(stream);
      co_return false;
    }
    // A chunked body goes out as a single chunk followed by the zero-size terminator; an empty
    // body sends only the terminator.
    if (reply.chunked) {
      std::string body = reply.body.empty() ? std::string() : chunk_of(reply.body);
      body += "0\r\n\r\n";
      if (!co_await write(stream, body)) co_return false;
    } else if (!reply.body.empty()) {
      if (!co_await write(stream, reply.body)) co_return false;
    }
    if (!keep) {
      close(stream);
      co_return false;
    }
    co_return true;
  }

  // Errors are ignored because the peer may already have closed the socket. With TLS only the TCP
  // layer is closed, with no TLS shutdown.
  static void close(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
#if TESSARYN_FAKE_TLS
  static void close(asio::ssl::stream<tcp::socket>& stream) { close(stream.next_layer()); }
#endif
};

FakeControlPlane::FakeControlPlane() : FakeControlPlane(Options{}) {}

// In a build without TLS, options.tls throws at construction. listen(0) runs before the thread
// starts, so port() is valid as soon as the constructor returns.
FakeControlPlane::FakeControlPlane(Options options) : state_(std::make_shared<State>()) {
  state_->options = options;
  if (options.tls) {
#if TESSARYN_FAKE_TLS
    const auto certs = test_certificates();
    state_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(
        (options.foreign_certificate ? certs.foreign_certificate : certs.server_certificate).string());
    state_->tls->use_private_key_file((options.foreign_certificate ? certs.foreign_key : certs.server_key).string(),
                                      asio::ssl::context::pem);
#else
    throw std::logic_error("the fake control plane serves TLS on Linux only");
#endif
  }
  state_->listen(0);
  // The thread holds a raw State pointer; this works because the destructor joins the thread
  // before state_ is released.
  state_->thread = std::thread([state = state_.get()] {
    // What the fake keeps of a request is its own business, not the client's under test.
    mark_peer_thread();
    state->io.run();
  });
}

FakeControlPlane::~FakeControlPlane() {
  // Stopping the loop and then destroying the context ends every open session and stall.
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t FakeControlPlane::port() const { return state_->port; }

std::string FakeControlPlane::base_url() const {
  return std::string(state_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string FakeControlPlane::address() const { return "127.0.0.1:" + std::to_string(port()); }

// Each queued reply answers exactly one request, first in first out, ahead of every route.
void FakeControlPlane::reply_next(FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queued.push_back(std::move(reply));
}

// Matches method and path exactly; the query string plays no part because path omits it.
void FakeControlPlane::route(std::string method, std::string path, FakeHandler handler) {
  route([method = std::move(method), path = std::move(path)](
            const RecordedRequest& r) { return r.method == method && r.path == path; },
        std::move(handler));
}

void FakeControlPlane::route(FakeMatcher matcher, FakeHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->routes.emplace_back(std::move(matcher), std::move(handler));
}

void FakeControlPlane::set_default_reply(FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->default_reply = std::move(reply);
}

// Returns a copy taken under the lock, so tests can read it while requests are still arriving.
std::vector<RecordedRequest> FakeControlPlane::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

std::size_t FakeControlPlane::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded.size();
}

std::size_t FakeControlPlane::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

// Runs on the server thread and waits for it. The accept loop ends on its closed acceptor, and
// each closed socket fails its session's pending read or write.
void FakeControlPlane::stop_listening() {
  state_->on_io([state = state_.get()] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    // A client must not get through on a connection it kept alive either.
    for (tcp::socket* socket : state->open_sockets) State::close(*socket);
  });
}

// Binds the same port as before, and does nothing if the acceptor is still open.
void FakeControlPlane::resume_listening() {
  state_->on_io([state = state_.get()] {
    if (!state->acceptor.is_open()) state->listen(state->port);
  });
}

struct UnresponsiveListener::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<tcp::socket> fillers;
};

UnresponsiveListener::UnresponsiveListener() : state_(std::make_unique<State>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  // Backlog 0 asks for the shortest queue. Since nothing ever accepts, each completed connection
  // keeps its slot.
  state_->acceptor.listen(0);
  const tcp::endpoint target = state_->acceptor.local_endpoint();
  // Fill the accept queue until a connection attempt no longer completes at once.
  for (int i = 0; i < 16; ++i) {
    tcp::socket socket(state_->io);
    bool connected = false;
    // The handler writes a local by reference, so it must run before this iteration ends; run_for
    // gives each connection attempt 200 ms to complete.
    socket.async_connect(target, [&](const boost::system::error_code& ec) { connected = !ec; });
    // restart() clears the stopped state left by the previous run_for or poll; without it, run_for
    // would return at once.
    state_->io.restart();
    state_->io.run_for(std::chrono::milliseconds(200));
    // An attempt that does not complete in time means the queue is full. That socket is closed,
    // and poll() delivers its aborted handler while connected is still alive.
    if (!connected) {
      boost::system::error_code ignored;
      socket.close(ignored);
      state_->io.restart();
      state_->io.poll();
      return;
    }
    // Completed connections stay open, each holding a queue slot, and they live as long as the
    // listener does.
    state_->fillers.push_back(std::move(socket));
  }
  // Reached after sixteen completed connections without the queue filling, meaning the listener
  // could not be made unresponsive.
  throw std::runtime_error("could not fill the listener's queue");
}

UnresponsiveListener::~UnresponsiveListener() = default;

std::uint16_t UnresponsiveListener::port() const { return state_->acceptor.local_endpoint().port(); }

}  // namespace tessaryn::testing
