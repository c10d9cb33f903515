#pragma once
// International domain names as URLs read them: the URL Standard's "domain to ASCII" with
// its UTS #46 options (nontransitional processing, no hyphen checks, bidi and joiner checks,
// no STD3 rules, no DNS length checks), on our own Unicode tables (base/idna_tables.inc).
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessaryn {

// Maps, normalises and checks a domain and writes every label beyond ASCII as "xn--"
// Punycode: "Bücher．EXAMPLE" gives "xn--bcher-kva.example". ASCII input without "xn--"
// labels is only lower-cased. `domain` is UTF-8 (ill-formed bytes count as U+FFFD, which
// is refused). Fails on a disallowed code point, invalid Punycode, a label that breaks the
// validity rules, or an empty result. The URL parser's own forbidden-code-point check comes
// after this and is not part of it.
Result<std::string> domain_to_ascii(std::string_view domain);

// The Unicode version of the tables.
std::string_view idna_unicode_version();

}  // namespace tessaryn
