#pragma once
// The service host: the service dispatcher, its control handler and status records, and the run
// loop with its back-off and stop rules; in console mode the foreground process.

namespace tessaryn::observer {}  // namespace tessaryn::observer
