// The table the program is assembled with, and the blank table tests start from.
#include "app/program.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "agent/tests/app/blank_operations.hpp"
#include "base/runtime.hpp"
#include "sidecar/packaged_sidecar.hpp"
#include "trust/mdm_provisioning.hpp"

namespace tessaryn {
namespace {

TEST(Program, TheAssembledTableFillsEverySlot) {
  const AgentOperationsPtr operations = make_agent_operations({});
  ASSERT_NE(operations, nullptr);
  EXPECT_EQ(testing::empty_operation_slots(*operations), std::vector<std::string>{});
  // A table built from nothing shows every slot as empty, so the check above sees them all.
  EXPECT_EQ(testing::empty_operation_slots(AgentOperations{}).size(), testing::agent_operation_slots);
}

// Each kind of slot, called unset, fails the running test with its name and answers without
// running anything.
TEST(BlankOperations, AnUnsetSlotFailsTheTestWithItsName) {
  auto runtime = Runtime::current_thread(1).value();
  const AgentOperations operations = testing::blank_agent_operations();
  EXPECT_EQ(testing::empty_operation_slots(operations), std::vector<std::string>{});
  struct Case {
    std::string slot;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"check_status",
       [&] {
         const auto answer = runtime->block_on(operations.check_status(nullptr, AppState{}));
         EXPECT_EQ(answer, Result<std::string>(fail(testing::unset_operation_sentence("check_status"))));
       }},
      {"disable_mcp_protection",
       [&] {
         const auto answer = runtime->block_on(operations.disable_mcp_protection());
         EXPECT_EQ(answer.error(), testing::unset_operation_sentence("disable_mcp_protection"));
       }},
      {"configured_application_url",
       [&] {
         EXPECT_EQ(operations.configured_application_url().error(),
                   testing::unset_operation_sentence("configured_application_url"));
       }},
      {"load_desktop_agent_credentials", [&] { EXPECT_FALSE(operations.load_desktop_agent_credentials()); }},
      {"setup_tray", [&] { operations.setup_tray(nullptr); }},
      {"publish_app_status", [&] { runtime->block_on(operations.publish_app_status(nullptr)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    EXPECT_NONFATAL_FAILURE(c.call(), "The operation " + c.slot + " was called, but the test did not set it.");
  }
}

}  // namespace
}  // namespace tessaryn
