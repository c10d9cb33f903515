#include "service_host.hpp"

namespace tessaryn::observer {}  // namespace tessaryn::observer
