#pragma once
// The loopback HTTP server the browser returns to after a device authorization: one request
// form (GET /device-authorization?...), at most four connections served at once (with all four
// taken, the one waiting longest for its request head gives way to a newcomer), each answered
// at most once with a one-line page in the user's language, and closed. It ends at its
// deadline, after a completed authorization, or when a callback finds its request over.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "shell/shell.hpp"
#include "trust/browser_enrollment.hpp"
#include "trust/enrollment_services.hpp"

namespace tessaryn {

inline constexpr std::size_t callback_head_limit = 16384;
inline constexpr std::size_t callback_read_step = 2048;
inline constexpr std::size_t callback_target_limit = 4096;
inline constexpr std::size_t callback_connection_permits = 4;
inline constexpr std::chrono::seconds callback_head_timeout{3};
inline constexpr std::string_view callback_path = "/device-authorization";

using LoopbackListener = std::shared_ptr<asio::ip::tcp::acceptor>;

// A listener on 127.0.0.1, else [::1], at a port the system picks; `refuse` (tests) makes the
// named address ("127.0.0.1:0", "[::1]:0") fail to bind. Each failed address is logged.
Result<LoopbackListener> bind_loopback_listener(const Executor& executor,
                                                const std::function<bool(std::string_view)>& refuse = {});
// "http://127.0.0.1:<port>/device-authorization" or the [::1] form.
Result<std::string> loopback_redirect_uri(const asio::ip::tcp::acceptor& listener);

// The next run of bytes other than ASCII white space in `rest`, which moves past it.
std::optional<std::string_view> next_request_token(std::string_view& rest);

// Checks a complete request head against the pending record: request line, target, the URL it
// makes with the record's redirect URI, and the callback itself. Bytes after the blank line that
// ends the head are ignored. Gives the callback URL, or the reason it was rejected.
Result<std::string> check_callback_request(std::string_view head, const PendingAuthorization& record, SystemTime now);

// The whole HTTP reply: status line, the fixed headers, Content-Length in bytes, the page.
std::string callback_response(std::string_view status, std::string_view title, std::string_view line);
struct CallbackPageText {
  std::string_view success_title;
  std::string_view success_line;
  std::string_view failure_title;
  std::string_view failure_line;
};
// The texts of a callback locale (pick_callback_locale's choice).
const CallbackPageText& callback_page_text(std::string_view locale);

// Serves the listener until its deadline (monotonic, on the services' clock), a completed
// authorization, a callback for a request that is over, or end_authorization_callback_servers().
Task<void> run_authorization_callback_server(EnrollmentServicesPtr services, AppHandle app, LoopbackListener listener,
                                             std::string request_id, SteadyTime deadline);

// Ends every callback server of the application whose state this is: once the device is
// enrolled, no browser authorization can apply any more.
void end_authorization_callback_servers(const AppState& state);

}  // namespace tessaryn
