#pragma once
// The pieces of a media server request, read without any I/O: the byte
// range, the decoded target, the checks on the path, and the content type of
// an answer. Art file names are read by library/art_cache_names.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velquin::media_request {

// A single "bytes=" range against a file of `size` bytes: (start, end), both
// inclusive and within the file, or none (the answer is then 416).
std::optional<std::pair<uint64_t, uint64_t>> parse_range(std::string_view value, uint64_t size);

// Percent-decodes a request target: "%XY" becomes the byte, a "%" without two
// hex digits and "+" stay as they are, nothing is split off at "?"; the bytes
// are read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string decode_target(std::string_view target);

// True when ".." is one whole "/"-separated segment of `slash_form`.
bool has_dot_dot_segment(std::string_view slash_form);

// The 24 served audio extensions (lower-case, no dot).
bool is_served_audio_extension(std::string_view extension);

// Content types by lower-cased extension.
std::string_view mime_for_ext(std::string_view extension);
std::string_view image_mime_for_ext(std::string_view extension);

}  // namespace velquin::media_request
