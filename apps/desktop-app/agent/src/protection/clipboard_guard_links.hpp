#pragma once
// What the clipboard decisions need of the protection guard's health and last error. Interim
// forms until the guard's own reporting lands; the guard's header replaces this one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protection/accessibility_guard.hpp"

namespace tessaryn {

void set_guard_last_error(PasteGuardState& guard, std::optional<std::string> error);
void set_guard_running(PasteGuardState& guard, bool running);
ComponentProblemCode classify_inspection_error(std::string_view text);
void report_component_problem(PasteGuardState& guard, ProtectionComponent component, ComponentProblemCode code,
                              std::string detail, std::uint64_t elapsed_ms);
void report_component_restored(PasteGuardState& guard, ProtectionComponent component, std::uint64_t elapsed_ms);

}  // namespace tessaryn
