#include <memory>
#include <thread>

#include "platform/process.hpp"
#include "platform/url_opener.hpp"

namespace tessaryn::platform {
namespace {

Result<ChildProcess> start(ProcessLauncher& launcher, std::string program,
                           std::vector<std::string> args) {
  SpawnOptions options;
  options.program = std::move(program);
  options.search_path = true;
  options.args = std::move(args);
  // The desktop's handler needs the session's display and bus variables.
  options.inherit_environment = true;
  return launcher.spawn(options);
}

}  // namespace

Status open_url(std::string_view url, ProcessLauncher& launcher) {
  auto address = openable_url(url);
  if (!address) return fail(address.error());
  auto child = start(launcher, "xdg-open", {*address});
  if (!child) child = start(launcher, "gio", {"open", *address});
  if (!child) return fail("No program to open web addresses could be started: " + child.error());
  // The opener may run as long as the browser it started; it is waited for elsewhere so that it
  // is reaped without holding up the caller (and is not killed with its handle).
  std::thread([process = std::make_shared<ChildProcess>(std::move(*child))] {
    (void)process->wait();
  }).detach();
  return {};
}

Status open_url(std::string_view url) { return open_url(url, system_process_launcher()); }

}  // namespace tessaryn::platform
