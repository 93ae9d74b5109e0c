/*
 * Decides by comparing text alone, without looking at the disk, whether a path belongs to one
 * folder or to the first match among several.
 */
#include "library/allowed_roots.h"

namespace velquin::allowed_roots {

bool lies_under(std::string_view path, std::string_view root) {
  if (root.empty()) return false;
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  if (root == "/") return path.starts_with('/');
  if (!path.starts_with(root)) return false;
  // With root "/Music", "/Music2/a.mp3" has '2' at index 6 and fails.
  return path.size() == root.size() || path[root.size()] == '/';
}

bool lies_under_any(std::string_view path, std::span<const std::string> roots) {
  for (const auto& root : roots) {
    if (lies_under(path, root)) return true;
  }
  return false;
}

}  // namespace velquin::allowed_roots
