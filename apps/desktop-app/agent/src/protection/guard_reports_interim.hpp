#pragma once
// Component health reporting as file observation uses it, until the guard's own reporting lands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protection/accessibility_guard.hpp"

namespace tessaryn {

struct HealthNotice {
  std::string title;
  std::string body;
  std::uint8_t kind = 0;  // 0 unavailable, 1 restored
  ProtectionComponent component = ProtectionComponent::PolicyService;
};

std::optional<HealthNotice> report_component_problem(PasteGuardState& guard, ProtectionComponent component,
                                                     ComponentProblemCode code, std::string detail,
                                                     std::uint64_t elapsed_ms);
std::optional<HealthNotice> report_component_restored(PasteGuardState& guard, ProtectionComponent component,
                                                      std::uint64_t elapsed_ms);
inline void drop_health_notice(std::optional<HealthNotice>) {}
ComponentProblemCode classify_inspection_error(std::string_view text);

}  // namespace tessaryn

namespace tessaryn {
// The words a notification uses for a detector type; an unknown type is shown unchanged.
std::string detector_type_label(std::string_view type);
}  // namespace tessaryn
