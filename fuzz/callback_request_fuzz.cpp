// The loopback callback's request head and the callback URL it makes, checked against a fixed
// pending authorization. Properties: a head that passes yields a URL on the redirect URI's
// origin and path that passes the callback check again; the request-line tokens never hold
// white space; bytes after the blank line that ends the head change nothing; the same input
// links a custom-scheme link through the same callback check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "trust/authorization_callback.hpp"
#include "trust/browser_enrollment.hpp"

namespace {

tessaryn::PendingAuthorization fixed_record() {
  tessaryn::PendingAuthorization record;
  record.request_id = "r1";
  record.state = tessaryn::SecretString(std::string(43, 's'));
  record.code_verifier = tessaryn::SecretString(std::string(43, 'v'));
  record.browser_url = "https://app.tessaryn.com/device/authorize";
  record.expires_at = "2026-01-31T09:10:00Z";
  record.redirect_uri = "http://127.0.0.1:5000/device-authorization";
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tessaryn::PendingAuthorization record = fixed_record();
  const tessaryn::SystemTime now = std::chrono::sys_seconds{std::chrono::seconds{1769850301}};
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string_view rest = input;
  while (auto token = tessaryn::next_request_token(rest)) {
    if (token->empty() || token->find_first_of(" \t\n\f\r") != std::string_view::npos) std::abort();
  }

  auto checked = tessaryn::check_callback_request(input, record, now);
  if (const auto end = input.find("\r\n\r\n"); end != std::string_view::npos) {
    auto head_alone = tessaryn::check_callback_request(input.substr(0, end + 4), record, now);
    if (checked.has_value() != head_alone.has_value()) std::abort();
    if (checked ? *checked != *head_alone : checked.error() != head_alone.error()) std::abort();
  }
  if (auto& url = checked) {
    auto parsed = tessaryn::Url::parse(*url);
    auto redirect = tessaryn::Url::parse(record.redirect_uri);
    if (!parsed || !redirect || !tessaryn::same_origin(*parsed, *redirect) ||
        parsed->path() != "/device-authorization") {
      std::abort();
    }
    if (!tessaryn::parse_authorization_callback(*url, record, now)) std::abort();
  }
  (void)tessaryn::parse_authorization_callback(input, record, now);
  return 0;
}
