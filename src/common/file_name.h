#pragma once
// Stem and extension of a file name, as the scanner and the tag reader see
// them. Unlike std::filesystem::path::extension(), the extension carries no
// dot, "a." has the empty extension, and a name whose only dot is its first
// character (".flac") has none. The extension is lower-cased in ASCII only:
// Unicode lower-casing would turn U+212A KELVIN SIGN into "k" and let
// "FLA\u212A"-style names pass as audio.
#include <filesystem>
#include <string>
#include <string_view>

namespace velquin::file_name {

// What stands for the stem when the path has no file name or its stem is not
// valid UTF-8.
inline constexpr std::string_view kUnknownStem = "Unknown";

struct Parts {
  std::string stem;       // the name before its last dot, or "Unknown"
  std::string extension;  // after the last dot, ASCII lower-case; "" for none
};

// Splits a bare file name (no folders). "" , "." and ".." count as no name.
Parts split(std::string_view file_name);

// Splits the last component of a path.
Parts split(const std::filesystem::path& path);

// Shorthands for split(path).stem / .extension.
std::string stem(const std::filesystem::path& path);
std::string extension(const std::filesystem::path& path);

}  // namespace velquin::file_name
