#include "platform/executable.hpp"
#include "platform/shared_library.hpp"
#include "shell/shell_factory.hpp"

namespace tessaryn {

namespace {

// The GTK shell lives in a library beside the program (see gtk_shell_module_linux.cpp), opened
// on the first window so that a process that never shows one never loads GTK.
constexpr const char* gtk_shell_library = "tessaryn-desktop-gtk.so";
using GtkShellEntry = void(ShellFactory*);

Result<ShellFactory> load_gtk_shell_factory() {
  auto executable = platform::current_executable_path();
  if (!executable) return fail("The window shell could not be found: " + executable.error().message);
  auto library = platform::SharedLibrary::open((executable->parent_path() / gtk_shell_library).string());
  if (!library) return fail(library.error());
  GtkShellEntry* entry = nullptr;
  if (!library->bind(entry, "tessaryn_gtk_shell_factory")) {
    return fail(std::string("The window shell library ") + gtk_shell_library + " has no entry.");
  }
  ShellFactory factory;
  entry(&factory);
  return factory;
}

}  // namespace

ShellFactory platform_shell_factory() {
  return [](ShellBuilder builder, const AppContext& context) -> Result<BuiltShell> {
    static const Result<ShellFactory> loaded = load_gtk_shell_factory();
    if (!loaded) return fail(loaded.error());
    return (*loaded)(std::move(builder), context);
  };
}

}  // namespace tessaryn
