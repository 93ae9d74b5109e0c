#pragma once
// The built-in catalogue of 40 player presets. The JSON document is embedded
// in the executable and parsed once, on first use, by whichever thread comes
// first; every other caller waits for that and then only reads.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_tokens.h"
#include "common/result.h"

namespace velquin::dap_presets {

// One player description. A plain value: copies share nothing.
struct DapPreset {
  std::string id;
  std::string brand;
  std::string model;
  std::vector<std::string> supported_formats;
  std::string transcode_target;
  std::string folder_template;
  std::string confidence;  // "high", "medium" or "low"

  bool operator==(const DapPreset&) const = default;
};

// The document's top level as read: only "presets" matters.
struct PresetCatalog {
  std::vector<DapPreset> presets;
};

// The compact JSON object, keys in field order.
json::Json to_json(const DapPreset& preset);

// Reads a preset from an object (keys in any order, unknown keys skipped, a
// missing or doubled key fails) or from an array of exactly seven values in
// field order.
Result<DapPreset> read_preset(json_tokens::Reader& reader);

// Reads a whole catalogue document.
Result<PresetCatalog> parse_catalog(std::string_view text);

// The embedded document, byte for byte.
std::string_view document();

// The process-wide list, in document order; parsed on first use.
class PresetList {
 public:
  const std::vector<DapPreset>& get() const;
  operator const std::vector<DapPreset>&() const { return get(); }
  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }
  std::size_t size() const { return get().size(); }
  const DapPreset& operator[](std::size_t index) const { return get()[index]; }
};
inline constexpr PresetList PRESETS{};

// A copy of the preset whose id equals `id` byte for byte, or nullopt.
std::optional<DapPreset> get_preset(std::string_view id);

// How many times the document has been parsed in this process (for tests).
std::size_t parse_count_for_testing();

}  // namespace velquin::dap_presets
