// The device-trust operations as the table binds them to the application state: what they take
// from the supervisor and guard cells, the activity-queue file and the MCP removal they are given.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/device_trust_operations.hpp"
#include "guard/accessibility_guard.hpp"
#include "guard/activity_queue.hpp"
#include "testing/support/test_support.hpp"
#include "../trust/device_trust_test_support.hpp"
#include "app/program.hpp"

using namespace tessaryn;
namespace tt = tessaryn::testing;

namespace {

// Each test gets its own scratch folder for the activity-queue file and an application state built
// on the enrolled device's clock. The operations and background tasks are bound with a removal
// callback that counts its calls and returns removal_outcome; as default-constructed, that is the
// success the first test relies on.
struct OperationsFixture : tt::EnrolledDeviceFixture {
  std::filesystem::path folder = tt::scratch_dir("device-trust-operations");
  AppState state = create_app_state(folder / "activity-queue.json", clock);
  AgentOperations operations;
  BackgroundTaskServices tasks;
  int removals = 0;
  Status removal_outcome;

  OperationsFixture() {
    bind_device_trust_operations(operations, tasks, context(), [this]() -> Status {
      ++removals;
      return removal_outcome;
    });
    // An empty JSON array makes the queue file exist, so the removal tests can see whether it gets
    // deleted.
    std::ofstream(folder / "activity-queue.json") << "[]";
    // Protection starts switched on, so each test can tell whether an operation turned it off.
    set_paste_protection_enabled(*state.paste_guard, true);
  }
  ~OperationsFixture() override {
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::filesystem::remove_all(folder, ignored);
  }
};

}  // namespace

TEST_F(OperationsFixture, RemovingTheConfigurationDisconnectsThroughTheStatesCells) {
  // The operation gets a clone, yet the checks read the original state's cells, so the clone
  // shares the paste guard and posture cells with it.
  const Status removed = runtime->block_on(operations.remove_configuration(clone_app_state(state)));
  ASSERT_TRUE(removed) << removed.error();
  // The removal callback runs twice on success, and only once when it fails (see the MCP test
  // below).
  EXPECT_EQ(removals, 2) << "before the revocation and in the disconnection";
  EXPECT_FALSE(state.paste_guard->enabled);
  EXPECT_FALSE(std::filesystem::exists(folder / "activity-queue.json"));
  EXPECT_FALSE(vault.read(VaultEntry::device_id));
  ASSERT_EQ(routes.revokes().size(), 1u);
  EXPECT_TRUE(routes.revokes()[0].signature_valid);
}

TEST_F(OperationsFixture, AFailedRevocationIsTheCommandsSentenceAndSignOutCompletesIt) {
  // A 502 from self-revocation and a 503 from the policy route make the removal fail while keeping
  // the credentials and leaving paste protection on.
  routes.set_self_revoke_reply(tt::FakeReply::json(502, "{}"));
  tt::PolicyServing serving;
  serving.status = 503;
  routes.set_policy(serving);
  const Status removed = runtime->block_on(operations.remove_configuration(clone_app_state(state)));
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().ends_with(" Local credentials were retained and revocation will be retried."));
  EXPECT_TRUE(state.paste_guard->enabled);

  // The retried revocation still fails, but signing out then succeeds and clears both the device
  // ID and paste protection.
  const Status retried = runtime->block_on(tasks.self_revoke_endpoint(clone_app_state(state)));
  EXPECT_FALSE(retried);
  const Status signed_out = runtime->block_on(operations.sign_out_on_this_device(clone_app_state(state)));
  ASSERT_TRUE(signed_out) << signed_out.error();
  EXPECT_FALSE(state.paste_guard->enabled);
  EXPECT_FALSE(vault.read(VaultEntry::device_id));
}

TEST_F(OperationsFixture, ThePostureReportReadsTheCellsAndKeepsItsScheduleInTheState) {
  ASSERT_TRUE(runtime->block_on(tasks.report_endpoint_posture(clone_app_state(state))));
  const auto heartbeats = routes.heartbeats();
  ASSERT_EQ(heartbeats.size(), 1u);
  EXPECT_TRUE(heartbeats[0].signature_valid);
  // No supervisor: the STOPPED record; the guard is on but not running.
  EXPECT_EQ(heartbeats[0].body["coverageMode"], "NOT_REPORTING");
  EXPECT_EQ(heartbeats[0].body["posture"]["protectedPaste"], "DEGRADED");
  EXPECT_TRUE(state.posture_state->get().last_fingerprint);
  // The second report succeeds without sending a new heartbeat, while the last fingerprint stays
  // stored in the state's posture cell.
  ASSERT_TRUE(runtime->block_on(tasks.report_endpoint_posture(clone_app_state(state))));
  EXPECT_EQ(routes.heartbeats().size(), 1u);
}

TEST_F(OperationsFixture, AFailedMcpRemovalIsTheCommandsSentenceAndKeepsTheDevice) {
  // The MCP removal's message is returned unchanged, and nothing after it runs: no revocation, the
  // device ID stays, protection stays on.
  removal_outcome = fail("MCP client protection could not be removed.");
  const Status removed = runtime->block_on(operations.remove_configuration(clone_app_state(state)));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "MCP client protection could not be removed.");
  EXPECT_EQ(removals, 1);
  EXPECT_TRUE(routes.revokes().empty());
  EXPECT_TRUE(vault.read(VaultEntry::device_id));
  EXPECT_TRUE(state.paste_guard->enabled);
}

TEST_F(OperationsFixture, RemovingTheConfigurationWaitsForTheStatesActivationLock) {
  // An enrolment or provisioning run holds the lock: the removal changes nothing until it ends.
  std::optional<AsyncMutex::Guard> run = state.activation_lock->try_lock();
  ASSERT_TRUE(run);
  std::atomic<bool> answered{false};
  Status removed;
  std::thread removing([&] {
    removed = runtime->block_on(operations.remove_configuration(clone_app_state(state)));
    answered = true;
  });
  // Waits at most 2000 × 5 ms = 10 s, stopping early once the removal is queued on the lock or has
  // answered.
  for (int i = 0; i < 2000 && !answered && state.activation_lock->waiting() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(state.activation_lock->waiting(), 1u);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(routes.revokes().empty());
  EXPECT_TRUE(vault.read(VaultEntry::device_id));
  // Releasing the lock lets the queued removal go on; join() comes before reading the result the
  // thread writes.
  run->unlock();
  removing.join();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(vault.read(VaultEntry::device_id));
}
