#include <cstdio>
#include <cstdlib>

#include "shell/shell_factory.hpp"
#include "gtk_shell_linux.hpp"

namespace tessaryn {

ShellFactory platform_shell_factory() {
  return [](ShellBuilder builder, const AppContext& context) -> Result<BuiltShell> {
    auto created = GtkShell::create(std::move(builder), context);
    if (!created) return fail(created.error());
    if (created->forwarded) {
      // The running instance took this launch; nothing of this process is left to start.
      return BuiltShell{nullptr, [](RunEventHandler) {}};
    }
    std::shared_ptr<GtkShell> shell = created->shell;
    return BuiltShell{shell, [shell](RunEventHandler run_event) {
                        const int code = shell->run(std::move(run_event));
                        // Tasks and the protection threads end with the process, not before it:
                        // nothing is unwound under them.
                        std::fflush(nullptr);
                        std::_Exit(code);
                      }};
  };
}

}  // namespace tessaryn
