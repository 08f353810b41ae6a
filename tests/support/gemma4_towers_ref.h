// An f64 reference of the Gemma4 vision encoder written from the mathematics of its steps
// (weighted RMS norms, clamped linears, per-head query/key norms, two-dimensional
// rotate-half rotary encoding, unscaled softmax attention, GELU-gated feed-forward, 3 x 3
// mean pooling, standardisation), in double precision with the platform's math library;
// and random in-memory towers to run it against.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "engine/gemma4/vision_tower.h"

namespace testsupport {

struct TowerShape {
  std::size_t dim = 64, heads = 4, ffn = 96, layers = 1, patch = 4, out_dim = 48, pos_size = 16;
  bool post_ln = true, standardise = true;
  std::uint64_t seed = 99;
};

// A tower with random weights of the shape (linears about unit gain, norm weights near 1,
// no clamps, no packs).
engine::gemma4_towers::VisionTower randomVisionTower(const TowerShape& s);
// Attaches the int8 packs of every linear and sets packs_ok; false when one declined.
bool packVisionTower(engine::gemma4_towers::VisionTower& t);

// One layer on n rows of X (n x n_embd, in place), nx tokens to an image row.
void refVisionBlock(const engine::gemma4_towers::VisionTower& t, const engine::gemma4_towers::VBlock& b,
                    std::size_t n, std::size_t nx, std::vector<double>& X);
// The soft tokens of a w x h canvas.
std::vector<double> refImageTokens(const engine::gemma4_towers::VisionTower& t, const std::vector<float>& rgb,
                                   std::size_t w, std::size_t h);

// The f64 steps both towers' references share: an RMS norm in place (w null: without
// weights) and a clamped linear (a NaN meeting an active clamp becomes its upper bound).
void refRms(double* x, std::size_t n, const std::vector<float>* w, double eps);
std::vector<double> refLinear(const engine::gemma4_towers::CW& w, const double* x);
// A linear of `out` rows of `in` uniform weights in +-sqrt(3 / in) from g (no clamp, no pack).
engine::gemma4_towers::CW randomLinear(std::mt19937_64& g, std::size_t out, std::size_t in);
// Attaches the int8 pack of every linear listed; false when one declined or failed.
bool packLinears(const std::vector<engine::gemma4_towers::CW*>& ws);
// n uniform values in [lo, hi) from g.
std::vector<float> randomValues(std::mt19937_64& g, std::size_t n, float lo, float hi);

// max |got - want| / max |want| (0 when both are empty).
double relErr(const std::vector<float>& got, const std::vector<double>& want);

}  // namespace testsupport
