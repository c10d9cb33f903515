#pragma once
// The application's own origin, where the embedded front end is served, and the answer to one
// request for it. Web views load nothing else: navigation outside this origin is refused.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/shell_config.hpp"

namespace tessaryn {

inline constexpr std::string_view app_scheme = "tessaryn-app";
inline constexpr std::string_view app_origin = "tessaryn-app://localhost";
// The same origin in plain http, for a web view that serves its own pages only on http(s).
inline constexpr std::string_view app_http_origin = "http://tessaryn-app.localhost";

// "index.html?view=blocked" -> "tessaryn-app://localhost/index.html?view=blocked". An absolute
// address is kept only when it is already on the application's origin.
Result<std::string> app_page_url(std::string_view page);

// Whether an address is on the application's origin (scheme, host and no port or user).
bool is_app_origin_url(std::string_view url);

// The plain-http forms: "index.html" -> "http://tessaryn-app.localhost/index.html".
Result<std::string> app_page_http_url(std::string_view page);
bool is_app_http_origin_url(std::string_view url);

struct PageResponse {
  int status = 200;
  std::string reason;
  std::string mime_type;
  std::string body;
  std::string content_security_policy;  // sent with every answer
};

// The embedded file at `path` (the query and fragment are ignored; "/" is the entry page), with
// the page policy for that path; 404 when there is no such file.
PageResponse serve_app_page(const AppContext& context, std::string_view path);

}  // namespace tessaryn
