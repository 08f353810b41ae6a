// The regions of the document decoder's markup. A region is written as
//   <x_X1><y_Y1>TEXT<x_X2><y_Y2><class_NAME>
// with spaces and line feeds allowed between the ">" after Y2 and "<class_"; TEXT holds
// no "<x_". Anything between regions is ignored.
#pragma once

#include <array>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <vector>

#include "err.h"

namespace engine::nemotron_parse {

struct Region {
  std::string_view cls;       // a slice of the markup, or the constant "Formula"
  std::string_view text;      // a slice of the markup
  std::array<float, 4> bbox;  // x1, y1, x2, y2 as written
};

using Regions = std::pmr::vector<Region>;

// The regions of the markup in text order, in a list from gpa (its slices point into
// `text`). A region that does not parse is skipped and the scan resumes after the part
// that failed; a region cut off by the end of the text ends the scan. OutOfMemory only.
Result<Regions> parseRegions(std::pmr::memory_resource& gpa, std::string_view text);

// A coordinate: plain decimal only (an optional sign, digits with an optional fraction,
// an optional exponent), read the same whatever the process locale. Words such as "inf"
// and "nan", hexadecimal forms, an empty field and a value beyond the f32 range give none.
std::optional<float> parseCoord(std::string_view s);

}  // namespace engine::nemotron_parse
