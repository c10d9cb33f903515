/*
 * Updates the guard's last error, running flag and per-component health, and maps inspection error
 * text to a problem code. Each update holds only its own field's lock and raises the status-change
 * signal after releasing it.
 */
#include "protection/clipboard_guard_links.hpp"

#include "base/text.hpp"
#include "core/status_signal.hpp"

namespace tessaryn {

void set_guard_last_error(PasteGuardState& guard, std::optional<std::string> error) {
  bool changed = false;
  {
    std::lock_guard lock(guard.last_error_mutex);
    // Compared before the move, so storing the same error again, or none after none, raises no
    // signal.
    changed = guard.last_error != error;
    guard.last_error = std::move(error);
  }
  if (changed) notify_status_changed();
}

void set_guard_running(PasteGuardState& guard, bool running) {
  // exchange returns the previous value, so the signal fires only when the flag actually flips.
  if (guard.running.exchange(running) != running) notify_status_changed();
}

ComponentProblemCode classify_inspection_error(std::string_view text) {
  // Case-insensitive, and the first match wins in this order; for example "Policy unavailable:
  // rejected" yields IpcRejected because the rejection check comes before the policy check.
  const std::string lower = ascii_lower(text);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (has("is not ready") || has("did not respond")) return ComponentProblemCode::IpcUnavailable;
  if (has("rejected")) return ComponentProblemCode::IpcRejected;
  if (has("malformed") || has("not valid base64") || has("could not be encoded") || has("signature"))
    return ComponentProblemCode::InvalidResponse;
  if (has("policy") && has("unavailable")) return ComponentProblemCode::PolicyUnavailable;
  if (has("unsupported")) return ComponentProblemCode::UnsupportedFormat;
  if (has("permission") || has("access is denied")) return ComponentProblemCode::AccessDenied;
  return ComponentProblemCode::Internal;
}

void report_component_problem(PasteGuardState& guard, ProtectionComponent component, ComponentProblemCode code,
                              std::string detail, std::uint64_t elapsed_ms) {
  {
    std::lock_guard lock(guard.components_mutex);
    // operator[] adds an entry for a component not yet recorded; a problem always overwrites
    // state, code, detail and time, and always signals.
    auto& entry = guard.components[component];
    entry.state = ComponentHealthState::Degraded;
    entry.code = code;
    entry.detail = std::move(detail);
    entry.since = elapsed_ms;
  }
  notify_status_changed();
}

void report_component_restored(PasteGuardState& guard, ProtectionComponent component, std::uint64_t elapsed_ms) {
  {
    std::lock_guard lock(guard.components_mutex);
    auto& entry = guard.components[component];
    // since is kept while the entry is already Healthy: a Healthy entry since 1200 restored at
    // 5000 stays at 1200, while a Degraded one moves to 5000. Code, detail and notified are then
    // cleared.
    if (entry.state != ComponentHealthState::Healthy) entry.since = elapsed_ms;
    entry = ComponentHealth{std::nullopt, entry.since, false, ComponentHealthState::Healthy, std::nullopt};
  }
  notify_status_changed();
}

}  // namespace tessaryn
