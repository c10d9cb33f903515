#pragma once
// The one include of toml++ in the tree: header-only on both targets.
#include <toml++/toml.h>
