#pragma once
// One small status type for the whole system: a value or one error text.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace velquin {

// A result must be read: dropping one without a look compiles with a warning.
// A caller that means to drop one says why beside a (void) cast.
template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
 public:
  using std::expected<T, std::string>::expected;

  // Two results compare as their std::expected selves. Without this, the
  // standard's comparison of an expected with a plain value also matches a
  // Result on the right and, in clang, loops on its own noexcept.
  template <class L, class R>
    requires std::is_same_v<L, Result> && std::is_same_v<R, Result>
  friend bool operator==(const L& a, const R& b) {
    using Base = std::expected<T, std::string>;
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

// A result that carries no value: success, or an error text.
using Status = Result<void>;

inline std::unexpected<std::string> Err(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

inline Status Ok() { return {}; }

}  // namespace velquin
