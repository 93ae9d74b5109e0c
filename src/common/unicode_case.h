#pragma once
// Unicode lower-casing of UTF-8 text, code point by code point (simple case
// mapping), through towlower_l on a UTF-8 locale object. The default "C"
// locale maps only ASCII, so "É" would stay "É" there.
#include <string>
#include <string_view>

namespace velquin::unicode {

// Invalid UTF-8 sequences come out as U+FFFD. Without any UTF-8 locale on the
// machine only ASCII letters change.
std::string to_lower(std::string_view text);

}  // namespace velquin::unicode
