#include "trust/validators.hpp"

#include "base/constants.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace tessaryn {

namespace {

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool identifier_chars_only(std::string_view text) {
  for (char c : text) {
    if (!is_identifier_char(c)) return false;
  }
  return true;
}

}  // namespace

Result<std::string> validate_endpoint_identifier(std::string_view text) {
  if (text.empty() || text.size() > 160 || !identifier_chars_only(text)) {
    return fail("Tessaryn returned an invalid endpoint identifier.");
  }
  return std::string(text);
}

Result<SecretString> validate_service_credential(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (!trimmed.starts_with(constants::service_credential_prefix)) {
    return fail("Enter an Tessaryn service credential provisioned for this environment.");
  }
  const std::string_view body = trimmed.substr(constants::service_credential_prefix.size());
  if (body.size() < 32 || body.size() > 128 || !identifier_chars_only(body)) {
    return fail("The Tessaryn service credential format is invalid.");
  }
  return SecretString(trimmed);
}

Result<SecretString> validate_organization_id(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.size() < 8 || trimmed.size() > 128 || !identifier_chars_only(trimmed)) {
    return fail("Enter the organization ID shown with the Desktop agent key.");
  }
  return SecretString(trimmed);
}

Result<std::string> validate_protection_service_url(std::string_view text) {
  const std::string_view trimmed = trim(text);
  auto url = Url::parse(trimmed);
  if (!url) return fail("The protection service URL is invalid.");
  if (!url->username().empty() || !url->password().empty() || url->query() || url->fragment()) {
    return fail("The protection service URL cannot contain credentials, a query, or a fragment.");
  }
  if (!url->host() || url->host()->empty()) {
    return fail("The protection service URL must include a host.");
  }
  const std::string& host = *url->host();
  if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") {
    return fail("Production Tessaryn builds cannot use a loopback protection service.");
  }
  if (url->scheme() != "https") {
    return fail("The protection service must use HTTPS. HTTP is allowed only on this device.");
  }
  const std::string path = url->path();
  if (!path.empty() && path != "/") {
    return fail("The protection service URL must not include an API path.");
  }
  std::string_view result = trimmed;
  while (result.ends_with('/')) result.remove_suffix(1);
  // The stored text must never name another URL than the one checked: the parser drops tabs and
  // line breaks, reads a backslash as "/", leaves out the scheme's default port and writes hosts
  // in ASCII. Text written other than as the URL serializes (but for the final "/" and the
  // letter case of scheme and host) is therefore stored as that serialization.
  std::string href = url->href();
  if (href.ends_with('/')) href.pop_back();
  if (ascii_iequals(result, href)) return std::string(result);
  return href;
}

}  // namespace tessaryn
