// libcurl: its default CA bundle (the system's roots), proxies from the usual environment
// variables, HTTP/2 over TLS where the server offers it. The library is opened on first use.
#include <curl/curl.h>
#include <sodium.h>

#include <charconv>
#include <mutex>

#include "base/secret.hpp"
#include "base/text.hpp"
#include "platform/http_transport.hpp"
#include "platform/shared_library.hpp"

namespace tessaryn {
namespace {

// Caps up to 4 MiB (4 << 20 = 4194304 bytes) get their whole body buffer reserved before the
// transfer. Larger caps, SIZE_MAX included, let the string grow as bytes arrive.
constexpr std::size_t bounded_body_reserve = 4u << 20;

// The functions of libcurl used here.
struct CurlApi {
  // Each pointer has the exact type of the libcurl function it stands for, so calls are checked
  // against curl.h while the library itself is only bound at run time. All stay null until
  // curl_api() binds them.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// The library, opened and initialised once; none when either failed.
const CurlApi* curl_api() {
  // The lambda runs once, under the language's thread-safe static initialisation. A null result is
  // kept too, so a failed load is not retried by later calls.
  static const CurlApi* const api = []() -> const CurlApi* {
    auto library = platform::SharedLibrary::open("libcurl.so.4");
    if (!library) return nullptr;
    // Static, so the pointer handed out still points at live storage after the lambda returns.
    static CurlApi loaded;
    // The && chain stops at the first symbol that cannot be bound, leaving the rest null.
    const bool bound = library->bind(loaded.global_init, "curl_global_init") &&
                       library->bind(loaded.easy_init, "curl_easy_init") &&
                       library->bind(loaded.easy_cleanup, "curl_easy_cleanup") &&
                       library->bind(loaded.easy_reset, "curl_easy_reset") &&
                       library->bind(loaded.easy_setopt, "curl_easy_setopt") &&
                       library->bind(loaded.easy_perform, "curl_easy_perform") &&
                       library->bind(loaded.easy_strerror, "curl_easy_strerror") &&
                       library->bind(loaded.slist_append, "curl_slist_append") &&
                       library->bind(loaded.slist_free_all, "curl_slist_free_all");
    // curl_global_init runs only once every symbol is bound. If it fails, the whole API is
    // reported as unavailable.
    if (!bound || loaded.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &loaded;
  }();
  return api;
}

// Only reached once curl_api() gave the library.
const CurlApi& curl() { return *curl_api(); }

// Header lists may hold credentials (Authorization); wipe them before libcurl frees them.
struct SlistDeleter {
  // Zeroes each node's text up to its terminating NUL and then frees the whole chain through
  // libcurl. unique_ptr does not call the deleter for an empty list.
  void operator()(curl_slist* list) const {
    for (curl_slist* node = list; node != nullptr; node = node->next) {
      if (node->data != nullptr) sodium_memzero(node->data, std::char_traits<char>::length(node->data));
    }
    curl().slist_free_all(list);
  }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append returns the list's head: a new node on the first call, the same head
// afterwards, or null on failure, in which case the old list stays owned. release() comes before
// reset() because reset() with the unchanged head would otherwise free the list just appended to.
bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl().slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

// Holds the state shared by the header, body and pre-request callbacks through their user pointer
// during one easy_perform. The destructor wipes whatever body was not moved into the response.
struct Exchange {
  ~Exchange() { wipe(body); }
  std::size_t max_body = SIZE_MAX;
  int status = 0;
  // Set only when a blank line ends the header block of a final (>= 200) reply. send() uses it to
  // choose between a failure and a response.
  bool headers_done = false;
  bool connected = false;
  bool too_large = false;
  std::vector<HttpHeader> headers;
  std::optional<std::uint64_t> content_length;
  std::string body;
};

// The whole trimmed text must be decimal digits: " 512 " gives 512, while "", "12abc", "-1", "+5"
// and values above the uint64 range give nullopt.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  text = trim(text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Called once per header line, status lines and blank terminators included. Any return other than
// the line's length makes libcurl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new reply begins (after 1xx or a proxy's CONNECT reply): forget the earlier one.
    ex.headers.clear();
    ex.content_length.reset();
    ex.status = 0;
    // Takes the three characters after the first space. For "HTTP/1.1 404 Not Found" the space is
    // at 8 and the status is 404. "HTTP/2 200" is exactly space + 4 long, so it still passes.
    auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int status = 0;
      auto digits = line.substr(space + 1, 3);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + 3, status);
      if (ec == std::errc() && end == digits.data() + 3) ex.status = status;
    }
    return length;
  }
  // A blank line after a 1xx block (or an unparsed status, left 0) does not end the exchange, and
  // the next status line resets the state.
  if (line.empty()) {
    if (ex.status >= 200) {
      ex.headers_done = true;
      // With a cap of 1000 and Content-Length: 5000, returning 0 aborts before any body byte is
      // read. send() then reports too_large with an empty body.
      if (ex.content_length && *ex.content_length > ex.max_body) {
        ex.too_large = true;
        return 0;  // stop before the body
      }
    }
    return length;
  }
  auto colon = line.find(':');
  // Lines without a colon are dropped. Names are kept as received and values are trimmed.
  if (colon == std::string_view::npos) return length;
  HttpHeader header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))};
  // The first Content-Length that parses wins; an unparseable one leaves the field empty, so a
  // later one can still fill it.
  if (ascii_iequals(header.name, "content-length") && !ex.content_length) {
    ex.content_length = parse_length(header.value);
  }
  ex.headers.push_back(std::move(header));
  return length;
}

// room is the cap minus what is stored, clamped at 0. With a cap of 10, 8 bytes held and a 5-byte
// chunk, room is 2 and 3 bytes are kept (11 in all). Returning 0 then makes libcurl stop with a
// write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  const std::size_t room = ex.max_body - std::min(ex.max_body, ex.body.size());
  if (length > room) {
    // Keep one byte beyond the cap so callers see the reply was longer.
    ex.body.append(data, std::min(length, room + 1));
    ex.too_large = true;
    return 0;
  }
  ex.body.append(data, length);
  return length;
}

// libcurl calls this once the connection, including any proxy tunnel and TLS, is ready and before
// the request goes out.
int on_connected(void* user, char*, char*, int, int) {
  static_cast<Exchange*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// Maps libcurl's result to the caller's coarse kinds. Codes not listed fall to other.
HttpFailureKind failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpFailureKind::connect_failed;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailureKind::timed_out;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpFailureKind::tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpFailureKind::redirect;
    default:
      return HttpFailureKind::other;
  }
}

// One easy handle is reused by every send(), so libcurl can keep connections alive between
// requests. The transport owns the handle and cleans it up when destroyed.
class CurlTransport final : public HttpTransport {
 public:
  CurlTransport(CURL* handle, HttpClientSettings settings, HttpTransportTestOptions test_options)
      : handle_(handle), settings_(std::move(settings)), test_(std::move(test_options)) {}
  ~CurlTransport() override { curl().easy_cleanup(handle_); }

  HttpOutcome send(const HttpRequest& request) override {
    // The handle and its options are shared, so sends are serialised.
    std::lock_guard lock(mutex_);
    CURL* h = handle_;
    // Clears every option the previous send set, including callback data that pointed at that
    // call's now-dead Exchange.
    curl().easy_reset(h);  // keeps the connection cache

    Exchange ex;
    ex.max_body = request.max_body_bytes;
    // One allocation for a bounded body, so that no unwiped copy is left behind by growth.
    if (ex.max_body <= bounded_body_reserve) ex.body.reserve(ex.max_body + 1);
    // libcurl writes its detailed message here. It is detached again after easy_perform, before
    // this array goes out of scope.
    char error[CURL_ERROR_SIZE] = {};
    // A string_view need not end in NUL, and libcurl needs a C string.
    const std::string url(request.url);

    curl().easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl().easy_setopt(h, CURLOPT_URL, url.c_str());
    curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl's time-outs from using signals, which a multi-threaded program cannot share
    // safely.
    curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // HTTP/2 is offered over TLS only; plain http stays on HTTP/1.1.
    curl().easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl().easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    if (settings_.connect_timeout) {
      curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout->count()));
    }
    auto total = request.total_timeout ? request.total_timeout : settings_.total_timeout;
    // For libcurl a time-out of 0 means none. A redirect budget already spent (0 or negative ms)
    // is raised to 1 ms so it still expires at once.
    if (total) curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(total->count())));
    if (settings_.tcp_keepalive) {
      curl().easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
      curl().easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.tcp_keepalive->count()));
    }
    if (!test_.ca_file.empty()) {
      // The test CA file replaces the default bundle. Clearing CAPATH also drops the directory of
      // system certificates.
      curl().easy_setopt(h, CURLOPT_CAINFO, test_.ca_file.c_str());
      curl().easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    // Declared at function scope because libcurl uses the list during easy_perform. Each entry
    // reads "host:port:address:port".
    Slist connect_to;
    for (const auto& [from, to] : test_.connect_to) {
      if (!append(connect_to, from + ":" + to)) return failure("out of memory");
    }
    if (connect_to) curl().easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());

    curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl().easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl().easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl().easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_connected);
    curl().easy_setopt(h, CURLOPT_PREREQDATA, &ex);

    Slist headers;
    bool has_content_type = false;
    for (const auto& header : request.headers) {
      has_content_type = has_content_type || ascii_iequals(header.name, "content-type");
      std::string line(header.name);
      // libcurl treats "Name:" as removing a header, so "Name;" is how an empty value is sent as
      // "Name:".
      if (header.value.empty()) {
        line += ';';  // libcurl's way of sending a header with no value
      } else {
        line += ": ";
        line += header.value;
      }
      bool ok = append(headers, line);
      // libcurl has copied the line into the list, so this copy is wiped at once.
      wipe(line);
      if (!ok) return failure("out of memory");
    }
    // No 100-continue round trip, and no form content type that the caller did not ask for.
    if (!append(headers, "Expect:")) return failure("out of memory");

    // GET and HEAD send no body. Any other method is sent as a POST carrying the body, with
    // CUSTOMREQUEST only renaming the verb.
    if (request.method == "GET") {
      curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method != "POST") {
        curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(request.method).c_str());
      }
      curl().easy_setopt(h, CURLOPT_POST, 1L);
      // The explicit size makes libcurl send the whole body, NUL bytes included. POSTFIELDS points
      // at the caller's text, which must stay alive until easy_perform returns.
      curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl().easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      // For POSTs libcurl adds a form content type of its own. The empty "Content-Type:" removes
      // it when the caller gave none.
      if (!has_content_type && !append(headers, "Content-Type:")) return failure("out of memory");
    }
    // Set only after the last append, since appending can replace the list's head.
    curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl().easy_perform(h);
    curl().easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    // The error buffer's detail is preferred; libcurl's generic text for the code fills in when it
    // is empty.
    std::string description = error[0] != '\0' ? std::string(error) : std::string(curl().easy_strerror(code));

    // Without a final header block nothing can be reported as a response. CURLE_OK here means the
    // transfer ended with no final reply at all.
    if (!ex.headers_done) {
      if (code == CURLE_OK) return failure("the server sent no reply");
      HttpFailure f;
      f.kind = failure_kind(code);
      f.connected = ex.connected;
      f.description = std::move(description);
      return std::unexpected(std::move(f));
    }
    HttpResponse response;
    response.status = ex.status;
    response.headers = std::move(ex.headers);
    response.content_length = ex.content_length;
    response.body = std::move(ex.body);
    // too_large comes first: the callbacks that set it also caused the write error in code.
    if (ex.too_large) {
      response.body_state = HttpBodyState::too_large;
    } else if (code != CURLE_OK) {
      response.body_state = HttpBodyState::failed;
      response.body_error = std::move(description);
    }
    return response;
  }

 private:
  // Local failures before any request went out: kind other, never connected.
  static HttpOutcome failure(std::string description) {
    return std::unexpected(HttpFailure{HttpFailureKind::other, false, std::move(description)});
  }

  std::mutex mutex_;
  CURL* handle_;
  HttpClientSettings settings_;
  HttpTransportTestOptions test_;
};

}  // namespace

Result<std::unique_ptr<HttpTransport>> make_http_transport(const HttpClientSettings& settings,
                                                           const HttpTransportTestOptions& test_options) {
  // Also the path taken when libcurl.so.4 is missing or fails to initialise.
  if (curl_api() == nullptr) return fail("The HTTP library could not be initialised.");
  CURL* handle = curl().easy_init();
  if (handle == nullptr) return fail("The HTTP library could not be initialised.");
  return std::unique_ptr<HttpTransport>(new CurlTransport(handle, settings, test_options));
}

}  // namespace tessaryn
