#pragma once
// A single-threaded runtime driven by a virtual clock: advancing the clock runs what became ready.
#include <memory>

#include "testing/support/virtual_clock.hpp"
#include "base/runtime.hpp"

namespace tessaryn::testing {

struct Harness {
  std::unique_ptr<Runtime> rt = Runtime::current_thread(1).value();
  VirtualClock clock;
  Harness() { clock.set_settle([this] { rt->run_until_idle(); }); }
};

}  // namespace tessaryn::testing
