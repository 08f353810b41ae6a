// An f64 rendering of the Nemotron vision-language image encoder, written from its maths
// (layer norm, softmax attention over every token, tanh GELU, 2 x 2 pixel shuffle, RMS
// norm, squared-ReLU projector) for comparison with the engine's f32 forward. It reads
// only the weight arrays of a loaded tower.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/nemotron/vl.h"

namespace testsupport {

// The projected rows (outRows x out) of one preprocessed input, in f64.
std::vector<double> nemotronVlRef(const engine::nemotron_vl::VisionTower& t, const std::vector<float>& pixels);

// The tower input of a picture rendered directly from the arithmetic: scale to fit,
// bilinear resize with step (w - 1) / new width (neighbours clamped), centring on black,
// per-channel normalisation; side x side x 3 values.
std::vector<float> nemotronVlPixelsRef(const std::vector<std::uint32_t>& px, std::size_t w, std::size_t h,
                                       std::size_t side = 512);

}  // namespace testsupport
