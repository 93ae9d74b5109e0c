/*
 * Cuts a file name at its last dot into a stem and an extension, checking each half for valid
 * UTF-8 on its own. The path overloads reduce to the string_view split, so its rules hold for them
 * too.
 */
#include "common/file_name.h"

#include "common/utf8.h"

namespace velquin::file_name {

Parts split(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return {std::string(kUnknownStem), ""};
  std::string_view stem_text = name;
  std::string_view extension_text;
  const auto dot = name.rfind('.');
  // A dot at position 0 starts a hidden name, not an extension.
  if (dot != std::string_view::npos && dot > 0) {
    stem_text = name.substr(0, dot);
    // "a.b.FLAC" has its last dot at 3, giving the stem "a.b" and, once lower-cased below, "flac".
    extension_text = name.substr(dot + 1);
  }
  Parts parts;
  parts.stem = utf8::is_valid(stem_text) ? std::string(stem_text) : std::string(kUnknownStem);
  if (utf8::is_valid(extension_text)) parts.extension = utf8::ascii_lower(extension_text);
  return parts;
}

Parts split(const std::filesystem::path& path) { return split(std::string_view(path.filename().native())); }

std::string stem(const std::filesystem::path& path) { return split(path).stem; }

std::string extension(const std::filesystem::path& path) { return split(path).extension; }

}  // namespace velquin::file_name
