/*
 * Parses URLs into Url values and writes them back as text, following the URL Standard's state
 * machine. UrlParser cleans its input once, then moves a signed pointer over it byte by byte: each
 * state fills the shared buffer or a field of the Url it builds, and a state that hands a byte on
 * steps the pointer back so the next state reads that byte again. Hosts go through parse_host,
 * which picks IPv6, opaque or domain parsing, and a domain that ends in a number becomes IPv4. The
 * percent-encode sets nest (query, path, userinfo, component), and the strings that may hold a
 * secret are wiped rather than only freed.
 */
#include "base/url.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "base/idna.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"

namespace tessaryn {

namespace {

// Indexed by a nibble (0..15), so escapes are written in upper case, e.g. 0x2F becomes "%2F".
constexpr std::string_view hex_upper = "0123456789ABCDEF";

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Callers first check the byte with is_ascii_hex_digit; any byte that is not a digit or a..f falls
// to the upper-case branch, so 'C' gives 12.
int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The bytes the query set adds to the ones every set holds (see in_encode_set); the path, userinfo
// and component sets each build on the set before them.
bool in_query_set(unsigned char c) {
  return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// "^" stays as it is in paths, and a space before "?" or "#" in an opaque path stays a
// space, as in Node 20 (our golden reference); later revisions of the standard encode
// both.
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
// The range '[' to '^' covers "[", "\", "]" and "^", so userinfo encodes "^" although paths keep
// it.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}
// The range '$' to '&' adds "$", "%" and "&", so a "%" in a component is encoded as "%25".
bool in_component_set(unsigned char c) {
  return in_userinfo_set(c) || (c >= '$' && c <= '&') || c == '+' || c == ',';
}

// Decides byte by byte whether one byte of a given set is written as %XX. DEL (0x7F) counts as
// above "~", so it is encoded in every set.
bool in_encode_set(unsigned char c, PercentEncodeSet set) {
  // Every set holds the C0 controls and everything above "~" (so all UTF-8 bytes of
  // non-ASCII code points).
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case PercentEncodeSet::c0_control:
      return false;
    case PercentEncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case PercentEncodeSet::query:
      return in_query_set(c);
    case PercentEncodeSet::special_query:
      return in_query_set(c) || c == '\'';
    case PercentEncodeSet::path:
      return in_path_set(c);
    case PercentEncodeSet::userinfo:
      return in_userinfo_set(c);
    case PercentEncodeSet::component:
      return in_component_set(c);
    case PercentEncodeSet::form_urlencoded:
      // The range '\'' to ')' covers "'", "(" and ")"; with "!" and "~" these make form encoding
      // the widest set.
      return in_component_set(c) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  // Reached only by a value outside the enumerators, which then encodes every byte.
  return true;
}

// Works on bytes, not code points, so "é" (two UTF-8 bytes C3 A9) becomes "%C3%A9". The space test
// comes before the set test, so with space_as_plus a space becomes "+" even in sets that would
// encode it.
void append_percent_encoded(std::string& out, std::string_view valid_utf8, PercentEncodeSet set,
                            bool space_as_plus = false) {
  for (char ch : valid_utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else if (in_encode_set(c, set)) {
      out.push_back('%');
      // High nibble first: 0x3C gives "%3C".
      out.push_back(hex_upper[c >> 4]);
      out.push_back(hex_upper[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
}

// "file" is special here but has no default port in default_port.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// --- Hosts ------------------------------------------------------------------------

struct Host {
  // Already in its written form: an IPv6 address keeps its brackets and an IPv4 address is dotted
  // decimal.
  std::string text;  // serialized
  HostKind kind = HostKind::none;
};

// Checked on opaque hosts; "%" is absent, so percent escapes pass through opaque hosts unchanged.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Adds every C0 control, "%" and DEL to the host list; applied to domains after IDNA, when no
// escapes should remain.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Shared by domain and opaque host failures.
constexpr char invalid_host[] = "The URL's host is invalid.";

// Takes the text between the brackets and fills eight 16-bit pieces. compress records the piece
// index where "::" stood; after the loop the pieces written after it are moved to the end. Example
// "1::2": "1" goes to piece 0, the second colon sets compress to 2, "2" goes to piece 2, and the
// swap moves it to piece 7, giving 1:0:0:0:0:0:0:2.
Result<Host> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  // Returns -1 past the end, so every check below treats the end of input as a value that matches
  // no character.
  const auto at = [&](std::size_t p) -> int {
    return p < input.size() ? static_cast<unsigned char>(input[p]) : -1;
  };
  constexpr char invalid[] = "The URL's IPv6 address is invalid.";

  // A leading colon is only allowed as "::"; piece 0 counts as a zero piece and compression starts
  // at piece 1.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return fail(invalid);
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  // A ninth piece fails, and a second "::" fails through the compress test.
  while (at(pointer) != -1) {
    if (piece_index == 8) return fail(invalid);
    if (at(pointer) == ':') {
      if (compress != -1) return fail(invalid);
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    // At most four hex digits are read; a fifth digit is neither ".", ":" nor the end, so it fails
    // below.
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    // The digits just read were decimal, not hex: the pointer steps back over them and they are
    // read again as an IPv4 tail, which needs two free pieces (index 6 or less).
    if (at(pointer) == '.') {
      if (length == 0) return fail(invalid);
      pointer -= static_cast<std::size_t>(length);
      if (piece_index > 6) return fail(invalid);
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return fail(invalid);
          }
        }
        if (!is_ascii_digit(at(pointer))) return fail(invalid);
        while (is_ascii_digit(at(pointer))) {
          const int number = at(pointer) - '0';
          // A number that starts with "0" may not have more digits, so "01" fails; each number is
          // at most 255.
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail(invalid);
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail(invalid);
          ++pointer;
        }
        // Two numbers fill one piece: "192.168" gives 0xC0 * 0x100 + 0xA8 = 0xC0A8.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      // Exactly four numbers are needed; the break ends parsing, so the IPv4 tail must come last.
      if (numbers_seen != 4) return fail(invalid);
      break;
    }
    // A colon must be followed by more text, so "1:" fails while "1::" is read as compression on
    // the next pass.
    if (at(pointer) == ':') {
      ++pointer;
      if (at(pointer) == -1) return fail(invalid);
    } else if (at(pointer) != -1) {
      return fail(invalid);
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces written after the compress index to the end of the array, the last one first,
  // leaving zeros in the gap.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail(invalid);
  }

  // Serialize: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1;
  // Starting at 1 means only runs of two or more zero pieces qualify; the strict ">" keeps the
  // first of equal runs. Example 1:0:0:2:0:0:0:3: the run at piece 4 (length 3) wins and the text
  // is "1:0:0:2::3".
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    // At piece 0 both colons are written; elsewhere the piece before has already written its
    // trailing colon, so one more is enough. Skipping to the run's last piece leaves the next
    // piece's colon logic unchanged, and a run that reaches piece 7 ends with "::".
    if (i == best_start) {
      out += (i == 0) ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    static constexpr char hex_lower[] = "0123456789abcdef";
    char digits[4];
    int count = 0;
    unsigned v = address[i];
    // Lower-case hex without leading zeros; the do/while writes "0" for a zero piece.
    do {
      digits[count++] = hex_lower[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (count > 0) out.push_back(digits[--count]);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return Host{std::move(out), HostKind::ipv6};
}

// An IPv4 number in decimal, octal ("0" prefix) or hex ("0x" prefix). Values are capped
// just above 2^32 since anything larger fails anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // "0x" with nothing after it leaves an empty digit string and returns 0; a lone "0" stays
  // decimal. Examples: "0x7f" is 127, "010" is 8, "09" is refused. The value saturates at 2^33, so
  // the 64-bit product never overflows and every saturated value is refused later as above 2^32 -
  // 1.
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : input) {
    const int c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// Always returns at least one part: "" gives one empty part and "a." gives "a" and "".
std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// One trailing empty label (from a final dot) is ignored unless it is the only label. A last label
// of decimal digits counts even when it is not a valid number, so "foo.09" goes to parse_ipv4 and
// is refused there rather than read as a domain.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<Host> parse_ipv4(std::string_view input) {
  constexpr char invalid[] = "The URL's IPv4 address is invalid.";
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(invalid);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return fail(invalid);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(invalid);
  }
  // parts.size() is at most 4 here, so the shift is at least 8 bits: a single number may be up to
  // 2^32 - 1.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return fail(invalid);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return Host{std::move(out), HostKind::ipv4};
}

// The URL Standard's "domain to ASCII", then its forbidden-code-point check.
Result<std::string> ascii_domain_of(std::string_view domain) {
  // Any failure of domain_to_ascii is reported as the same invalid-host error.
  auto result = domain_to_ascii(domain);
  if (!result) return fail(invalid_host);
  for (char ch : *result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) return fail(invalid_host);
  }
  return result;
}

// A leading "[" must have a closing "]" and selects IPv6. Non-special schemes get an opaque host
// that is only checked for forbidden bytes and C0-encoded, with an empty host kept as
// HostKind::empty. Otherwise the text is percent-decoded, repaired to UTF-8, converted to ASCII,
// and read as IPv4 when it ends in a number.
Result<Host> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("The URL's IPv6 address is invalid.");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) {
    for (char ch : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(ch))) return fail(invalid_host);
    }
    Host host;
    host.kind = input.empty() ? HostKind::empty : HostKind::opaque;
    append_percent_encoded(host.text, input, PercentEncodeSet::c0_control);
    return host;
  }
  const std::string domain = utf8_lossy(percent_decode(input));
  auto ascii_domain = ascii_domain_of(domain);
  if (!ascii_domain) return std::unexpected(ascii_domain.error());
  if (ends_in_a_number(*ascii_domain)) return parse_ipv4(*ascii_domain);
  return Host{std::move(*ascii_domain), HostKind::domain};
}

// --- Paths ------------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  // Accepts "C:" and also "C|"; the normalized form below requires ":".
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// The drive letter must end the segment: "C:/x" and "C:" qualify, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// The escape is compared case-insensitively, so "%2E" is a single dot too.
bool is_single_dot_segment(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

}  // namespace

// --- Public encoding helpers -------------------------------------------------------

std::string percent_encode(std::string_view text, PercentEncodeSet set, bool space_as_plus) {
  // Invalid UTF-8 is repaired with utf8_lossy before encoding; the reserve is only the lower
  // bound, since every escape takes three bytes.
  std::string out;
  out.reserve(text.size());
  if (is_valid_utf8(text)) {
    append_percent_encoded(out, text, set, space_as_plus);
  } else {
    append_percent_encoded(out, utf8_lossy(text), set, space_as_plus);
  }
  return out;
}

// Only "%" followed by two hex digits is decoded; "%4" or "%zz" stay as written. The result may be
// invalid UTF-8, so callers pass it through utf8_lossy.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < text.size() && is_ascii_hex_digit(static_cast<unsigned char>(text[i + 1])) &&
        is_ascii_hex_digit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(text[i + 2]))));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The loop runs while start <= size, so the piece after the last "&" is also read; empty pieces
// (from "&&" or a trailing "&") are skipped. "+" becomes a space before decoding, so "%2B" stays a
// literal "+". Example "a=1+2&b" gives a = "1 2" and b = "".
std::vector<FormField> parse_form_urlencoded(std::string_view input) {
  std::vector<FormField> fields;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view piece = input.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    std::string name(piece.substr(0, equals));
    std::string value(equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1));
    for (char& ch : name) {
      if (ch == '+') ch = ' ';
    }
    for (char& ch : value) {
      if (ch == '+') ch = ' ';
    }
    // A value may be a secret (an authorization code): each step's copy is wiped.
    std::string decoded = percent_decode(value);
    // The plus-replaced copy and the decoded copy are both wiped once the next copy is made.
    wipe(value);
    std::string text = utf8_lossy(decoded);
    wipe(decoded);
    fields.push_back({utf8_lossy(percent_decode(name)), std::move(text)});
  }
  return fields;
}

std::string form_urlencode(std::string_view text) {
  return percent_encode(text, PercentEncodeSet::form_urlencoded, true);
}

// Joins fields with "&" and always writes "=", so an empty value gives "name=".
std::string serialize_form_urlencoded(std::span<const FormField> fields) {
  std::string out;
  for (const FormField& field : fields) {
    if (!out.empty()) out.push_back('&');
    out += form_urlencode(field.name);
    out.push_back('=');
    out += form_urlencode(field.value);
  }
  return out;
}

// Only ports that differ from these are kept on a Url (see the port state).
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// --- The parser --------------------------------------------------------------------

class UrlParser {
 public:
  // Bytes up to 0x20 are trimmed from both ends, the rest is repaired to UTF-8, then tab, LF and
  // CR are removed anywhere, so "ht\ntp:" reads as "http:".
  UrlParser(std::string_view input, const Url* base) : base_(base) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string repaired = utf8_lossy(input.substr(begin, end - begin));
    input_.reserve(repaired.size());
    for (char ch : repaired) {
      if (ch != '\t' && ch != '\n' && ch != '\r') input_.push_back(ch);
    }
    wipe(repaired);
  }
  // A URL may carry a secret (an authorization code in its query): the parser's own copies are
  // wiped, never just freed.
  ~UrlParser() {
    // Also wipes the buffer, which may still hold userinfo or query text when parsing fails part
    // way.
    wipe(input_);
    wipe(buffer_);
  }
  UrlParser(const UrlParser&) = delete;
  UrlParser& operator=(const UrlParser&) = delete;

  Result<Url> run();

 private:
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  // Returns -1 for any position outside the input, including the -1 the pointer holds after a
  // state steps back at position 0; -1 is also what states read as the end of input.
  int at(std::ptrdiff_t p) const {
    return (p >= 0 && static_cast<std::size_t>(p) < input_.size())
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(p)])
               : -1;
  }
  // The text after the current character, used to look one byte ahead.
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  std::string_view from_pointer() const {
    const auto p = static_cast<std::size_t>(pointer_);
    return p < input_.size() ? std::string_view(input_).substr(p) : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme_); }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  void set_host(Host host) {
    url_.host_ = std::move(host.text);
    url_.host_kind_ = host.kind;
  }
  void set_empty_host() {
    url_.host_ = std::string();
    url_.host_kind_ = HostKind::empty;
  }
  // Copies the whole authority (credentials, host and port) for relative references that keep the
  // base's authority.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    url_.port_ = base_->port_;
  }

  // The cleaned input from the constructor; wiped on destruction.
  std::string input_;
  // May be null; not owned, and must outlive run().
  const Url* base_;
  Url url_;
  State state_ = State::scheme_start;
  // Holds the scheme, authority, host, port or path segment being read; each state clears it when
  // it hands its content on.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  // Signed so that it can be -1 after a step back at the start; the loop end adds 1 before the
  // next read.
  std::ptrdiff_t pointer_ = 0;
};

// Each pass reads one byte (or -1 at the end) and runs the current state. A state that steps the
// pointer back makes the next state read the same byte, and the pass with -1 is the last one
// unless a state stepped back again.
Result<Url> UrlParser::run() {
  constexpr char no_scheme[] = "The URL has no scheme and no base to resolve it against.";
  constexpr char missing_host[] = "The URL's host is missing.";
  constexpr char invalid_port[] = "The URL's port is invalid.";

  while (true) {
    const int c = at(pointer_);
    switch (state_) {
      // A first byte that is not a letter is handed to no_scheme unchanged.
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer_.push_back(ascii_lower(static_cast<char>(c)));
          state_ = State::scheme;
        } else {
          state_ = State::no_scheme;
          --pointer_;
        }
        break;

      // Scheme letters are stored lower case, so "HTTP:" gives "http".
      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer_);
          buffer_.clear();
          // file goes to its own states; a special scheme equal to the base's may be relative
          // ("http:x" against an http base); other special schemes need an authority; a
          // non-special scheme followed by "/" may have one; anything else has an opaque path,
          // e.g. "mailto:x".
          if (url_.scheme_ == "file") {
            state_ = State::file;
          } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state_ = State::special_relative_or_authority;
          } else if (special()) {
            state_ = State::special_authority_slashes;
          } else if (!remaining().empty() && remaining().front() == '/') {
            state_ = State::path_or_authority;
            ++pointer_;
          } else {
            url_.opaque_path_ = true;
            url_.path_.assign(1, std::string());
            state_ = State::opaque_path;
          }
        } else {
          // Not a scheme after all: the pointer goes to -1 so that the whole input is read again
          // from position 0 as a relative reference, e.g. "a b".
          buffer_.clear();
          state_ = State::no_scheme;
          pointer_ = -1;
        }
        break;

      // Without a base there is nothing to resolve against; a base with an opaque path only
      // accepts a fragment-only reference, which keeps its scheme, path and query.
      case State::no_scheme:
        if (base_ == nullptr || (base_->opaque_path_ && c != '#')) return fail(no_scheme);
        if (base_->opaque_path_ && c == '#') {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state_ = State::fragment;
        } else if (base_->scheme_ != "file") {
          state_ = State::relative;
          --pointer_;
        } else {
          state_ = State::file;
          --pointer_;
        }
        break;

      // "//" starts a new authority; anything else is resolved against the base.
      case State::special_relative_or_authority:
        if (c == '/' && !remaining().empty() && remaining().front() == '/') {
          state_ = State::special_authority_ignore_slashes;
          ++pointer_;
        } else {
          state_ = State::relative;
          --pointer_;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state_ = State::authority;
        } else {
          state_ = State::path;
          --pointer_;
        }
        break;

      case State::relative:
        url_.scheme_ = base_->scheme_;
        if (c == '/') {
          state_ = State::relative_slash;
        } else if (special() && c == '\\') {
          state_ = State::relative_slash;
        } else {
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::fragment;
          } else if (c != -1) {
            url_.query_.reset();
            shorten_path();
            state_ = State::path;
            --pointer_;
          }
        }
        break;

      // A second slash starts a new authority; a single slash keeps the base's authority and
      // starts the path from the root.
      case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state_ = State::authority;
        } else {
          copy_authority_from_base();
          state_ = State::path;
          --pointer_;
        }
        break;

      // Special schemes need no slashes: with or without "//", the authority follows, so "http:h"
      // reads host h when there is no matching base.
      case State::special_authority_slashes:
        if (c == '/' && !remaining().empty() && remaining().front() == '/') {
          state_ = State::special_authority_ignore_slashes;
          ++pointer_;
        } else {
          state_ = State::special_authority_ignore_slashes;
          --pointer_;
        }
        break;

      // Any number of "/" or "\" before the authority are skipped.
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state_ = State::authority;
          --pointer_;
        }
        break;

      // Bytes are buffered until "@" or the end of the authority. At "@" the buffer becomes
      // userinfo: the first ":" seen across all of them splits username from password, and each
      // "@" after the first is kept as "%40" before the buffer. At the end the pointer goes back
      // over the buffer, so the host state reads the same bytes again. Example "u:p@h/x": username
      // "u", password "p", then "h" is reread as the host.
      case State::authority:
        if (c == '@') {
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char ch : buffer_) {
            if (ch == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            std::string& target = password_token_seen_ ? url_.password_ : url_.username_;
            append_percent_encoded(target, std::string_view(&ch, 1), PercentEncodeSet::userinfo);
          }
          buffer_.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return fail(missing_host);
          // Back by the buffer's length plus one, so after the loop's step the pointer is on the
          // first byte of the host.
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::host;
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        // Colons inside brackets belong to an IPv6 address, not to a port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return fail(missing_host);
          auto host = parse_host(buffer_, !special());
          if (!host) return std::unexpected(host.error());
          set_host(std::move(*host));
          buffer_.clear();
          state_ = State::port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --pointer_;
          // Special schemes need a host; other schemes may have an empty one, which parse_host
          // marks as HostKind::empty.
          if (special() && buffer_.empty()) return fail(missing_host);
          auto host = parse_host(buffer_, !special());
          if (!host) return std::unexpected(host.error());
          set_host(std::move(*host));
          buffer_.clear();
          state_ = State::path_start;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer_.push_back(static_cast<char>(c));
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char digit : buffer_) {
              port = port * 10 + static_cast<std::uint32_t>(digit - '0');
              if (port > 65535) return fail(invalid_port);
            }
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          state_ = State::path_start;
          --pointer_;
        } else {
          return fail(invalid_port);
        }
        break;

      // Starts with an empty host. With a file base and no slash the base's host, path and query
      // are copied first, then the new text replaces the query or fragment or extends the path.
      case State::file:
        url_.scheme_ = "file";
        set_empty_host();
        if (c == '/' || c == '\\') {
          state_ = State::file_slash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.host_kind_ = base_->host_kind_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::fragment;
          } else if (c != -1) {
            url_.query_.reset();
            // A reference starting with a drive letter replaces the base path instead of removing
            // its last segment.
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state_ = State::path;
            --pointer_;
          }
        } else {
          state_ = State::path;
          --pointer_;
        }
        break;

      // A single slash against a file base keeps the base's host and, unless the reference has its
      // own drive letter, its drive letter as the first segment.
      case State::file_slash:
        if (c == '/' || c == '\\') {
          state_ = State::file_host;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.host_kind_ = base_->host_kind_;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state_ = State::path;
          --pointer_;
        }
        break;

      // Buffers the host up to a terminator, which is read again by the next state.
      case State::file_host:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (is_windows_drive_letter(buffer_)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state_ = State::path;
          } else if (buffer_.empty()) {
            set_empty_host();
            state_ = State::path_start;
          } else {
            auto host = parse_host(buffer_, false);
            if (!host) return std::unexpected(host.error());
            // "localhost" is written as an empty host.
            if (host->text == "localhost") {
              set_empty_host();
            } else {
              set_host(std::move(*host));
            }
            buffer_.clear();
            state_ = State::path_start;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      // Special schemes always have a path: one leading slash is consumed. For other schemes an
      // empty rest leaves the path empty.
      case State::path_start:
        if (special()) {
          state_ = State::path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          url_.query_ = std::string();
          state_ = State::query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state_ = State::fragment;
        } else if (c != -1) {
          state_ = State::path;
          if (c != '/') --pointer_;
        }
        break;

      // A segment ends at "/", at "\" for special schemes, at "?", "#" or the end. ".." removes
      // the last segment and "." is dropped; at the end of the path both leave an empty segment,
      // so "/a/b/.." gives "/a/". Other bytes are percent-encoded one at a time with the path set.
      case State::path:
        if (c == -1 || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot_segment(buffer_)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot_segment(buffer_) && !slash) {
            url_.path_.emplace_back();
          } else if (!is_single_dot_segment(buffer_)) {
            // The first segment of a file path is normalized, so "C|" becomes "C:".
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
              buffer_[1] = ':';
            }
            url_.path_.push_back(std::move(buffer_));
          }
          buffer_.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::fragment;
          }
        } else {
          const char ch = static_cast<char>(c);
          append_percent_encoded(buffer_, std::string_view(&ch, 1), PercentEncodeSet::path);
        }
        break;

      // All bytes go into one segment; only C0 controls and non-ASCII bytes are encoded.
      case State::opaque_path:
        if (c == '?') {
          url_.query_ = std::string();
          state_ = State::query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state_ = State::fragment;
        } else if (c != -1) {
          const char ch = static_cast<char>(c);
          append_percent_encoded(url_.path_[0], std::string_view(&ch, 1), PercentEncodeSet::c0_control);
        }
        break;

      // The query is buffered raw and encoded in one go, with "'" added for special schemes.
      case State::query:
        if (c == '#' || c == -1) {
          // Reserved for the longest encoding first, so that the query never grows (and frees
          // a copy of itself) while it is written.
          url_.query_->reserve(url_.query_->size() + 3 * buffer_.size());
          append_percent_encoded(*url_.query_, buffer_,
                                 special() ? PercentEncodeSet::special_query : PercentEncodeSet::query);
          buffer_.clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::fragment;
          }
        } else {
          // Reserved once to the whole input's size, so the buffer never reallocates and leaves an
          // unwiped copy of the query behind.
          if (buffer_.capacity() < input_.size()) buffer_.reserve(input_.size());
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      // Bytes are encoded one at a time with the fragment set; the fragment runs to the end of
      // input.
      case State::fragment:
        if (c != -1) {
          const char ch = static_cast<char>(c);
          append_percent_encoded(*url_.fragment_, std::string_view(&ch, 1), PercentEncodeSet::fragment);
        }
        break;
    }

    // Stops after the pass that read position input_.size(), the end.
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    ++pointer_;
  }
  return std::move(url_);
}

// --- Url ---------------------------------------------------------------------------

Result<Url> Url::parse(std::string_view input) { return UrlParser(input, nullptr).run(); }

// The base is only read during the call; the result holds copies of what it takes from it.
Result<Url> Url::parse(std::string_view input, const Url& base) { return UrlParser(input, &base).run(); }

Result<Url> Url::resolve(std::string_view reference) const { return parse(reference, *this); }

// The member wipe hides the free one, so the namespace is named to reach it.
void Url::wipe() {
  tessaryn::wipe(scheme_);
  tessaryn::wipe(username_);
  tessaryn::wipe(password_);
  if (host_) tessaryn::wipe(*host_);
  for (auto& segment : path_) tessaryn::wipe(segment);
  if (query_) tessaryn::wipe(*query_);
  if (fragment_) tessaryn::wipe(*fragment_);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

// Since parsing drops default ports, port_ holds only a non-default port and the default fills in
// otherwise.
std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

// An opaque path is its single string; otherwise each segment is prefixed with "/", so an empty
// path gives "" and { "a", "" } gives "/a/".
std::string Url::path() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const std::string& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::serialize(bool exclude_fragment) const {
  // Reserved up front: the query may be secret, and a text that grew after it was written
  // would leave a copy behind.
  std::string out;
  // The 16 extra bytes cover the separators (":", "//", ":", "@", "?", "#"), a port of up to five
  // digits with its colon, or the "/." prefix.
  std::size_t size = scheme_.size() + username_.size() + password_.size() + 16;
  if (host_) size += host_->size();
  for (const auto& segment : path_) size += segment.size() + 1;
  if (query_) size += query_->size();
  if (fragment_) size += fragment_->size();
  out.reserve(size);
  out += scheme_;
  out.push_back(':');
  if (host_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += *host_;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "web+demo:/.//p" from reading back as a host.
    out += "/.";
  }
  out += path();
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (!exclude_fragment && fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

// A blob URL takes the origin of the http or https URL in its path; other special schemes need a
// host, and "file" never has a tuple origin.
bool Url::has_tuple_origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(path());
    return inner && (inner->scheme_ == "http" || inner->scheme_ == "https") && inner->has_tuple_origin();
  }
  return (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
          scheme_ == "ftp") &&
         host_.has_value();
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  // Every opaque origin is written as "null".
  if (!has_tuple_origin()) return "null";
  std::string out = scheme_ + "://" + *host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::string Url::host_with_port() const {
  if (!host_) return std::string();
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

// An empty query and no query both give "", as does an empty fragment in hash().
std::string Url::search() const {
  if (!query_ || query_->empty()) return std::string();
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return std::string();
  return "#" + *fragment_;
}

// Two opaque origins never match, although both are written as "null".
bool same_origin(const Url& a, const Url& b) {
  if (!a.has_tuple_origin() || !b.has_tuple_origin()) return false;
  return a.origin() == b.origin();
}

}  // namespace tessaryn
