#include "platform/url_scheme.hpp"

namespace tessaryn::platform {

// Accepts a scheme of 1 to 64 characters that starts with an ASCII letter and continues with
// letters, digits, '+', '-' or '.'; "web+tessaryn.x-1" passes, "1abc" fails on its first
// character.
bool is_usable_url_scheme(std::string_view scheme) {
  if (scheme.empty() || scheme.size() > 64) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(scheme.front())) return false;
  for (char c : scheme) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace tessaryn::platform
