#include "common/path_prefix.h"

#include <algorithm>

namespace velquin::path_prefix {

Components split(std::string_view text) {
  Components out;
  out.absolute = text.starts_with('/');
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view part = text.substr(pos, slash - pos);
    if (!part.empty() && part != ".") out.parts.push_back(part);
    pos = slash + 1;
  }
  return out;
}

bool is_within(std::string_view child, std::string_view parent) {
  const Components c = split(child);
  const Components p = split(parent);
  if (c.absolute != p.absolute) return false;
  if (p.parts.size() > c.parts.size()) return false;
  return std::equal(p.parts.begin(), p.parts.end(), c.parts.begin());
}

}  // namespace velquin::path_prefix
