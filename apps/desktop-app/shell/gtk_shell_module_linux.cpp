// The entry of the GTK shell library (tessaryn-desktop-gtk.so), which the program opens only
// when it shows its windows.
#include <cstdio>
#include <cstdlib>

#include "gtk_shell_linux.hpp"
#include "shell/shell_factory.hpp"

extern "C" __attribute__((visibility("default"))) void tessaryn_gtk_shell_factory(tessaryn::ShellFactory* out) {
  using namespace tessaryn;
  *out = [](ShellBuilder builder, const AppContext& context) -> Result<BuiltShell> {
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
