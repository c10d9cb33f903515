#pragma once
// URLs as the WHATWG URL Standard parses and writes them (the same results a browser
// or Node's `URL` gives), plus percent encoding and application/x-www-form-urlencoded.
//
// Covered: special schemes (http, https, ws, wss, ftp, file) and every other scheme with
// opaque hosts or opaque paths; credentials, IPv4 in all its number forms, IPv6 with
// compression, default ports, dot segments (also percent-encoded), backslashes in
// special schemes, relative references against a base, the percent-encode sets and
// origins, and international domain names (base/idna.hpp: a special URL's host is kept in
// its ASCII form, "xn--" labels for text beyond ASCII).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessaryn {

enum class PercentEncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form_urlencoded,
};

// UTF-8 percent-encodes every byte of `text` in the set (upper-case hex). Ill-formed
// UTF-8 is first repaired to U+FFFD. With `space_as_plus`, U+0020 becomes "+".
std::string percent_encode(std::string_view text, PercentEncodeSet set, bool space_as_plus = false);

// Percent-decodes to bytes: "%" followed by two hex digits becomes that byte; any other
// "%" stays. The result may be ill-formed UTF-8 (see utf8_lossy in base/text.hpp).
std::string percent_decode(std::string_view text);

struct FormField {
  std::string name;
  std::string value;
  friend bool operator==(const FormField&, const FormField&) = default;
};

// application/x-www-form-urlencoded parsing: split on "&", skip empty pieces, split at
// the first "=", "+" to space, percent-decode, then UTF-8 decode with U+FFFD. A leading
// "?" is not special here (a URL's query never carries it).
std::vector<FormField> parse_form_urlencoded(std::string_view input);

// The serializer's encoding of one name or value: form_urlencoded set, space as "+".
std::string form_urlencode(std::string_view text);

// name=value pairs joined by "&", each side encoded by form_urlencode.
std::string serialize_form_urlencoded(std::span<const FormField> fields);

enum class HostKind {
  none,    // no host at all (e.g. "mailto:x", "tessaryn:path")
  empty,   // the empty host (e.g. "file:///x", "tessaryn:///x")
  domain,  // a special URL's domain in its ASCII form, lower-case
  ipv4,
  ipv6,
  opaque,  // a non-special URL's host, letter case kept, percent-encoded
};

class Url {
 public:
  // Parses an absolute URL.
  static Result<Url> parse(std::string_view input);
  // Parses `input` as a URL reference against `base` (absolute input ignores the base).
  static Result<Url> parse(std::string_view input, const Url& base);
  // Same as parse(reference, *this).
  Result<Url> resolve(std::string_view reference) const;

  // Wipes every part, for a URL that carried a secret (an authorization code, say).
  void wipe();

  // The serialization ("href").
  std::string href() const { return serialize(false); }
  std::string serialize(bool exclude_fragment) const;

  // Lower-case scheme without ":".
  const std::string& scheme() const { return scheme_; }
  bool is_special() const;

  // Percent-encoded user name and password; empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  // The serialized host (IPv6 in brackets); none when the URL has no host. The empty
  // host is an empty string.
  const std::optional<std::string>& host() const { return host_; }
  HostKind host_kind() const { return host_kind_; }

  // The explicit port; none when absent or equal to the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, else the scheme's default port, else none.
  std::optional<std::uint16_t> port_or_default() const;

  // True for URLs like "mailto:x" whose path is one opaque string.
  bool has_opaque_path() const { return opaque_path_; }
  // The serialized path ("pathname"): "/a/b", "" for "tessaryn://h", the opaque text.
  std::string path() const;

  // Query and fragment without "?" / "#"; none when absent, "" when only the marker.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The serialized origin: "scheme://host[:port]" for http, https, ws, wss and ftp
  // (and blob URLs wrapping one of those); "null" for every opaque origin.
  std::string origin() const;
  bool has_tuple_origin() const;

  // The getters of the JavaScript URL object, for callers that want those shapes.
  std::string protocol() const { return scheme_ + ":"; }
  std::string host_with_port() const;  // "host": hostname and ":port" when there is one
  std::string hostname() const { return host_.value_or(std::string()); }
  std::string port_text() const { return port_ ? std::to_string(*port_) : std::string(); }
  std::string search() const;  // "?query", or "" when the query is absent or empty
  std::string hash() const;    // "#fragment", or "" when the fragment is absent or empty

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class UrlParser;
  Url() = default;  // only the parser makes URLs, so none is ever half-built

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  HostKind host_kind_ = HostKind::none;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // segments; one element holding the text when opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Wipes a parsed URL that carried a secret on every way out of a scope.
struct WipeUrlOnExit {
  Result<Url>& url;
  ~WipeUrlOnExit() {
    if (url) url->wipe();
  }
};

// The scheme's default port: http/ws 80, https/wss 443, ftp 21; none otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Same origin: both origins are tuples with equal scheme, host and port. An opaque
// origin equals no other origin.
bool same_origin(const Url& a, const Url& b);

}  // namespace tessaryn
