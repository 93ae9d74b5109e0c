#pragma once
// The one place that turns an errno value into text. It gives the strerror
// form ("No such file or directory"), never filesystem_error::what(), which
// wraps the text in the function name and the paths.
#include <string>

namespace velquin {

std::string os_error_text(int error_number);

// The text of the current errno.
std::string last_os_error_text();

}  // namespace velquin
