/*
 * Pure text functions for answering a media request: they turn a range header into byte offsets, a
 * request target into a decoded path, and an extension into a content type. They share no state
 * and report unusable input through an empty optional, false or a fallback type, not by throwing
 * on it. Decoding belongs before the path check, because has_dot_dot_segment looks at literal
 * characters only.
 */
#include "app/media_request.h"

#include <algorithm>
#include <cstdint>

#include "common/utf8.h"

namespace velquin::media_request {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs a character that is_hex accepted; anything else would give a meaningless number. For
// example 'f' gives 5 + 10 = 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Digits only with an optional leading "+", within 64 bits.
std::optional<uint64_t> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. At 1844674407370955161 a next digit 5
    // still fits, giving exactly UINT64_MAX, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> parse_range(std::string_view value, uint64_t size) {
  value = utf8::trim(value);
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto dash = value.find('-');
  // Only the first dash splits the value. In a list such as "bytes=0-1,5-6" the second part is
  // "1,5-6", which parse_number refuses, so several ranges give none.
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = value.substr(0, dash);
  const std::string_view second = value.substr(dash + 1);
  if (first.empty()) {
    const auto suffix = parse_number(second);
    if (!suffix || *suffix == 0 || *suffix > size) return std::nullopt;
    // A suffix counts from the end: "bytes=-200" of 1000 bytes gives (800, 999). The check above
    // keeps the suffix between 1 and size, so neither subtraction wraps, even for an empty file.
    return std::pair{size - *suffix, size - 1};
  }
  const auto start = parse_number(first);
  if (!start) return std::nullopt;
  // Refusing size 0 here keeps the size - 1 below from wrapping.
  if (size == 0 || *start >= size) return std::nullopt;
  uint64_t end = size - 1;
  if (!second.empty()) {
    const auto last = parse_number(second);
    if (!last) return std::nullopt;
    // An end past the file is cut to the last byte: "bytes=900-5000" of 1000 bytes gives (900,
    // 999). With no end given, "bytes=500-" gives (500, 999).
    end = std::min(*last, size - 1);
  }
  if (*start > end) return std::nullopt;
  return std::pair{*start, end};
}

std::string decode_target(std::string_view target) {
  std::string bytes;
  bytes.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && is_hex(target[i + 1]) && is_hex(target[i + 2])) {
      // "%2F" gives 2 * 16 + 15 = 47, a '/'. Skipping both digits means decoding happens once:
      // "%2541" becomes "%41", not "A".
      bytes.push_back(static_cast<char>(hex_value(target[i + 1]) * 16 + hex_value(target[i + 2])));
      i += 2;
    } else {
      bytes.push_back(target[i]);
    }
  }
  // UTF-8 is checked only on the finished bytes, because one character can span several escapes,
  // as "%C3%A9" does.
  return utf8::to_valid_lossy(bytes);
}

// "a/../b" is true, "a..b" and "..." are false. A trailing slash leaves one empty last segment,
// which ends the loop normally.
bool has_dot_dot_segment(std::string_view slash_form) {
  std::size_t start = 0;
  while (true) {
    const auto slash = slash_form.find('/', start);
    const auto segment = slash_form.substr(start,
                                           slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool is_served_audio_extension(std::string_view extension) {
  static constexpr std::string_view kServed[] = {"mp3", "flac", "m4a", "aac",  "ogg", "opus", "wav", "wma",
                                                 "ape", "wv",   "aif", "aiff", "mp2", "amr",  "mid", "midi",
                                                 "m4r", "mmf",  "au",  "ra",   "ram", "mka",  "ac3", "caf"};
  return std::find(std::begin(kServed), std::end(kServed), extension) != std::end(kServed);
}

// The result points at literals, so it stays valid after the call. Matching is exact, and a served
// extension without a row, such as "mid", gets the fallback type.
std::string_view mime_for_ext(std::string_view extension) {
  struct Row {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Row kTypes[] = {
      {"mp3", "audio/mpeg"},  {"mp2", "audio/mpeg"},     {"flac", "audio/flac"},      {"m4a", "audio/mp4"},
      {"m4r", "audio/mp4"},   {"aac", "audio/mp4"},      {"ogg", "audio/ogg"},        {"opus", "audio/ogg"},
      {"wav", "audio/wav"},   {"wma", "audio/x-ms-wma"}, {"aif", "audio/aiff"},       {"aiff", "audio/aiff"},
      {"ape", "audio/x-ape"}, {"wv", "audio/x-wavpack"}, {"mka", "audio/x-matroska"}, {"ac3", "audio/ac3"},
      {"caf", "audio/x-caf"}, {"au", "audio/basic"},     {"ra", "audio/x-realaudio"}, {"ram", "audio/x-realaudio"},
  };
  for (const auto& row : kTypes) {
    if (row.extension == extension) return row.type;
  }
  return "application/octet-stream";
}

std::string_view image_mime_for_ext(std::string_view extension) {
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "png") return "image/png";
  return "application/octet-stream";
}

}  // namespace velquin::media_request
