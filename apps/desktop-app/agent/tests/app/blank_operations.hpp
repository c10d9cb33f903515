#pragma once
// An operations table for tests that holds no behaviour of its own: a slot the test leaves unset
// fails the running test with the slot's name when it is called, so a test runs exactly the
// operations it set and learns of any other one its code reaches.
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_operations.hpp"

namespace tessaryn::testing {

// The slots every table has; keep in step with AgentOperations (the support library checks the
// count at compile time).
inline constexpr std::size_t agent_operation_slots = 24;

// Calls `visit(name, slot)` for every slot of `operations` (const or not).
template <class Operations, class Visit>
void for_each_operation_slot(Operations& operations, Visit&& visit) {
  visit("check_status", operations.check_status);
  visit("remove_configuration", operations.remove_configuration);
  visit("test_dlp_scan", operations.test_dlp_scan);
  visit("begin_browser_enrollment", operations.begin_browser_enrollment);
  visit("enroll_with_token", operations.enroll_with_token);
  visit("sign_out_on_this_device", operations.sign_out_on_this_device);
  visit("enable_mcp_protection", operations.enable_mcp_protection);
  visit("disable_mcp_protection", operations.disable_mcp_protection);
  visit("configured_application_url", operations.configured_application_url);
  visit("start_accessibility_guard", operations.start_accessibility_guard);
  visit("load_packaged_desktop_agent", operations.load_packaged_desktop_agent);
  visit("read_managed_enrollment", operations.read_managed_enrollment);
  visit("load_desktop_agent_credentials", operations.load_desktop_agent_credentials);
  visit("authorization_completion", operations.authorization_completion);
  visit("start_agent_and_activate_services", operations.start_agent_and_activate_services);
  visit("activate_services_without_agent", operations.activate_services_without_agent);
  visit("activate_services_unconfigured", operations.activate_services_unconfigured);
  visit("retry_revocation_confirmation", operations.retry_revocation_confirmation);
  visit("report_posture_periodically", operations.report_posture_periodically);
  visit("report_protected_paste_posture", operations.report_protected_paste_posture);
  visit("setup_tray", operations.setup_tray);
  visit("run_mcp_inventory_reporter", operations.run_mcp_inventory_reporter);
  visit("run_mcp_inventory_scanner", operations.run_mcp_inventory_scanner);
  visit("publish_app_status", operations.publish_app_status);
}

// The sentence an unset slot answers with, besides the test failure it records.
std::string unset_operation_sentence(std::string_view slot);

// Every slot unset: called, it records a test failure naming itself and answers its failure
// sentence (a task: a task that ends at once; a value: an empty one).
AgentOperations blank_agent_operations();

// The names of the slots of `operations` that hold nothing.
std::vector<std::string> empty_operation_slots(const AgentOperations& operations);

}  // namespace tessaryn::testing
