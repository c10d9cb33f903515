/*
 * Maps detector type codes to the readable labels used in clipboard notifications; codes without a
 * label pass through unchanged.
 */
#include "guard/detector_labels.hpp"

#include <utility>

namespace tessaryn {

std::string_view detector_type_label(std::string_view type) {
  static constexpr std::pair<std::string_view, std::string_view> labels[] = {
      {"US_SSN", "US Social Security number"}, {"UK_NINO", "UK National Insurance number"},
      {"BR_CPF", "Brazilian CPF"},             {"PL_PESEL", "PESEL number"},
      {"UK_NHS_NUMBER", "NHS number"},         {"EMAIL", "email address"},
      {"PHONE", "phone number"},               {"CREDIT_CARD", "payment card number"},
      {"IBAN", "bank account (IBAN)"},         {"AWS_KEY", "AWS access key"},
      {"GCP_KEY", "Google Cloud key"},         {"PRIVATE_KEY", "private key"},
      {"API_TOKEN", "API credential"},         {"PASSWORD", "password"},
      {"SOURCE_CODE", "source code"},          {"PII_NAME", "personal name"},
      {"PHI", "health information"},           {"FINANCIAL", "financial data"},
      {"LEGAL", "legal content"},              {"IP_ADDRESS", "IP address"},
      {"CUSTOM", "content matching a custom rule"},
  };
  // A linear search over a fixed table with exact, case-sensitive matching. An unmatched code is
  // returned as the same view, so it refers to the caller's storage.
  for (const auto& [key, label] : labels) {
    if (key == type) return label;
  }
  return type;
}

}  // namespace tessaryn
