#pragma once
// UTF-8 helpers: strict validation (no overlong forms, no surrogates, nothing
// above U+10FFFF), lossy conversion with U+FFFD, the Unicode White_Space table
// and trimming by it, and counting or cutting by code point.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velquin::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_valid(std::string_view text);

// Replaces every maximal invalid subsequence with U+FFFD (the WHATWG and
// Unicode-recommended practice, as Rust's from_utf8_lossy does).
std::string to_valid_lossy(std::string_view text);

// Decodes the code point starting at text[pos] of valid UTF-8 and advances pos.
// Returns nullopt on an invalid sequence (pos then advances past one byte).
std::optional<char32_t> decode_next(std::string_view text, std::size_t& pos);

void append(std::string& out, char32_t code_point);

// The 25 code points of Unicode's White_Space property: U+0009-000D, 0020,
// 0085, 00A0, 1680, 2000-200A, 2028, 2029, 202F, 205F, 3000. The C library's
// iswspace misses several of them.
bool is_white_space(char32_t code_point);

// Trims White_Space code points at both ends (or one end) of valid UTF-8.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

std::size_t code_point_count(std::string_view text);

// The first max_code_points code points of valid UTF-8 (the whole text when
// it is shorter).
std::string_view take_code_points(std::string_view text, std::size_t max_code_points);

// ASCII-only lower-casing; every other byte stays.
std::string ascii_lower(std::string_view text);

}  // namespace velquin::utf8
