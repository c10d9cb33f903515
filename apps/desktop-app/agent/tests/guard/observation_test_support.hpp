#pragma once
// Helpers shared by the file observation tests.
#include "guard/accessibility_guard.hpp"

namespace tessaryn::testing {

// How many observation permits are free now (taken and given back to count them).
inline unsigned free_permits(PasteGuardState& guard) {
  auto a = try_take_observation_permit(guard);
  auto b = try_take_observation_permit(guard);
  return (a ? 1u : 0u) + (b ? 1u : 0u);
}

}  // namespace tessaryn::testing
