#include "filter.hpp"

namespace tessaryn::observer {}  // namespace tessaryn::observer
