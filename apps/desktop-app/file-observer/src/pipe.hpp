#pragma once
// The pipe the desktop agent reads: its access list, instances, peer checks, the message lines
// and the queue between the trace and the pipe.

namespace tessaryn::observer {}  // namespace tessaryn::observer
