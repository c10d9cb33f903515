/*
 * Builds the tests' operations table, in which every slot a test does not replace records a gtest
 * failure naming itself when called and gives a harmless answer. The static_assert ties the slot
 * count to the table's size. for_each_operation_slot visits each slot by name, leave_unset fills
 * it, blank_agent_operations checks the visit count, and empty_operation_slots lists the slots
 * that hold nothing.
 */
#include "agent/tests/app/blank_operations.hpp"

#include <functional>
#include <type_traits>

#include <gtest/gtest.h>

#include "sidecar/packaged_sidecar.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "trust/mdm_provisioning.hpp"

namespace tessaryn::testing {

// Every slot is a std::function, all of one size: a slot added to the table without a line in
// for_each_operation_slot changes the table's size.
static_assert(sizeof(AgentOperations) == agent_operation_slots * sizeof(std::function<void()>),
              "AgentOperations changed: list every slot in for_each_operation_slot");

namespace {

template <class T>
struct UnsetAnswer {
  static T make(const std::string&) { return T{}; }
};

// A Result answers a failure carrying the unset sentence. Any other type answers its default
// value.
template <class T>
struct UnsetAnswer<Result<T>> {
  static Result<T> make(const std::string& slot) { return fail(unset_operation_sentence(slot)); }
};

template <class T>
struct UnsetAnswer<Task<T>> {
  // The name is taken by value, because the coroutine frame outlives the caller's string.
  static Task<T> make(std::string slot) {
    if constexpr (std::is_void_v<T>) {
      co_return;
    } else {
      co_return UnsetAnswer<T>::make(slot);
    }
  }
};

template <class R, class... Args>
void leave_unset(std::string_view name, std::function<R(Args...)>& slot) {
  slot = [slot_name = std::string(name)](Args...) -> R {
    ADD_FAILURE() << "The operation " << slot_name << " was called, but the test did not set it.";
    // A void slot only records the failure and returns nothing.
    if constexpr (!std::is_void_v<R>) return UnsetAnswer<R>::make(slot_name);
  };
}

}  // namespace

std::string unset_operation_sentence(std::string_view slot) {
  return "The test did not set the operation " + std::string(slot) + ".";
}

AgentOperations blank_agent_operations() {
  AgentOperations operations;
  std::size_t visited = 0;
  for_each_operation_slot(operations, [&visited](std::string_view name, auto& slot) {
    leave_unset(name, slot);
    ++visited;
  });
  EXPECT_EQ(visited, agent_operation_slots);
  return operations;
}

std::vector<std::string> empty_operation_slots(const AgentOperations& operations) {
  std::vector<std::string> empty;
  for_each_operation_slot(operations, [&empty](std::string_view name, const auto& slot) {
    if (!slot) empty.emplace_back(name);
  });
  return empty;
}

}  // namespace tessaryn::testing
