#include "trace_session.hpp"

namespace tessaryn::observer {}  // namespace tessaryn::observer
