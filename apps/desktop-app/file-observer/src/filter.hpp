#pragma once
// Which file opens are reported: drives, user folders, folder fragments, extensions, the
// classification, and the deduplication window.

namespace tessaryn::observer {}  // namespace tessaryn::observer
