#pragma once
// One small status type for the whole system: a value or one error text.
#include <expected>
#include <string>
#include <utility>

namespace velquin {

// A result must be read: dropping one without a look compiles with a warning.
// A caller that means to drop one says why beside a (void) cast.
template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
 public:
  using std::expected<T, std::string>::expected;
};

// A result that carries no value: success, or an error text.
using Status = Result<void>;

inline std::unexpected<std::string> Err(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

inline Status Ok() { return {}; }

}  // namespace velquin
