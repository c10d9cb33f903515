#include "service_log.hpp"

namespace tessaryn::observer {}  // namespace tessaryn::observer
