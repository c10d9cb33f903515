#include "agent_shell.hpp"

namespace tessaryn {

ShellFactory platform_shell_factory() {
  return [](ShellBuilder, const AppContext&) -> Result<BuiltShell> {
    return fail("The window shell is not available in this build.");
  };
}

}  // namespace tessaryn
