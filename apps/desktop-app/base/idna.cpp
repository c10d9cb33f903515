/*
 * Converts a domain name to its ASCII form using the Unicode tables included below, each sorted by
 * code point and binary-searched. domain_to_ascii maps each code point by its status, normalises
 * the text to NFC, splits it at dots and Punycode-decodes any "xn--" label. It checks every label
 * for form and joiners, and for the bidi rule when the domain holds right-to-left text. It then
 * rejoins the labels, Punycode-encoding those beyond ASCII. ASCII input without an "xn--" label
 * skips all this and is only lower-cased.
 */
#include "base/idna.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/text.hpp"

namespace tessaryn {

namespace {

enum IdnaStatus : std::uint8_t { V, M, D, I, X };  // valid, mapped, deviation, ignored, disallowed

// One row per run of code points sharing a status; offset and length locate the replacement in
// mapping_pool and are read only for M rows.
struct MappingRow {
  char32_t first;
  IdnaStatus status;
  std::uint32_t offset;
  std::uint32_t length;
};
// Sorted, disjoint ranges; code points outside every range have class 0.
struct CombiningRange {
  char32_t first;
  char32_t last;
  std::uint8_t combining_class;
};
// Sorted by code_point for lower_bound; offset and length locate the decomposition in
// decomposition_pool.
struct Decomposition {
  char32_t code_point;
  std::uint32_t offset;
  std::uint32_t length;
};
struct Composition {
  char32_t first;
  char32_t second;
  char32_t composite;
};
struct CodePointRange {
  char32_t first;
  char32_t last;
};
enum class Bidi : std::uint8_t { other, L, R, AL, AN, EN, ES, CS, ET, ON, BN, NSM };
struct BidiRow {
  char32_t first;
  Bidi bidi;
};
enum class Joining : std::uint8_t { none, left, dual, right, transparent };
struct JoiningRange {
  char32_t first;
  char32_t last;
  Joining joining;
};

#include "base/idna_tables.inc"

constexpr char invalid_domain[] = "The domain name is not a valid international domain name.";

// The row holding `cp` in a table whose rows each run up to the next row's first code point.
template <typename Row, std::size_t N>
const Row& row_of(const Row (&rows)[N], char32_t cp) {
  // upper_bound finds the first row starting after cp, so the row before it covers cp; e.g. rows
  // starting at 0 and 0x80 give the 0x80 row for 0x100.
  const Row* it = std::upper_bound(std::begin(rows), std::end(rows), cp,
                                   [](char32_t value, const Row& row) { return value < row.first; });
  return *(it - 1);  // the first row starts at 0
}

// The range holding `cp` in a table of disjoint sorted ranges, or null.
template <typename Range, std::size_t N>
const Range* range_of(const Range (&ranges)[N], char32_t cp) {
  const Range* it = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                                     [](char32_t value, const Range& range) { return value < range.first; });
  // cp precedes every range.
  if (it == std::begin(ranges)) return nullptr;
  --it;
  // Otherwise cp falls in the gap after the nearest range.
  return cp <= it->last ? it : nullptr;
}

int combining_class(char32_t cp) {
  const auto* range = range_of(combining_ranges, cp);
  return range ? range->combining_class : 0;
}

bool is_mark(char32_t cp) { return range_of(mark_ranges, cp) != nullptr; }

Bidi bidi_class(char32_t cp) { return row_of(bidi_rows, cp).bidi; }

Joining joining_type(char32_t cp) {
  const auto* range = range_of(joining_ranges, cp);
  return range ? range->joining : Joining::none;
}

// --- NFC ---------------------------------------------------------------------------

constexpr char32_t hangul_s_base = 0xAC00, hangul_l_base = 0x1100, hangul_v_base = 0x1161,
                   hangul_t_base = 0x11A7;
// Hangul syllables are computed rather than tabled: 21 × 28 = 588 syllables per leading consonant,
// 19 × 588 = 11172 in all.
constexpr char32_t hangul_l_count = 19, hangul_v_count = 21, hangul_t_count = 28;
constexpr char32_t hangul_n_count = hangul_v_count * hangul_t_count;
constexpr char32_t hangul_s_count = hangul_l_count * hangul_n_count;

void decompose(char32_t cp, std::u32string& out) {
  if (cp >= hangul_s_base && cp < hangul_s_base + hangul_s_count) {
    // E.g. U+AC01: s = 1, so leading 0x1100, vowel 0x1161 + (1 % 588) / 28 = 0x1161, and trailing
    // 0x11A7 + 1 = 0x11A8.
    const char32_t s = cp - hangul_s_base;
    out.push_back(hangul_l_base + s / hangul_n_count);
    out.push_back(hangul_v_base + (s % hangul_n_count) / hangul_t_count);
    // A remainder of 0 means no trailing consonant, so an LV syllable decomposes to two code
    // points.
    if (s % hangul_t_count != 0) out.push_back(hangul_t_base + s % hangul_t_count);
    return;
  }
  const Decomposition* it =
      std::lower_bound(std::begin(decompositions), std::end(decompositions), cp,
                       [](const Decomposition& d, char32_t value) { return d.code_point < value; });
  if (it != std::end(decompositions) && it->code_point == cp) {
    out.append(decomposition_pool + it->offset, it->length);
  } else {
    out.push_back(cp);
  }
}

std::optional<char32_t> compose(char32_t first, char32_t second) {
  if (first >= hangul_l_base && first < hangul_l_base + hangul_l_count && second >= hangul_v_base &&
      second < hangul_v_base + hangul_v_count) {
    // A leading consonant and a vowel make an LV syllable: 0x1100 with 0x1161 gives 0xAC00.
    return hangul_s_base + ((first - hangul_l_base) * hangul_v_count + (second - hangul_v_base)) * hangul_t_count;
  }
  // Only an LV syllable (remainder 0) takes a trailing consonant; 0x11A7 itself is excluded, so
  // 0xAC00 with 0x11A8 gives 0xAC01.
  if (first >= hangul_s_base && first < hangul_s_base + hangul_s_count && (first - hangul_s_base) % hangul_t_count == 0 &&
      second > hangul_t_base && second < hangul_t_base + hangul_t_count) {
    return first + (second - hangul_t_base);
  }
  const Composition* it = std::lower_bound(
      std::begin(compositions), std::end(compositions), std::pair{first, second},
      [](const Composition& c, std::pair<char32_t, char32_t> key) {
        return c.first != key.first ? c.first < key.first : c.second < key.second;
      });
  if (it != std::end(compositions) && it->first == first && it->second == second) return it->composite;
  return std::nullopt;
}

std::u32string nfc(std::u32string_view text) {
  std::u32string decomposed;
  decomposed.reserve(text.size());
  for (char32_t cp : text) decompose(cp, decomposed);
  // Canonical order: each run of non-starters sorted by class, stably.
  for (std::size_t i = 0; i < decomposed.size();) {
    if (combining_class(decomposed[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < decomposed.size() && combining_class(decomposed[end]) != 0) ++end;
    // Stable, so marks of equal class keep their relative order.
    std::stable_sort(decomposed.begin() + static_cast<std::ptrdiff_t>(i),
                     decomposed.begin() + static_cast<std::ptrdiff_t>(end),
                     [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
    i = end;
  }
  // Canonical composition: a character joins the last starter unless something between them
  // blocks it (a starter, or a mark of the same or a higher class).
  std::u32string out;
  out.reserve(decomposed.size());
  std::optional<std::size_t> starter;
  int last_class = 0;
  for (char32_t cp : decomposed) {
    const int cls = combining_class(cp);
    if (starter) {
      const bool adjacent = out.size() == *starter + 1;
      // Joins when directly next to the starter, or when the previous kept mark has a lower class
      // than cp; a starter after marks never composes, as class 0 is never above.
      if (adjacent || (last_class != 0 && last_class < cls)) {
        if (auto composite = compose(out[*starter], cp)) {
          out[*starter] = *composite;
          // A composed character is not appended, so last_class is untouched and it blocks
          // nothing.
          continue;
        }
      }
    }
    if (cls == 0) starter = out.size();
    out.push_back(cp);
    last_class = cls;
  }
  return out;
}

// --- Punycode (RFC 3492) ------------------------------------------------------------

constexpr std::uint32_t puny_base = 36, puny_tmin = 1, puny_tmax = 26, puny_skew = 38, puny_damp = 700,
                        puny_initial_bias = 72, puny_initial_n = 128;
constexpr std::uint32_t puny_max = 0x7FFFFFFF;

// Bias adaptation after each coded delta: the first delta is divided by puny_damp, later ones
// halved, then scaled for the number of code points so far.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / puny_damp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((puny_base - puny_tmin) * puny_tmax) / 2) {
    delta /= puny_base - puny_tmin;
    k += puny_base;
  }
  return k + (puny_base - puny_tmin + 1) * delta / (delta + puny_skew);
}

// Clamps k − bias into [puny_tmin, puny_tmax]; e.g. with bias 72, k 36 gives 1 and k 108 gives 26.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  return k <= bias ? puny_tmin : (k >= bias + puny_tmax ? puny_tmax : k - bias);
}

// Decodes the part after "xn--"; false when it is not well-formed Punycode.
bool punycode_decode(std::u32string_view input, std::u32string& output) {
  // Everything before the last hyphen is the literal ASCII part; the rest encodes insertions.
  const std::size_t delimiter = input.rfind(U'-');
  std::size_t in = 0;
  // A delimiter with nothing before it is not one: it is read as a digit, and fails.
  if (delimiter != std::u32string_view::npos && delimiter > 0) {
    for (std::size_t i = 0; i < delimiter; ++i) {
      if (input[i] >= 0x80) return false;
      output.push_back(input[i]);
    }
    in = delimiter + 1;
  }
  // n is the code point and i the insertion position, both accumulated across deltas.
  std::uint32_t n = puny_initial_n, i = 0, bias = puny_initial_bias;
  while (in < input.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    // Reads one variable-length number, least significant digit first, each digit weighted by w.
    for (std::uint32_t k = puny_base;; k += puny_base) {
      if (in >= input.size()) return false;
      const char32_t c = input[in++];
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0' + 26;
      } else if (c >= 'a' && c <= 'z') {
        digit = c - 'a';
      } else if (c >= 'A' && c <= 'Z') {
        digit = c - 'A';
      } else {
        return false;
      }
      // Both checks bound i + digit × w and w × (36 − t) by puny_max before computing them, so the
      // 32-bit arithmetic cannot wrap.
      if (digit > (puny_max - i) / w) return false;
      i += digit * w;
      const std::uint32_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > puny_max / (puny_base - t)) return false;
      w *= puny_base - t;
    }
    const auto points = static_cast<std::uint32_t>(output.size() + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    // The quotient advances the code point and the remainder is the position among output.size() +
    // 1 slots; the check keeps n within puny_max.
    if (i / points > puny_max - n) return false;
    n += i / points;
    i %= points;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    output.insert(output.begin() + i, n);
    ++i;
  }
  return true;
}

char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Encodes a label; false on overflow (a label far beyond any length a name can have).
bool punycode_encode(std::u32string_view input, std::string& output) {
  std::uint32_t basic = 0;
  for (char32_t c : input) {
    if (c < 0x80) {
      output.push_back(static_cast<char>(c));
      ++basic;
    }
  }
  // The hyphen is written only when a literal part exists, since the decoder does not take a
  // leading hyphen as the delimiter.
  if (basic > 0) output.push_back('-');
  std::uint32_t n = puny_initial_n, delta = 0, bias = puny_initial_bias, handled = basic;
  const auto length = static_cast<std::uint32_t>(input.size());
  while (handled < length) {
    char32_t m = 0x10FFFF + 1;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    if (m - n > (puny_max - delta) / (handled + 1)) return false;
    // delta counts every skipped (value, position) pair: handled + 1 positions for each value from
    // n up to m.
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n) {
        if (delta == puny_max) return false;
        ++delta;
      }
      if (c == n) {
        // Example: "ü" alone: basic 0, delta (0xFC − 128) × 1 = 124; with bias 72, t is 1, 1, then
        // 26, giving digits 19 ('t'), 3 ('d') and 0 ('a'), so the label becomes "xn--tda".
        std::uint32_t q = delta;
        for (std::uint32_t k = puny_base;; k += puny_base) {
          const std::uint32_t t = threshold(k, bias);
          if (q < t) break;
          output.push_back(encode_digit(t + (q - t) % (puny_base - t)));
          q = (q - t) / (puny_base - t);
        }
        output.push_back(encode_digit(q));
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return true;
}

// --- Validity ------------------------------------------------------------------------

bool starts_with_ace_prefix(std::u32string_view label) {
  return label.size() >= 4 && label[0] == 'x' && label[1] == 'n' && label[2] == '-' && label[3] == '-';
}

bool is_ascii(std::u32string_view text) {
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; });
}

// The joiner rules: U+200C after a virama or between joining letters (transparent ones
// skipped); U+200D only after a virama.
bool joiners_allowed(std::u32string_view label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != 0x200C && label[i] != 0x200D) continue;
    // Class 9 is taken as a virama; either joiner is allowed straight after one.
    if (i > 0 && combining_class(label[i - 1]) == 9) continue;
    // Not after a virama, U+200D fails outright; U+200C must sit between a left- or dual-joining
    // letter and a right- or dual-joining one, skipping transparent ones on both sides.
    if (label[i] == 0x200D) return false;
    std::size_t before = i;
    while (before > 0 && joining_type(label[before - 1]) == Joining::transparent) --before;
    if (before == 0) return false;
    const Joining left = joining_type(label[before - 1]);
    if (left != Joining::left && left != Joining::dual) return false;
    std::size_t after = i + 1;
    while (after < label.size() && joining_type(label[after]) == Joining::transparent) ++after;
    if (after == label.size()) return false;
    const Joining right = joining_type(label[after]);
    if (right != Joining::right && right != Joining::dual) return false;
  }
  return true;
}

// The six conditions of the bidi rule for one label of a domain that holds right-to-left text.
bool satisfies_bidi_rule(std::u32string_view label) {
  // Only called on non-empty labels; the first character must be L, R or AL.
  const Bidi first = bidi_class(label.front());
  if (first != Bidi::L && first != Bidi::R && first != Bidi::AL) return false;
  std::size_t end = label.size();
  while (end > 0 && bidi_class(label[end - 1]) == Bidi::NSM) --end;
  if (end == 0) return false;
  const Bidi last = bidi_class(label[end - 1]);
  // A left-to-right label may hold only these classes and must end in L or EN.
  if (first == Bidi::L) {
    for (char32_t c : label) {
      switch (bidi_class(c)) {
        case Bidi::L: case Bidi::EN: case Bidi::ES: case Bidi::CS: case Bidi::ET: case Bidi::ON:
        case Bidi::BN: case Bidi::NSM:
          break;
        default:
          return false;
      }
    }
    return last == Bidi::L || last == Bidi::EN;
  }
  // A right-to-left label may not hold L and may not mix European and Arabic digits; it must end
  // in R, AL, EN or AN.
  bool european_digits = false, arabic_digits = false;
  for (char32_t c : label) {
    switch (bidi_class(c)) {
      case Bidi::EN:
        european_digits = true;
        break;
      case Bidi::AN:
        arabic_digits = true;
        break;
      case Bidi::R: case Bidi::AL: case Bidi::ES: case Bidi::CS: case Bidi::ET: case Bidi::ON:
      case Bidi::BN: case Bidi::NSM:
        break;
      default:
        return false;
    }
  }
  if (european_digits && arabic_digits) return false;
  return last == Bidi::R || last == Bidi::AL || last == Bidi::EN || last == Bidi::AN;
}

// The checks every label passes whatever its origin (bidi aside, which needs the whole domain).
bool label_is_valid(std::u32string_view label) {
  // Must already be NFC; this matters for labels decoded from Punycode, which skip the
  // normalisation step.
  if (nfc(label) != label) return false;
  // Without hyphen checks a label must still not look like an ACE label.
  if (starts_with_ace_prefix(label)) return false;
  if (is_mark(label.front())) return false;
  for (char32_t c : label) {
    // A dot can only come from a decoded label, since the domain was split at dots.
    if (c == '.') return false;
    const IdnaStatus status = row_of(mapping_rows, c).status;
    // Decoded labels skipped mapping, so each code point must be one that mapping would keep
    // unchanged.
    if (status != V && status != D) return false;
  }
  return joiners_allowed(label);
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_at(text, pos);
    out.push_back(step.code_point);
    pos += step.length;
  }
  return out;
}

// Full processing is needed for any byte above 0x7F or any label starting with "xn--" in any
// letter case.
bool needs_processing(std::string_view domain) {
  for (std::size_t i = 0; i < domain.size(); ++i) {
    if (static_cast<unsigned char>(domain[i]) >= 0x80) return true;
    if ((i == 0 || domain[i - 1] == '.') && domain.size() - i >= 4 &&
        ascii_iequals(domain.substr(i, 4), "xn--")) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view idna_unicode_version() { return unicode_version; }

Result<std::string> domain_to_ascii(std::string_view domain) {
  if (!needs_processing(domain)) {
    // Every ASCII code point maps to itself or its lower case and none is right-to-left, so
    // this is what the full processing gives.
    std::string lowered = ascii_lower(domain);
    // An empty name fails; other ASCII input, such as "Example.COM", comes back lower-cased as
    // "example.com".
    if (lowered.empty()) return fail(invalid_domain);
    return lowered;
  }

  // Map (nontransitional: deviations stay), then normalise.
  std::u32string mapped;
  for (char32_t cp : decode_utf8(domain)) {
    const MappingRow& row = row_of(mapping_rows, cp);
    switch (row.status) {
      case V:
      case D:
        mapped.push_back(cp);
        break;
      case M:
        mapped.append(mapping_pool + row.offset, row.length);
        break;
      case I:
        break;
      case X:
        return fail(invalid_domain);
    }
  }
  // Normalised once for the whole mapped text, before splitting, so labels not from Punycode are
  // already NFC.
  const std::u32string normalized = nfc(mapped);

  struct Label {
    std::u32string text;    // as Unicode
    std::string ascii;      // the original text of an "xn--" label, else empty
  };
  std::vector<Label> labels;
  // Splits at every dot; consecutive or trailing dots give empty labels, which are kept and
  // rejoined with their dots.
  for (std::size_t start = 0;;) {
    const std::size_t dot = normalized.find(U'.', start);
    const std::u32string_view piece =
        std::u32string_view(normalized).substr(start, dot == std::u32string::npos ? std::u32string::npos : dot - start);
    Label label;
    if (starts_with_ace_prefix(piece)) {
      if (!is_ascii(piece)) return fail(invalid_domain);
      if (!punycode_decode(piece.substr(4), label.text)) return fail(invalid_domain);
      // An "xn--" label must stand for text beyond ASCII.
      if (label.text.empty() || is_ascii(label.text)) return fail(invalid_domain);
      // The label's own text is kept for output, so a valid "xn--" label is emitted as it came,
      // not re-encoded.
      for (char32_t c : piece) label.ascii.push_back(static_cast<char>(c));
    } else {
      label.text = piece;
    }
    if (!label.text.empty() && !label_is_valid(label.text)) return fail(invalid_domain);
    labels.push_back(std::move(label));
    if (dot == std::u32string::npos) break;
    start = dot + 1;
  }

  // The bidi rule applies to every label once any label holds R, AL or AN text.
  const bool right_to_left = std::any_of(labels.begin(), labels.end(), [](const Label& label) {
    return std::any_of(label.text.begin(), label.text.end(), [](char32_t c) {
      const Bidi bidi = bidi_class(c);
      return bidi == Bidi::R || bidi == Bidi::AL || bidi == Bidi::AN;
    });
  });

  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const Label& label = labels[i];
    if (right_to_left && !label.text.empty() && !satisfies_bidi_rule(label.text)) return fail(invalid_domain);
    if (i > 0) out.push_back('.');
    if (!label.ascii.empty()) {
      out += label.ascii;
    } else if (is_ascii(label.text)) {
      for (char32_t c : label.text) out.push_back(static_cast<char>(c));
    } else {
      out += "xn--";
      if (!punycode_encode(label.text, out)) return fail(invalid_domain);
    }
  }
  // Fails when every label was empty and no dot was written, e.g. an input made only of ignored
  // code points.
  if (out.empty()) return fail(invalid_domain);
  return out;
}

}  // namespace tessaryn
