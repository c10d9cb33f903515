#pragma once
// The application blocker's process-wide registry: the organisation's blocked applications as
// the sidecar last reported them, and the one application handle the blocker uses to show its
// notice window. The blocker's scanning and closing build on this.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaryn {

class Shell;

struct BlockedApplication {
  std::string app_name;
  std::vector<std::string> executable_names;
  std::vector<std::string> bundle_ids;
  std::vector<std::string> restricted_actions;
  std::optional<std::string> block_message;
  std::optional<std::string> sanctioned_alt;

  bool operator==(const BlockedApplication&) const = default;
};

class BlockedAppRegistry {
 public:
  // A copy of the list.
  std::vector<BlockedApplication> applications() const;
  // Replaces the list when it differs; true when it was replaced.
  bool replace_applications(std::vector<BlockedApplication> applications);

  // The first handle stored stays; later ones are dropped. False when one was already set.
  bool set_app_handle(std::shared_ptr<Shell> handle);
  std::shared_ptr<Shell> app_handle() const;

  struct State;
  explicit BlockedAppRegistry(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Creates the process-wide registry (empty) on the first call; later calls return the same one.
BlockedAppRegistry& init_blocked_app_registry();

// A copy of the process-wide list (empty before the registry exists).
std::vector<BlockedApplication> snapshot_blocked_applications();

}  // namespace tessaryn
