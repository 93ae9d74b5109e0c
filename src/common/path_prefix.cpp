/*
 * Compares paths purely as text, walking both component by component in step and sorting the pair
 * into outside, equal or below. The yes/no tests only read that result, so they share one set of
 * rules with split.
 */
#include "common/path_prefix.h"

namespace velquin::path_prefix {
namespace {

// Walks the components of a text one at a time, without allocating.
class ComponentReader {
 public:
  explicit ComponentReader(std::string_view text) : text_(text) {}

  // The next component, or false at the end.
  bool next(std::string_view& part) {
    // pos_ may equal the size, as after the slash of "a/", which yields one last empty part that
    // is dropped. The final component leaves pos_ at size + 1, ending the loop.
    while (pos_ <= text_.size()) {
      std::size_t slash = text_.find('/', pos_);
      if (slash == std::string_view::npos) slash = text_.size();
      part = text_.substr(pos_, slash - pos_);
      pos_ = slash + 1;
      if (!part.empty() && part != ".") return true;
    }
    return false;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

enum class Relation { kOutside, kEqual, kBelow };

Relation relation(std::string_view child, std::string_view folder) {
  if (folder.empty()) return Relation::kOutside;
  // Components don't show a leading slash, so without this test "/music" and "music" would compare
  // equal.
  if (child.starts_with('/') != folder.starts_with('/')) return Relation::kOutside;
  ComponentReader child_parts(child);
  ComponentReader folder_parts(folder);
  std::string_view child_part;
  std::string_view folder_part;
  while (folder_parts.next(folder_part)) {
    if (!child_parts.next(child_part) || child_part != folder_part) return Relation::kOutside;
  }
  // The folder is used up, so one more child part decides: "/music/a" against "/music" is below,
  // "/music/." is equal.
  return child_parts.next(child_part) ? Relation::kBelow : Relation::kEqual;
}

}  // namespace

Components split(std::string_view text) {
  Components out;
  out.absolute = text.starts_with('/');
  ComponentReader reader(text);
  std::string_view part;
  while (reader.next(part)) out.parts.push_back(part);
  return out;
}

bool is_within(std::string_view child, std::string_view folder) {
  return relation(child, folder) != Relation::kOutside;
}

bool is_strictly_below(std::string_view child, std::string_view folder) {
  return relation(child, folder) == Relation::kBelow;
}

bool is_within_any(std::string_view path, std::span<const std::string> folders) {
  for (const auto& folder : folders) {
    if (is_within(path, folder)) return true;
  }
  return false;
}

}  // namespace velquin::path_prefix
