#include "lib.hpp"

namespace tessaryn {

int agent_main(int, char**) { return 0; }

}  // namespace tessaryn
