#pragma once
// The replay program's table of fuzz targets, generated from the fuzz/*_fuzz.cpp files.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaryn::fuzz {

struct ReplayTarget {
  const char* name;  // <name> of fuzz/<name>_fuzz.cpp
  int (*run)(const std::uint8_t* data, std::size_t size);
};

const std::vector<ReplayTarget>& replay_targets();

}  // namespace tessaryn::fuzz
