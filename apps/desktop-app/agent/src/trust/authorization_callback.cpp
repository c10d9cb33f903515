/*
 * Runs the short-lived loopback HTTP server that receives the browser's authorization redirect
 * during device enrolment. run_authorization_callback_server accepts connections in rounds, each
 * racing an accept against the deadline, a completion notifier and an "ended" notifier. Each
 * accepted loopback connection takes a slot permit and gets a detached handler. The handler reads
 * the request head under a time bound, checks it against the stored pending authorization,
 * completes enrolment and writes a small localized HTML page. A process-wide registry keyed by the
 * application state's authorization cell lets end_authorization_callback_servers end servers when
 * enrolment finishes another way, and buffers holding the authorization code are wiped on every
 * exit path.
 */
#include "trust/authorization_callback.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/connection_slots.hpp"
#include "base/logging.hpp"
#include "base/notifier.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace tessaryn {

namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Inlined into every page; the Content-Security-Policy header in callback_response allows inline
// styles and nothing else.
constexpr std::string_view style_sheet =
    "body{margin:0;background:#0b0b0d;color:#f5f5f5;font:16px system-ui;display:grid;min-height:100vh;place-items:"
    "center}main{max-width:32rem;padding:2rem;text-align:center}h1{font-size:1.5rem}p{color:#b7b7c2;line-height:1."
    "6}";

// Fixed English line for the 409 and 400 rejections; unlike the success and failure pages, it is
// not chosen by locale.
constexpr std::string_view again_line = "Return to Tessaryn and start the connection again.";
// Title of the error pages written before or without a valid pending record, so no locale is known
// for them.
constexpr std::string_view not_completed = "Connection not completed";

struct LocalePages {
  std::string_view locale;
  CallbackPageText text;
};
// Locales are matched by exact string in callback_page_text, and the first entry is the fallback
// for any locale not listed, so it must stay first.
constexpr std::array<LocalePages, 6> locale_pages{{
    {"en", {"Device connected", "You can return to Tessaryn.", "Connection not completed", "Return to Tessaryn and try again."}},
    {"de",
     {"Gerät verbunden", "Sie können zu Tessaryn zurückkehren.", "Verbindung nicht abgeschlossen",
      "Kehren Sie zu Tessaryn zurück und versuchen Sie es erneut."}},
    {"es",
     {"Dispositivo conectado", "Ya puede volver a Tessaryn.", "No se completó la conexión",
      "Vuelva a Tessaryn e inténtelo de nuevo."}},
    {"fr",
     {"Appareil connecté", "Vous pouvez retourner dans Tessaryn.", "Connexion non terminée",
      "Retournez dans Tessaryn et réessayez."}},
    {"it",
     {"Dispositivo connesso", "Ora puoi tornare a Tessaryn.", "Connessione non completata",
      "Torna a Tessaryn e riprova."}},
    {"pl",
     {"Urządzenie połączone", "Możesz wrócić do Tessaryn.", "Nie ukończono łączenia",
      "Wróć do Tessaryn i spróbuj ponownie."}},
}};

// The separators for splitting the request line; a vertical tab is not among them, so it stays
// inside a token.
bool is_request_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_loopback_peer(const tcp::endpoint& peer) {
  const auto address = peer.address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

// The servers running, by the application state's authorization cell, so that an enrolment
// made another way can end them.
struct RunningServer {
  // Used only as an identity to compare against a state's authorization cell; it is never
  // dereferenced.
  const void* application;
  // Weak, so the registry never keeps a server's notifier alive;
  // end_authorization_callback_servers skips entries whose notifier is gone.
  std::weak_ptr<Notifier> ended;
};
struct RunningServers {
  std::mutex mutex;
  std::vector<RunningServer> servers;
};
// A function-local static: built on first use, with its initialisation serialised by the language,
// and shared by every server in the process.
RunningServers& running_servers() {
  static RunningServers running;
  return running;
}

// Registers a server for its lifetime. The destructor finds the entry by locking the weak pointer,
// so the notifier must still be alive then; the server declares `ended` before the registration
// for this reason.
struct ServerRegistration {
  const Notifier* ended;
  ServerRegistration(const AppState& state, const std::shared_ptr<Notifier>& signal) : ended(signal.get()) {
    RunningServers& running = running_servers();
    std::lock_guard lock(running.mutex);
    running.servers.push_back({state.active_authorization.get(), signal});
  }
  ~ServerRegistration() {
    RunningServers& running = running_servers();
    std::lock_guard lock(running.mutex);
    std::erase_if(running.servers, [&](const RunningServer& server) { return server.ended.lock().get() == ended; });
  }
  // Not copyable, so each registration is removed exactly once.
  ServerRegistration(const ServerRegistration&) = delete;
  ServerRegistration& operator=(const ServerRegistration&) = delete;
};

// incomplete means the peer closed before the blank line; unreadable means any other socket error;
// too_large means the limit was reached with no blank line.
enum class HeadOutcome { complete, incomplete, unreadable, too_large };

struct HeadRead {
  HeadOutcome outcome = HeadOutcome::incomplete;
  std::string head;
};

// Reads until the first blank line or until callback_head_limit bytes. Bytes after the blank line
// may arrive in the same read, and check_callback_request trims them.
Task<HeadRead> read_request_head(std::shared_ptr<tcp::socket> socket) {
  HeadRead read;
  // The head carries the authorization code: reserved whole, so that it never grows and frees
  // a copy of itself.
  read.head.reserve(callback_head_limit);
  std::array<char, callback_read_step> chunk{};
  for (;;) {
    // Checked before each read rather than after, so a read that reaches the limit exactly and
    // contains the terminator is still reported as complete.
    if (read.head.size() >= callback_head_limit) {
      read.outcome = HeadOutcome::too_large;
      co_return read;
    }
    // Clamps every read so the head never exceeds the reserved capacity. With a limit of 8192 and
    // 8000 bytes held, at most 192 more are read.
    const std::size_t want = std::min(callback_read_step, callback_head_limit - read.head.size());
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk.data(), want), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // End of stream before the blank line is a short request; every other error code counts as
      // an unreadable one.
      read.outcome = ec == asio::error::eof ? HeadOutcome::incomplete : HeadOutcome::unreadable;
      co_return read;
    }
    // Starting the search three bytes back finds a terminator split across reads. If the head ends
    // with "\r\n\r" and the chunk starts with "\n", a 100-byte head is searched from index 97.
    const std::size_t searched_from = read.head.size() >= 3 ? read.head.size() - 3 : 0;
    read.head.append(chunk.data(), n);
    if (read.head.find("\r\n\r\n", searched_from) != std::string::npos) {
      read.outcome = HeadOutcome::complete;
      co_return read;
    }
  }
}

// A write error is ignored. After a full write, only the send side is shut down, so the browser
// sees the end of the reply; the socket closes when its last shared pointer is released.
Task<void> write_callback_response(std::shared_ptr<tcp::socket> socket, std::string_view status, std::string_view title,
                                   std::string_view line) {
  const std::string reply = callback_response(status, title, line);
  auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (!ec) {
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
  }
}

// Handles one accepted connection. Only a completed enrolment, or a callback for a request that is
// over, notifies `completion` and so ends the server; other outcomes leave it listening until its
// deadline.
Task<void> handle_authorization_callback_connection(EnrollmentServicesPtr services, AppHandle app,
                                                    std::string request_id, std::shared_ptr<Notifier> completion,
                                                    std::shared_ptr<tcp::socket> socket,
                                                    std::shared_ptr<ConnectionSlot> permit) {
  AsyncClock& clock = *services->clock;
  // Two layers of optional: the outer one is empty on timeout, and the inner one is empty when the
  // permit was taken back for a newer connection.
  Task<std::optional<std::optional<HeadRead>>> timed =
      with_timeout(clock, callback_head_timeout, unless_given_way(permit, read_request_head(socket)));
  std::optional<std::optional<HeadRead>> head = co_await std::move(timed);
  std::optional<HeadRead> read = head ? std::move(*head) : std::nullopt;
  std::string_view reason;
  if (!head) {
    reason = "The local authorization request timed out.";
  } else if (!read) {
    reason = "The local authorization request gave way to a newer connection.";
  } else if (read->outcome == HeadOutcome::unreadable) {
    reason = "The local authorization request could not be read.";
  } else if (read->outcome == HeadOutcome::incomplete) {
    reason = "The local authorization request is incomplete.";
  } else if (read->outcome == HeadOutcome::too_large) {
    reason = "The local authorization request is too large.";
  }
  // Any failed read closes the socket with no HTTP reply, after wiping whatever partial head was
  // read.
  if (!reason.empty()) {
    if (read) wipe(read->head);
    log_debug(browser_enrollment_log_target, "A local authorization connection carried no request: " + std::string(reason));
    boost::system::error_code ignored;
    socket->close(ignored);
    co_return;
  }
  permit->request_received();
  // From here on, every return wipes the head, which holds the authorization code.
  struct WipeHead {
    std::string& head;
    ~WipeHead() { wipe(head); }
  } wipe_head{read->head};

  CredentialVault& vault = services->the_vault();
  auto stored = vault.read(VaultEntry::enrollment_browser_pending);
  // A missing entry is not an error: it falls through as "no record" and gets the 409 reply below.
  if (!stored && !stored.error().is_missing()) {
    log_warn(browser_enrollment_log_target,
             "The pending device authorization could not be read: " + fmt_credential_store_error(stored.error()));
    // The vault could not be read: reply 503 without notifying completion, so a later attempt can
    // still reach this server.
    Task<void> write = write_callback_response(socket, "503 Service Unavailable", not_completed,
                                               "Return to Tessaryn and try again.");
    co_await std::move(write);
    co_return;
  }
  std::optional<PendingAuthorization> record;
  if (stored) {
    if (auto parsed = deserialize_pending_authorization(stored->expose())) record = std::move(*parsed);
  }
  // No parsable record, or one for a different request: reply 409 and notify completion, which
  // ends this server.
  if (!record || record->request_id != request_id) {
    log_info(browser_enrollment_log_target, "A device-authorization callback arrived for a request that is over.");
    Task<void> write = write_callback_response(socket, "409 Conflict", not_completed, again_line);
    co_await std::move(write);
    completion->notify_one();
    co_return;
  }

  // Checks the head against the record with the clock's wall-clock time.
  auto callback_url = check_callback_request(read->head, *record, clock.now());
  // A rejected callback gets a 400 reply, and the server keeps listening.
  if (!callback_url) {
    log_warn(browser_enrollment_log_target, "A local device-authorization callback was rejected: " + callback_url.error());
    Task<void> write = write_callback_response(socket, "400 Bad Request", "Invalid request", again_line);
    co_await std::move(write);
    co_return;
  }

  Task<Status> complete = complete_browser_enrollment(services, app, std::move(*callback_url));
  Status completed = co_await std::move(complete);
  // The URL carries the code and state, so it is wiped as soon as enrolment has used it.
  wipe(*callback_url);
  // The page language comes from the locale stored with the pending record, not from the request.
  const CallbackPageText& text = callback_page_text(pick_callback_locale(record->locale));
  Task<void> write = completed ? write_callback_response(socket, "200 OK", text.success_title, text.success_line)
                               : write_callback_response(socket, "400 Bad Request", text.failure_title, text.failure_line);
  co_await std::move(write);
  if (completed) {
    completion->notify_one();
  } else {
    log_warn(browser_enrollment_log_target, "Device authorization did not complete: " + completed.error());
  }
}

}  // namespace

Result<LoopbackListener> bind_loopback_listener(const Executor& executor,
                                                const std::function<bool(std::string_view)>& refuse) {
  struct Candidate {
    std::string_view address;
    asio::ip::address ip;
  };
  const std::array<Candidate, 2> candidates{{{"127.0.0.1:0", asio::ip::make_address_v4("127.0.0.1")},
                                             {"[::1]:0", asio::ip::address_v6::loopback()}}};
  std::string last_error;
  for (const Candidate& candidate : candidates) {
    auto listener = std::make_shared<tcp::acceptor>(executor);
    boost::system::error_code ec;
    if (refuse && refuse(candidate.address)) {
      ec = asio::error::address_in_use;
    } else {
      const tcp::endpoint endpoint(candidate.ip, 0);
      listener->open(endpoint.protocol(), ec);
      if (!ec) listener->bind(endpoint, ec);
      if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) listener->non_blocking(true, ec);
    }
    if (!ec) return listener;
    last_error = ec.message();
    log_warn(browser_enrollment_log_target, "The local authorization callback could not bind " +
                                                std::string(candidate.address) + ": " + last_error);
  }
  return fail(std::move(last_error));
}

Result<std::string> loopback_redirect_uri(const tcp::acceptor& listener) {
  boost::system::error_code ec;
  const tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) return fail("Tessaryn could not read its local authorization callback.");
  const std::string host = local.address().is_v6() ? "[::1]" : "127.0.0.1";
  return "http://" + host + ":" + std::to_string(local.port()) + std::string(callback_path);
}

// Skips leading separators, returns the next token and advances `rest` past it. From "GET /cb?x
// HTTP/1.1" it returns "GET" and leaves " /cb?x HTTP/1.1"; when only separators remain, it empties
// `rest` and returns none.
std::optional<std::string_view> next_request_token(std::string_view& rest) {
  std::size_t start = 0;
  while (start < rest.size() && is_request_space(rest[start])) ++start;
  if (start == rest.size()) {
    rest = {};
    return std::nullopt;
  }
  std::size_t end = start;
  while (end < rest.size() && !is_request_space(rest[end])) ++end;
  const std::string_view token = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return token;
}

// Accepts only "GET <callback_path>?<query> HTTP/1.x" with exactly three tokens, resolves the
// target against the stored redirect URI and returns the full callback URL. The caller must wipe
// it.
Result<std::string> check_callback_request(std::string_view head, const PendingAuthorization& record, SystemTime now) {
  constexpr std::string_view invalid = "The local authorization request is invalid.";
  // A read may carry bytes past the blank line that ends the head; they are not looked at.
  if (const auto end = head.find("\r\n\r\n"); end != std::string_view::npos) head = head.substr(0, end + 4);
  if (!is_valid_utf8(head)) return fail(std::string(invalid));
  // The request line runs up to the first CRLF; a head with no CRLF is taken whole.
  std::string_view line = head.substr(0, head.find("\r\n"));
  const auto method = next_request_token(line);
  const auto target = next_request_token(line);
  const auto version = next_request_token(line);
  const auto extra = next_request_token(line);
  if (!method || *method != "GET" || !version || (*version != "HTTP/1.1" && *version != "HTTP/1.0") || extra) {
    return fail(std::string(invalid));
  }
  // The "?" after the path means a query is required; a target longer than callback_target_limit
  // is refused.
  if (!target || !target->starts_with(std::string(callback_path) + "?") || target->size() > callback_target_limit) {
    return fail("The local authorization path is invalid.");
  }
  constexpr std::string_view callback_invalid = "The local authorization callback is invalid.";
  auto redirect = Url::parse(record.redirect_uri);
  if (!redirect) return fail(std::string(callback_invalid));
  auto url = redirect->resolve(*target);
  // The URL carries the authorization code and the state.
  WipeUrlOnExit wipe_url{url};
  // The resolved URL must keep the redirect URI's origin and exact path.
  if (!url || !same_origin(*url, *redirect) || url->path() != callback_path) return fail(std::string(callback_invalid));
  std::string callback_url = url->href();
  // Validates the query against the record, such as its state and expiry, at `now`; on failure the
  // URL copy is wiped before returning.
  if (auto checked = parse_authorization_callback(callback_url, record, now); !checked) {
    wipe(callback_url);
    return fail(std::move(checked.error()));
  }
  return callback_url;
}

// Builds a complete HTTP/1.1 reply. The title appears in both <title> and <h1>, Content-Length
// counts the page's bytes, and "Connection: close" matches the half-close in
// write_callback_response.
std::string callback_response(std::string_view status, std::string_view title, std::string_view line) {
  std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                     "content=\"width=device-width\"><title>";
  page += title;
  page += "</title><style>";
  page += style_sheet;
  page += "</style></head><body><main><h1>";
  page += title;
  page += "</h1><p>";
  page += line;
  page += "</p></main></body></html>";
  std::string reply = "HTTP/1.1 " + std::string(status) + "\r\n";
  reply += "Content-Type: text/html; charset=utf-8\r\n";
  reply += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n";
  reply += "Cache-Control: no-store\r\n";
  reply += "X-Content-Type-Options: nosniff\r\n";
  reply += "Connection: close\r\n";
  reply += "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n";
  reply += page;
  return reply;
}

// Returns a reference into the static table, so it stays valid for the whole program.
const CallbackPageText& callback_page_text(std::string_view locale) {
  for (const LocalePages& pages : locale_pages) {
    if (pages.locale == locale) return pages.text;
  }
  return locale_pages[0].text;
}

// Serves callbacks until completion, enrolment elsewhere or the deadline. It then clears its
// request from the active authorization and closes the listener; detached handlers may still be
// running after that.
Task<void> run_authorization_callback_server(EnrollmentServicesPtr services, AppHandle app, LoopbackListener listener,
                                             std::string request_id, SteadyTime deadline) {
  auto permits = ConnectionSlots::create(callback_connection_permits);
  auto completion = std::make_shared<Notifier>();
  auto ended = std::make_shared<Notifier>();
  // Registered for the whole run, and declared after `ended` so the notifier outlives the
  // registration.
  const ServerRegistration registration(get_app_state(app), ended);
  AsyncClock& clock = *services->clock;
  const Executor executor = co_await asio::this_coro::executor;
  // One round: the first of a connection, the deadline, the completion and the device's
  // enrolment, with what each branch did.
  struct Round {
    // Defaults to an aborted accept, so a round the accept did not win, or one where the accept
    // threw, looks like a failed accept.
    boost::system::error_code accept_error = asio::error::operation_aborted;
    std::optional<tcp::socket> socket;
    bool expired = false;
    bool completed = false;
    bool enrolled = false;
  };
  auto round = [](LoopbackListener listener, AsyncClock& clock, SteadyTime deadline, std::shared_ptr<Notifier> completion,
                  std::shared_ptr<Notifier> ended) -> Task<Round> {
    // The accept too completes on the strand, so no branch ends beside another.
    auto accept = [](LoopbackListener listener) -> Task<Round> {
      auto [error, socket] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
      Round accepted;
      accepted.accept_error = error;
      if (!error) accepted.socket.emplace(std::move(socket));
      co_return accepted;
    };
    auto ex = co_await asio::this_coro::executor;
    // wait_for_one cancels the other three branches as soon as any branch finishes.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, accept(listener), asio::deferred), asio::co_spawn(ex, clock.sleep_until(deadline), asio::deferred),
        asio::co_spawn(ex, completion->wait(), asio::deferred), asio::co_spawn(ex, ended->wait(), asio::deferred));
    // Each void branch reports an exception pointer that is null only when the branch ran to
    // completion; a branch cancelled by the group gets a non-null one.
    auto [order, accept_failure, result, sleep_error, wait_error, ended_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)order;
    // An accept that threw counts as a failed accept (the default): the other branches' outcomes
    // still end the server, and its clean-up still runs.
    if (accept_failure) result = Round{};
    result.expired = !sleep_error;
    result.completed = !wait_error;
    result.enrolled = !ended_error;
    co_return result;
  };
  for (;;) {
    Round next = co_await on_one_strand(round(listener, clock, deadline, completion, ended));
    const boost::system::error_code accept_error = next.accept_error;
    // A branch that finished on its own is never lost: a completion signal consumed by a wait
    // that lost the race to an accept still ends the server.
    if (next.completed) {
      log_info(browser_enrollment_log_target, "Device authorization completed; closing the local callback.");
      break;
    }
    if (next.enrolled) {
      log_info(browser_enrollment_log_target, "The device is enrolled; closing the local callback.");
      break;
    }
    if (next.expired) {
      log_warn(browser_enrollment_log_target, "The local device-authorization callback expired before the browser returned.");
      break;
    }
    // A failed accept is retried after 50 ms, so a persistent error does not spin the loop.
    if (accept_error) {
      log_warn(browser_enrollment_log_target, "A local authorization connection failed to accept: " + accept_error.message());
      Task<void> pause = clock.sleep_for(50ms);
      co_await std::move(pause);
      continue;
    }
    tcp::socket& socket = *next.socket;
    boost::system::error_code peer_error;
    const tcp::endpoint peer = socket.remote_endpoint(peer_error);
    // A peer that cannot be read, or that is not loopback, is closed without a reply, and the
    // server keeps listening.
    if (peer_error || !is_loopback_peer(peer)) {
      log_warn(browser_enrollment_log_target, "A non-loopback connection reached the authorization callback.");
      socket.close(peer_error);
      continue;
    }
    // With every permit taken, the connection waiting longest for its head gives way.
    Task<std::shared_ptr<ConnectionSlot>> placing = permits->acquire();
    std::shared_ptr<ConnectionSlot> permit = co_await std::move(placing);
    auto connection = std::make_shared<tcp::socket>(std::move(socket));
    // Detached: the loop goes straight back to accepting. The handler keeps its own shared
    // pointers to the services, the completion notifier and the socket.
    spawn_detached(executor,
                   handle_authorization_callback_connection(services, app, request_id, completion, connection,
                                                            std::move(permit)),
                   browser_enrollment_log_target);
  }
  AppState state = get_app_state(app);
  // Cleared only if it still names this request, so a newer authorization started meanwhile keeps
  // its entry.
  state.active_authorization->update([&](std::optional<std::string>& active) {
    if (active && *active == request_id) active.reset();
  });
  boost::system::error_code ignored;
  listener->close(ignored);
}

// Notifies every server registered for the same authorization cell. The ended->wait branch of that
// server's round then finishes, and the server stops.
void end_authorization_callback_servers(const AppState& state) {
  RunningServers& running = running_servers();
  std::lock_guard lock(running.mutex);
  for (const RunningServer& server : running.servers) {
    if (server.application != state.active_authorization.get()) continue;
    if (auto ended = server.ended.lock()) ended->notify_one();
  }
}

}  // namespace tessaryn
