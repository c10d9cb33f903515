/*
 * Records component health in the guard's component table under its mutex and returns no notice,
 * so each report here is silent and drop_health_notice only discards the empty result. It also
 * maps inspection error text to a problem code and detector type keys to the words notifications
 * use.
 */
#include "protection/guard_reports_interim.hpp"

#include <mutex>

#include "base/text.hpp"

namespace tessaryn {

std::optional<HealthNotice> report_component_problem(PasteGuardState& guard, ProtectionComponent component,
                                                     ComponentProblemCode code, std::string detail,
                                                     std::uint64_t elapsed_ms) {
  std::lock_guard lock(guard.components_mutex);
  // operator[] creates the entry when this component has none yet.
  auto& entry = guard.components[component];
  entry.state = ComponentHealthState::Degraded;
  entry.code = code;
  entry.detail = std::move(detail);
  entry.since = elapsed_ms;
  return std::nullopt;
}

std::optional<HealthNotice> report_component_restored(PasteGuardState& guard, ProtectionComponent component,
                                                      std::uint64_t elapsed_ms) {
  std::lock_guard lock(guard.components_mutex);
  auto& entry = guard.components[component];
  // The whole entry is overwritten rather than single fields, so nothing from an earlier degraded
  // report survives.
  entry = ComponentHealth{std::nullopt, elapsed_ms, false, ComponentHealthState::Healthy, std::nullopt};
  return std::nullopt;
}

ComponentProblemCode classify_inspection_error(std::string_view text) {
  const std::string lower = ascii_lower(text);
  // Matching is ASCII case-insensitive: "Service NOT READY" gives IpcUnavailable, as does any text
  // containing "did not respond"; everything else, including empty text, is Internal.
  if (lower.find("not ready") != std::string::npos || lower.find("did not respond") != std::string::npos) {
    return ComponentProblemCode::IpcUnavailable;
  }
  return ComponentProblemCode::Internal;
}

}  // namespace tessaryn

namespace tessaryn {

std::string detector_type_label(std::string_view type) {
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
  for (const auto& [key, label] : labels) {
    // Keys match exactly and case-sensitively: "email" finds no entry and comes back unchanged.
    if (key == type) return std::string(label);
  }
  return std::string(type);
}

}  // namespace tessaryn
