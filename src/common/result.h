#pragma once
// One small status type for the whole system: a value or one error text.
#include <expected>
#include <string>
#include <utility>

namespace velquin {

template <class T>
using Result = std::expected<T, std::string>;

// A result that carries no value: success, or an error text.
using Status = Result<void>;

inline std::unexpected<std::string> Err(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

inline Status Ok() { return {}; }

}  // namespace velquin
