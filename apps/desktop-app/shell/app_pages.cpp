/*
 * Checks whether an address is on the application's origin, in its custom-scheme form or its
 * plain-http form. It also turns a page name into a full address on that origin and builds the
 * answer to one request for the embedded front end. Both origin checks parse the address and
 * demand the exact scheme and host, with no port, user or password. app_page_http_url reuses
 * app_page_url and swaps the origin prefix. serve_app_page depends on the context's find_asset and
 * decode_asset hooks and answers 404 or 500 when one is missing or fails.
 */
#include "app_pages.hpp"

#include "base/url.hpp"

namespace tessaryn {

bool is_app_origin_url(std::string_view url) {
  auto parsed = Url::parse(url);
  return parsed && parsed->scheme() == app_scheme && parsed->hostname() == "localhost" && parsed->port_text().empty() &&
         parsed->username().empty() && parsed->password().empty();
}

bool is_app_http_origin_url(std::string_view url) {
  auto parsed = Url::parse(url);
  return parsed && parsed->scheme() == "http" && parsed->hostname() == "tessaryn-app.localhost" &&
         parsed->port_text().empty() && parsed->username().empty() && parsed->password().empty();
}

Result<std::string> app_page_http_url(std::string_view page) {
  // An http address on the origin is taken as it is; anything else resolves as a page would.
  if (is_app_http_origin_url(page)) return Url::parse(page)->href();
  auto url = app_page_url(page);
  if (!url) return url;
  return std::string(app_http_origin) + url->substr(app_origin.size());
}

Result<std::string> app_page_url(std::string_view page) {
  if (is_app_origin_url(page)) return Url::parse(page)->href();
  // An address containing a colon that parses on its own is absolute, and it is already known not
  // to be on the origin, so it is refused rather than resolved. A colon that does not make a
  // parseable address falls through to relative resolution.
  if (page.find(':') != std::string_view::npos && Url::parse(page)) {
    return fail("The page address is outside the application.");
  }
  auto base = Url::parse(std::string(app_origin) + "/");
  auto resolved = Url::parse(page, *base);
  if (!resolved || !is_app_origin_url(resolved->href())) return fail("The page address is outside the application.");
  return resolved->href();
}

PageResponse serve_app_page(const AppContext& context, std::string_view path) {
  PageResponse response;
  // Set before the lookup so that the 404 and 500 answers carry the policy too.
  response.content_security_policy = page_content_security_policy(context, path);
  const EmbeddedAsset* asset = context.find_asset ? context.find_asset(path) : nullptr;
  if (asset == nullptr) {
    response.status = 404;
    response.reason = "Not Found";
    response.mime_type = "text/plain";
    response.body = "Not found.";
    return response;
  }
  Result<std::string> body =
      context.decode_asset ? context.decode_asset(*asset) : Result<std::string>(fail("The file could not be read."));
  if (!body) {
    response.status = 500;
    response.reason = "Internal Server Error";
    response.mime_type = "text/plain";
    response.body = "The file could not be read.";
    return response;
  }
  // The status keeps its default of 200.
  response.reason = "OK";
  response.mime_type = std::string(asset->mime_type);
  response.body = std::move(*body);
  return response;
}

}  // namespace tessaryn
