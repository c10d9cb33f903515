#pragma once
// The application state as a lower subsystem's tests hand it to what they test: the cells whose
// values core/ declares, each empty, and the cells whose values belong to a subsystem (the MCP
// inventory, the activity queue, the paste guard) left null, as code below that subsystem never
// reaches them; a subsystem's test fills its own. The state with every cell filled is the
// program's own (create_app_state), for the app's tests.
#include "core/app_state.hpp"

namespace tessaryn::testing {

AppState core_app_state();

}  // namespace tessaryn::testing
