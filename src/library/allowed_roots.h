#pragma once
// The containment test shared by the folder scanner and the album-art pass:
// a path is used only when it lies under one of the music folders, taken as
// the texts stored in `music_folders` (not canonicalised). The test compares
// whole path components: /Music/A and /Music itself lie under /Music,
// /Music2 does not. A trailing "/" on the folder text is ignored; "/" holds
// every absolute path; an empty folder text holds nothing.
#include <span>
#include <string>
#include <string_view>

namespace velquin::allowed_roots {

bool lies_under(std::string_view path, std::string_view root);

bool lies_under_any(std::string_view path, std::span<const std::string> roots);

}  // namespace velquin::allowed_roots
