// WinHTTP: the system's root store and proxy settings (automatic proxy where the system offers
// it), HTTP/2 where Windows supports it. WinHTTP has no whole-request time-out, so every
// blocking step gets the time that remains of it.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/logging.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "platform/http_transport.hpp"
#include "platform/winhttp_keepalive_win.hpp"

namespace tessaryn {

namespace winhttp {

// idle is converted to milliseconds, so 30 s gives 30000. logged.exchange(true) returns the
// earlier value, so only the first failure sharing one flag is logged.
bool enable_session_keepalive(HINTERNET session, std::chrono::seconds idle, SetOption set_option,
                              std::atomic<bool>& logged) {
  KeepAlive keepalive{1, static_cast<ULONG>(std::chrono::milliseconds(idle).count()), 1000};
  if (set_option(session, WINHTTP_OPTION_TCP_KEEPALIVE, &keepalive, sizeof keepalive)) return true;
  const DWORD code = GetLastError();
  if (!logged.exchange(true)) {
    log_warn("tessaryn_desktop_lib::services::control_plane",
             "TCP keep-alive could not be enabled for HTTPS connections; the system's default applies.",
             {{"error", static_cast<unsigned long>(code)}});
  }
  return false;
}

bool enable_session_keepalive(HINTERNET session, std::chrono::seconds idle, SetOption set_option) {
  // One flag for every call of this overload, so failures across all sessions produce a single
  // warning.
  static std::atomic<bool> logged{false};
  return enable_session_keepalive(session, idle, set_option, logged);
}

}  // namespace winhttp

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Owns one WinHTTP handle and closes it on scope exit. Copying is deleted so no handle is closed
// twice.
struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// UTF-8 is converted to UTF-16 first; Windows' 16-bit wchar_t then takes the units one for one.
std::wstring wide(std::string_view text) {
  std::u16string u16 = utf8_to_utf16_lossy(text);
  return std::wstring(u16.begin(), u16.end());
}

std::string narrow(const wchar_t* text, std::size_t length) {
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

// Always includes the numeric code, adding a name for the codes listed. ERROR_WINHTTP_TIMEOUT, for
// example, gives "WinHTTP error <code> (timed out)".
std::string error_text(DWORD code) {
  const char* name = nullptr;
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT: name = "cannot connect"; break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: name = "name not resolved"; break;
    case ERROR_WINHTTP_TIMEOUT: name = "timed out"; break;
    case ERROR_WINHTTP_CONNECTION_ERROR: name = "connection error"; break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: name = "invalid server response"; break;
    case ERROR_WINHTTP_SECURE_FAILURE: name = "secure failure"; break;
    case ERROR_WINHTTP_REDIRECT_FAILED: name = "redirect failed"; break;
    case ERROR_WINHTTP_OPERATION_CANCELLED: name = "operation cancelled"; break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: name = "unrecognised scheme"; break;
    case ERROR_WINHTTP_INVALID_URL: name = "invalid URL"; break;
    default: break;
  }
  std::string text = "WinHTTP error " + std::to_string(code);
  if (name != nullptr) text += std::string(" (") + name + ")";
  return text;
}

// Codes not listed, including any other socket error, fall to other.
HttpFailureKind failure_kind(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case WSAECONNREFUSED:
      return HttpFailureKind::connect_failed;
    // Some WinHTTP versions pass the socket's own time-out code through.
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
    case ERROR_TIMEOUT:
      return HttpFailureKind::timed_out;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return HttpFailureKind::tls;
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return HttpFailureKind::redirect;
    default:
      return HttpFailureKind::other;
  }
}

// Lives on send()'s stack; the status callback marks it and send() reads it after a failure.
struct Progress {
  bool connected = false;
};

// context is the address of send()'s Progress, passed to WinHTTP as the request's context value. A
// context of 0 is ignored.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (context != 0 && status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) {
    reinterpret_cast<Progress*>(context)->connected = true;
  }
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  text = trim(text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Same rules as elsewhere: the trimmed text must be all decimal digits, or the result is
  // nullopt.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Owns the session handle. Each send() opens its own connection and request handles, which the
// Handle wrappers close when it returns.
class WinHttpTransport final : public HttpTransport {
 public:
  WinHttpTransport(HINTERNET session, HttpClientSettings settings) : session_(session), settings_(std::move(settings)) {}

  HttpOutcome send(const HttpRequest& request) override {
    std::lock_guard lock(mutex_);
    const auto start = Clock::now();
    // The request's own time-out replaces the client's. The deadline is measured from the start of
    // send(), so URL parsing and connecting count against it.
    const auto total = request.total_timeout ? request.total_timeout : settings_.total_timeout;
    const std::optional<Clock::time_point> deadline =
        total ? std::optional<Clock::time_point>(start + *total) : std::nullopt;
    // What is left of the whole-request time-out, at least 1 ms (0 would mean none).
    auto remaining = [&]() -> DWORD {
      if (!deadline) return 0;
      auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()).count();
      // A deadline passed by 5 ms gives -5, raised to 1.
      return static_cast<DWORD>(std::max<long long>(left, 1));
    };
    auto expired = [&] { return deadline && Clock::now() >= *deadline; };

    // The URL's parts.
    std::wstring url = wide(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // Lengths of -1 make WinHttpCrackUrl return pointers into url itself. The parts are copied
    // into strings at once, while url is still alive.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    // Flags 0: the URL is split as is, with no unescaping.
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
      return failure(HttpFailureKind::other, false, error_text(GetLastError()));
    }
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
    std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // A fragment belongs to the client only; object becomes path plus query.
    if (auto hash = extra.find(L'#'); hash != std::wstring::npos) extra.resize(hash);  // never sent
    object += extra;
    // WinHTTP needs a request target, so a URL with no path asks for "/".
    if (object.empty()) object = L"/";

    Handle connection(WinHttpConnect(session_, host.c_str(), parts.nPort, 0));
    if (connection.h == nullptr) return failure(HttpFailureKind::other, false, error_text(GetLastError()));
    const std::wstring method = wide(request.method);
    Handle req(WinHttpOpenRequest(connection.h, method.c_str(), object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
    if (req.h == nullptr) return failure(HttpFailureKind::other, false, error_text(GetLastError()));

    // Redirects are left to callers. With cookies off, WinHTTP neither stores nor sends cookies of
    // its own.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    if (!WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) {
      return failure(HttpFailureKind::other, false, error_text(GetLastError()));
    }
    Progress progress;
    // The same context goes to WinHttpSendRequest, whose call triggers the connect callback.
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&progress);
    WinHttpSetOption(req.h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(req.h, &on_status, WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER, 0);

    // With no configured connect time-out, 60000 ms is used.
    const int connect_ms = settings_.connect_timeout ? static_cast<int>(settings_.connect_timeout->count()) : 60000;
    // WinHttpSetTimeouts takes resolve, connect, send and receive times. With 10000 ms to connect
    // but 3000 ms of the deadline left, resolving and connecting each get 3000.
    const int phase_ms = deadline ? static_cast<int>(remaining()) : -1;  // -1: no time-out
    const int first_connect = deadline ? std::min(connect_ms, phase_ms) : connect_ms;
    if (!WinHttpSetTimeouts(req.h, first_connect, first_connect, phase_ms, phase_ms)) {
      return failure(HttpFailureKind::other, false, error_text(GetLastError()));
    }
    // Some WinHTTP versions already wait for the reply inside WinHttpSendRequest.
    DWORD response_ms = static_cast<DWORD>(phase_ms);
    WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms, sizeof response_ms);

    // Header values may be credentials: each is converted once, straight into a block reserved at
    // its final size, so no copy is freed behind it; the conversions and the block are wiped.
    std::vector<std::u16string> header_parts;
    // Reserved at its final size so push_back never moves the converted strings.
    header_parts.reserve(request.headers.size() * 2);
    std::size_t block_size = 0;
    for (const auto& header : request.headers) {
      header_parts.push_back(utf8_to_utf16_lossy(header.name));
      header_parts.push_back(utf8_to_utf16_lossy(header.value));
      // +4 counts the ": " and "\r\n" around each pair. A 13-character name with a 20-character
      // value adds 37.
      block_size += header_parts[header_parts.size() - 2].size() + header_parts.back().size() + 4;
    }
    std::wstring header_block;
    header_block.reserve(block_size);
    // Appended as wide characters (the same 16-bit units): appending an iterator range of another
    // character type goes through a temporary string, freed unwiped.
    auto append = [&](const std::u16string& part) {
      header_block.append(reinterpret_cast<const wchar_t*>(part.data()), part.size());
    };
    // Parts come in name/value pairs, so i steps by 2.
    for (std::size_t i = 0; i + 1 < header_parts.size(); i += 2) {
      append(header_parts[i]);
      header_block += L": ";
      append(header_parts[i + 1]);
      header_block += L"\r\n";
    }
    // The UTF-16 copies are zeroed before the vector frees them.
    for (std::u16string& part : header_parts) std::fill(part.begin(), part.end(), u'\0');
    // The total length equals the body size, so the whole body goes out in this call. The
    // const_cast only matches the API's untyped pointer.
    const bool sent = WinHttpSendRequest(
        req.h, header_block.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_block.c_str(),
        static_cast<DWORD>(header_block.size()), const_cast<char*>(request.body.data()),
        static_cast<DWORD>(request.body.size()), static_cast<DWORD>(request.body.size()), context);
    std::fill(header_block.begin(), header_block.end(), L'\0');  // may have held credentials
    if (!sent) {
      DWORD code = GetLastError();
      return failure(failure_kind(code), progress.connected, error_text(code));
    }

    // Sending used part of the budget, so the reply wait gets only what is left.
    if (deadline) {
      DWORD left = remaining();
      WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof left);
      WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &left, sizeof left);
    }
    // Waits for the reply headers. A failure here is classified with whether a connection was
    // made.
    if (!WinHttpReceiveResponse(req.h, nullptr)) {
      DWORD code = GetLastError();
      return failure(failure_kind(code), progress.connected, error_text(code));
    }

    HttpResponse response;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      // A reply did arrive, so this failure counts as connected.
      return failure(HttpFailureKind::other, true, error_text(GetLastError()));
    }
    response.status = static_cast<int>(status);
    read_headers(req.h, response);

    // As on Linux, an announced length above the cap is not read at all, and the body stays empty.
    if (response.content_length && *response.content_length > request.max_body_bytes) {
      response.body_state = HttpBodyState::too_large;
      return response;
    }
    // One allocation for a bounded body, so that no unwiped copy is left behind by growth.
    if (request.max_body_bytes <= (4u << 20)) response.body.reserve(request.max_body_bytes + 1);
    char buffer[16384];
    for (;;) {
      // Checked before each read, because a read's time-out covers only that read.
      if (expired()) {
        response.body_state = HttpBodyState::failed;
        response.body_error = error_text(ERROR_WINHTTP_TIMEOUT);
        return response;
      }
      if (deadline) {
        DWORD left = remaining();
        WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof left);
      }
      const std::size_t room = request.max_body_bytes - std::min(request.max_body_bytes, response.body.size());
      // want lets one byte past the cap be read. Cap 10 with 8 held gives room 2 and want 3. Room
      // is SIZE_MAX only for an unbounded cap, where room + 1 would wrap to 0.
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof buffer, room == SIZE_MAX ? room : room + 1));
      DWORD got = 0;
      if (!WinHttpReadData(req.h, buffer, want, &got)) {
        response.body_state = HttpBodyState::failed;
        response.body_error = error_text(GetLastError());
        return response;
      }
      // A successful read of 0 bytes marks the end of the body.
      if (got == 0) break;
      response.body.append(buffer, got);
      // Only the bytes just read are zeroed; the buffer is reused for the next read.
      SecureZeroMemory(buffer, got);
      if (response.body.size() > request.max_body_bytes) {
        response.body_state = HttpBodyState::too_large;
        return response;
      }
    }
    // A short body fails unless the method was HEAD, whose reply announces a length but carries no
    // body.
    if (response.content_length && response.body.size() < *response.content_length &&
        request.method != "HEAD") {
      response.body_state = HttpBodyState::failed;
      response.body_error = "the connection closed before the announced body length arrived";
    }
    return response;
  }

  // The session was handed over at construction; the transport owns it.
  ~WinHttpTransport() override { WinHttpCloseHandle(session_); }

 private:
  static HttpOutcome failure(HttpFailureKind kind, bool connected, std::string description) {
    return std::unexpected(HttpFailure{kind, connected, std::move(description)});
  }

  // The first query, given no buffer, only reports the size needed. Any other outcome leaves the
  // response without headers.
  static void read_headers(HINTERNET req, HttpResponse& response) {
    DWORD bytes = 0;
    WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &bytes, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return;
    // The extra unit leaves room for a terminating NUL.
    std::wstring raw(bytes / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &bytes,
                             WINHTTP_NO_HEADER_INDEX)) {
      return;
    }
    const std::string text = narrow(raw.data(), bytes / sizeof(wchar_t));
    // The raw block starts with the status line, so header lines begin after the first CRLF. Blank
    // lines and lines without a colon are skipped.
    std::size_t pos = text.find("\r\n");  // after the status line
    while (pos != std::string::npos && pos + 2 < text.size()) {
      const std::size_t begin = pos + 2;
      pos = text.find("\r\n", begin);
      std::string_view line(text.data() + begin, (pos == std::string::npos ? text.size() : pos) - begin);
      auto colon = line.find(':');
      if (line.empty() || colon == std::string_view::npos) continue;
      HttpHeader header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))};
      // As on Linux, the first Content-Length that parses wins.
      if (ascii_iequals(header.name, "content-length") && !response.content_length) {
        response.content_length = parse_length(header.value);
      }
      response.headers.push_back(std::move(header));
    }
  }

  std::mutex mutex_;
  HINTERNET session_;
  HttpClientSettings settings_;
};

}  // namespace

Result<std::unique_ptr<HttpTransport>> make_http_transport(const HttpClientSettings& settings,
                                                           const HttpTransportTestOptions& test_options) {
  // Only the libcurl transport supports test roots and address overrides, so Windows refuses them
  // outright.
  if (!test_options.ca_file.empty() || !test_options.connect_to.empty()) {
    return fail("The Windows HTTP transport takes no test certificate or connection override.");
  }
  const std::wstring agent = wide(settings.user_agent);
  // Automatic proxy detection is tried first. The configured default proxy is used if that open
  // fails.
  HINTERNET session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) {
    // Before Windows 8.1 there is no automatic proxy; the configured default is the next best.
    session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (session == nullptr) return fail("The HTTP library could not be initialised.");
  // The result is ignored, so a system without HTTP/2 keeps using HTTP/1.1.
  DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(session, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols, sizeof protocols);
  // A keep-alive failure is logged, not fatal, and the transport is built regardless.
  if (settings.tcp_keepalive) winhttp::enable_session_keepalive(session, *settings.tcp_keepalive);
  // The transport takes ownership of the session and closes it in its destructor.
  return std::unique_ptr<HttpTransport>(new WinHttpTransport(session, settings));
}

}  // namespace tessaryn
