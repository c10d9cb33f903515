#pragma once
// Fallible operations return a value or one English sentence the user may see. Both types are
// [[nodiscard]]: a caller that drops a failure says so and why.
#include <expected>
#include <string>
#include <utility>

namespace tessaryn {

template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
 public:
  using Base = std::expected<T, std::string>;
  using Base::Base;
  Result() = default;
  // The monadic members of std::expected return the plain type; it converts back.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Compared as std::expected. Without this, std::expected's comparison with a value would take the
// second Result for the value and recurse; a template, so that a value is not made a Result first.
template <class T>
bool operator==(const Result<T>& a, const Result<T>& b) {
  return static_cast<const std::expected<T, std::string>&>(a) == static_cast<const std::expected<T, std::string>&>(b);
}

// Success of an operation with no value.
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected<std::string>(std::move(sentence));
}

}  // namespace tessaryn
