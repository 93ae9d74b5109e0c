#include "common/os_error.h"

#include <cerrno>
#include <cstring>

namespace velquin {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return text;
#else
  if (strerror_r(error_number, buffer, sizeof buffer) != 0) {
    return "Unknown error " + std::to_string(error_number);
  }
  return buffer;
#endif
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace velquin
