#pragma once
// Fallible operations return a value or one English sentence the user may see.
#include <expected>
#include <string>

namespace tessaryn {

template <class T>
using Result = std::expected<T, std::string>;

// Success of an operation with no value.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected<std::string>(std::move(sentence));
}

}  // namespace tessaryn
