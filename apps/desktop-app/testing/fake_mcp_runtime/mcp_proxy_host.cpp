// The desktop agent's proxy mode with the loopback test signer in place of the trust
// subsystem's, for end-to-end tests and the start-up benchmark of a real process. The MCP
// credential and the roaming folder come from TESSARYN_TEST_MCP_CREDENTIAL and
// TESSARYN_TEST_ROAMING (a test program only; the product reads neither).
#include <cstdlib>
#include <string>
#include <vector>

#include "lib.hpp"
#include "mcp/mcp_proxy.hpp"
#include "platform/command_line.hpp"
#include "platform/known_folders.hpp"
#include "testing/fake_mcp_runtime/loopback_test_signer.hpp"

int main(int argc, char** argv) {
  using namespace tessaryn;
  std::vector<std::string> arguments = platform::process_arguments(argc, argv);
  if (!is_mcp_proxy_mode(arguments)) return 2;
  arguments.erase(arguments.begin());
  McpProxyServices services = system_mcp_proxy_services(testing::start_loopback_test_signer);
  services.read_mcp_credential = []() -> Result<SecretString> {
    auto value = platform::system_environment_variable("TESSARYN_TEST_MCP_CREDENTIAL");
    if (!value) return fail("This device does not have an active MCP service credential.");
    return SecretString(*value);
  };
  if (auto roaming = platform::system_environment_variable("TESSARYN_TEST_ROAMING")) {
    services.roaming_app_data = [path = std::filesystem::path(*roaming)]() -> std::optional<std::filesystem::path> {
      return path;
    };
  }
  return mcp_proxy_main(std::move(arguments), services);
}
