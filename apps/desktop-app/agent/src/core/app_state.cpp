#include "core/app_state.hpp"

#include <cstdio>
#include <cstdlib>

#include "shell/shell.hpp"

namespace tessaryn {

AppState clone_app_state(const AppState& state) { return state; }

void manage_app_state(Shell& app, const AppState& state) { app.manage(std::make_shared<AppState>(state)); }

AppState& get_app_state(Shell& app) {
  auto* state = static_cast<AppState*>(app.managed_state());
  if (state == nullptr) {
    // The state is managed before the shell starts; reaching here is a programming error.
    std::fputs("The application state is not managed by the shell.\n", stderr);
    std::abort();
  }
  return *state;
}

AppState& get_app_state(const std::shared_ptr<Shell>& app) { return get_app_state(*app); }

}  // namespace tessaryn
