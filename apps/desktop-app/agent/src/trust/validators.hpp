#pragma once
// Checks of single values that arrive from the control plane, the device-management file or the
// user: endpoint identifiers, service credentials, organisation identifiers and the protection
// service's origin. Each failure is one sentence for the user.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace tessaryn {

// 1 to 160 ASCII letters, digits, "-" or "_". Gives the text unchanged.
Result<std::string> validate_endpoint_identifier(std::string_view text);

// After trimming: the service-credential prefix, then 32 to 128 ASCII letters, digits, "-" or
// "_". Gives the trimmed credential, prefix included.
Result<SecretString> validate_service_credential(std::string_view text);

// After trimming: 8 to 128 bytes of ASCII letters, digits, "-" or "_". Gives the trimmed text.
Result<SecretString> validate_organization_id(std::string_view text);

// An https origin that is not loopback and has no credentials, query, fragment or path. Gives
// the trimmed text without its trailing "/" characters when that is the URL's own serialization
// (the letter case of scheme and host aside); otherwise that serialization without its final
// "/", so that the text given always names the URL that was checked.
Result<std::string> validate_protection_service_url(std::string_view text);

}  // namespace tessaryn
