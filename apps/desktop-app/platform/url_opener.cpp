/*
 * Decides whether an address may be opened: it must parse as an absolute URL with scheme http or
 * https, and the parsed serialization is what gets handed to the system.
 */
#include "base/url.hpp"
#include "platform/url_opener.hpp"

namespace tessaryn::platform {

Result<std::string> openable_url(std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed) return fail("The address to open is not a valid absolute URL.");
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return fail("Only web addresses (http or https) can be opened.");
  }
  return parsed->href();
}

}  // namespace tessaryn::platform
