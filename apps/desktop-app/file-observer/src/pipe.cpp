#include "pipe.hpp"

namespace tessaryn::observer {}  // namespace tessaryn::observer
