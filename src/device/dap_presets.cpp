/*
 * Parses the embedded catalogue once and answers lookups from the parsed list. The first use of
 * PRESETS reaches PresetList::get, which runs load_built_in, then parse_catalog over document(),
 * then read_preset for each array element. Both forms of a preset, object and array, end in
 * read_field, which finds its target by the field's position in kFieldNames. Errors travel up as
 * Result values as far as load_built_in, which ends the process instead of passing them on.
 */
#include "device/dap_presets.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace velquin::dap_presets {

namespace detail {
extern const unsigned char document[];
extern const std::size_t document_size;
}  // namespace detail

namespace {

constexpr std::size_t kFieldCount = 7;
// A name's position is the field number used by read_field and the place of its value in the array
// form. Reordering the names means reordering read_field's table and its list case too.
constexpr std::string_view kFieldNames[kFieldCount] = {
    "id", "brand", "model", "supported_formats", "transcode_target", "folder_template", "confidence"};

std::atomic<std::size_t> parse_count{0};

Status read_field(json_tokens::Reader& reader, std::size_t field, DapPreset& preset) {
  if (field == 3) {
    auto formats = reader.read_string_array();
    if (!formats) return std::unexpected(std::move(formats.error()));
    preset.supported_formats = std::move(*formats);
    return Ok();
  }
  // Indexed by field number: 5 leads to folder_template. The null at 3 keeps the later positions
  // aligned and is not followed, since the list case has already returned.
  std::string* const text_fields[kFieldCount] = {
      &preset.id,        &preset.brand, &preset.model, nullptr, &preset.transcode_target, &preset.folder_template,
      &preset.confidence};
  auto text = reader.read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  *text_fields[field] = std::move(*text);
  return Ok();
}

Result<DapPreset> read_preset_array(json_tokens::Reader& reader) {
  (void)reader.begin_array("struct DapPreset");  // the caller saw the opening bracket
  DapPreset preset;
  std::size_t count = 0;
  while (reader.next_element()) {
    // Tested before the read, so an eighth element fails here and read_field never gets an index
    // past its table.
    if (count == kFieldCount) {
      return Err(reader.error("invalid length, expected struct DapPreset with 7 elements"));
    }
    if (auto read = read_field(reader, count, preset); !read) return std::unexpected(std::move(read.error()));
    ++count;
  }
  // Too few values end the loop early: an array of five fails with "invalid length 5".
  if (count != kFieldCount) {
    return Err(reader.error("invalid length " + std::to_string(count) + ", expected struct DapPreset with 7 elements"));
  }
  return preset;
}

Result<DapPreset> read_preset_object(json_tokens::Reader& reader) {
  if (auto begun = reader.begin_object("struct DapPreset"); !begun) return std::unexpected(std::move(begun.error()));
  DapPreset preset;
  // One flag per field number catches a key given twice and, after the loop, a key never given.
  bool seen[kFieldCount] = {};
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::size_t field = 0;
    while (field < kFieldCount && kFieldNames[field] != **key) ++field;
    if (field == kFieldCount) {
      reader.skip_value();
      continue;
    }
    if (seen[field]) return Err(reader.duplicate_field(kFieldNames[field]));
    seen[field] = true;
    if (auto read = read_field(reader, field, preset); !read) return std::unexpected(std::move(read.error()));
  }
  // Checked in kFieldNames order: with both model and confidence absent, the error names model.
  for (std::size_t field = 0; field < kFieldCount; ++field) {
    if (!seen[field]) return Err(reader.missing_field(kFieldNames[field]));
  }
  return preset;
}

std::vector<DapPreset> load_built_in() {
  // Counted before parsing, so a failed parse counts too. Relaxed order is enough because the
  // counter guards no other data.
  parse_count.fetch_add(1, std::memory_order_relaxed);
  auto catalog = parse_catalog(document());
  if (!catalog) {
    // The embedded document always parses; a broken build must not run.
    std::fprintf(stderr, "Failed to parse dap_presets.json: %s\n", catalog.error().c_str());
    // _Exit need not flush stdio, so the message is pushed out first.
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(catalog->presets);
}

}  // namespace

json::Json to_json(const DapPreset& preset) {
  return json::ObjectBuilder(kFieldCount)
      .add("id", preset.id)
      .add("brand", preset.brand)
      .add("model", preset.model)
      .add("supported_formats", preset.supported_formats)
      .add("transcode_target", preset.transcode_target)
      .add("folder_template", preset.folder_template)
      .add("confidence", preset.confidence)
      .take();
}

// Only an opening bracket selects the array form. Any other token goes to the object reader, whose
// begin_object produces the error.
Result<DapPreset> read_preset(json_tokens::Reader& reader) {
  if (reader.peek().kind == json_tokens::TokenKind::kBeginArray) return read_preset_array(reader);
  return read_preset_object(reader);
}

Result<PresetCatalog> parse_catalog(std::string_view text) {
  auto parsed = json_tokens::Reader::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  json_tokens::Reader& reader = *parsed;
  if (auto begun = reader.begin_object("struct PresetCatalog"); !begun)
    return std::unexpected(std::move(begun.error()));
  PresetCatalog catalog;
  bool seen_presets = false;
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (**key != "presets") {
      reader.skip_value();
      continue;
    }
    // A second "presets" key is an error, not a merge. An empty array passes and gives an empty
    // list.
    if (seen_presets) return Err(reader.duplicate_field("presets"));
    seen_presets = true;
    if (auto begun = reader.begin_array("a sequence of presets"); !begun) {
      return std::unexpected(std::move(begun.error()));
    }
    while (reader.next_element()) {
      auto preset = read_preset(reader);
      if (!preset) return std::unexpected(std::move(preset.error()));
      catalog.presets.push_back(std::move(*preset));
    }
  }
  if (!seen_presets) return Err(reader.missing_field("presets"));
  return catalog;
}

std::string_view document() { return {reinterpret_cast<const char*>(detail::document), detail::document_size}; }

const std::vector<DapPreset>& PresetList::get() const {
  // A function-local static: initialised exactly once, other threads wait.
  static const std::vector<DapPreset> presets = load_built_in();
  return presets;
}

// Scans in document order and copies the first match, so the caller may change the result without
// touching the shared list.
std::optional<DapPreset> get_preset(std::string_view id) {
  for (const DapPreset& preset : PRESETS) {
    if (preset.id == id) return preset;
  }
  return std::nullopt;
}

std::size_t parse_count_for_testing() { return parse_count.load(std::memory_order_relaxed); }

}  // namespace velquin::dap_presets
