#pragma once
// The service's own log file with its size rule.

namespace tessaryn::observer {}  // namespace tessaryn::observer
