// An f64 evaluation of the unified Gemma4 media projector straight from a generated
// file's tensors (F32, F16 and Q8_0 decoded here), for checking the engine's paths.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "support/model_gen.h"

namespace testsupport {

// The tensor's values (F32, F16 or Q8_0), decoded here.
std::vector<double> decodeTensor(const GenModel& m, std::string_view name);

// Soft tokens (rows of dim) of a w x h canvas (three interleaved channels per pixel),
// cells in raster order.
std::vector<double> mediaImageRef(const GenModel& m, std::span<const float> rgb, std::size_t w, std::size_t h);

// Soft tokens of mono samples, 640 per token, the last frame padded with zeros.
std::vector<double> mediaAudioRef(const GenModel& m, std::span<const float> samples);

}  // namespace testsupport
