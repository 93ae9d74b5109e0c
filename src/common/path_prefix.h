#pragma once
// Component-wise path comparison on path text: "/music2/a.flac" does not lie
// inside "/music". Empty and "." components are dropped (so "/music/" and
// "/music/./" equal "/music"); ".." stays a component of its own. No file
// system access.
#include <string>
#include <string_view>
#include <vector>

namespace velquin::path_prefix {

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

// The views point into text, which must outlive the result.
Components split(std::string_view text);

// True when every component of parent starts child, in order (equal paths
// included). An absolute path never lies inside a relative one.
bool is_within(std::string_view child, std::string_view parent);

}  // namespace velquin::path_prefix
