#pragma once
// The one containment test on path text, component by component:
// "/music2/a.flac" does not lie inside "/music". Empty and "." components are
// dropped (so "/music/", "/music//" and "/music/./" equal "/music"); ".."
// stays a component of its own. "/" holds every absolute path; an empty
// folder text holds nothing; an absolute path never lies inside a relative
// folder nor the other way round. No file system access: callers that need
// links resolved compare canonical paths.
#include <span>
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

// Whether child is folder itself or lies anywhere below it.
bool is_within(std::string_view child, std::string_view folder);

// Whether child lies below folder and is not folder itself.
bool is_strictly_below(std::string_view child, std::string_view folder);

// Whether path is within any of the folders.
bool is_within_any(std::string_view path, std::span<const std::string> folders);

}  // namespace velquin::path_prefix
