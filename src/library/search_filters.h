#pragma once
// Exact-match filters of the track search. Each present filter narrows the
// search; an empty text is a filter too (it matches the empty text only).
#include <cstdint>
#include <optional>
#include <string>

namespace velquin::models {

struct SearchFilters {
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> genre;
  std::optional<int32_t> year;

  bool operator==(const SearchFilters&) const = default;
};

}  // namespace velquin::models
