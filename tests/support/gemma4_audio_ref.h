// f64 references of the Gemma4 audio tower's tables, front end, conformer block and whole
// chunk, written straight from the formulas (std:: math in double, a plain DFT, sums in
// index order) to check the tower's f32 code against; and random in-memory towers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/gemma4/audio_tower.h"
#include "support/gemma4_towers_gen.h"

namespace testsupport::audio_ref {

std::vector<double> melBank();  // 128 x 257
std::vector<double> hann();     // 512
std::vector<double> trig();     // 512 cosines, then 512 sines
// 13 rows of n from W (n rows of n).
std::vector<double> rel(std::size_t n, std::span<const float> W);

// The weights the front end reads.
struct FrontWeights {
  std::span<const float> conv0, conv0_norm, conv1, conv1_norm, inp_proj;  // inp_proj 1024 x 1024
  double eps = 1e-6;
};

std::vector<double> mel(std::span<const float> samples);  // frames x 128
// Both convolutions and the input projection: t2 rows of 1024.
std::vector<double> subsample(const FrontWeights& w, std::span<const double> mel, std::size_t frames);

// ---- conformer blocks and the output stage ----

struct AudioShape {
  std::size_t dim = 1024, heads = 4, ffn = 256, layers = 1, head_mid = 64, out_dim = 96;
  bool soft_emb_norm = true;
  std::uint64_t seed = 31;
};

// A tower of the shape with random block and output weights (linears about unit gain,
// norm weights near 1, no clamps, no packs) and no front end.
engine::gemma4_towers::AudioTower randomTower(const AudioShape& s);
// Attaches the int8 packs of every packed linear and sets packs_ok; false when one declined.
bool packTower(engine::gemma4_towers::AudioTower& t);

// The tower of a generated projector file, loaded with ORV_G4_MEDIA_PACKS set to `packs`
// (null: unset) and the variable put back; null when writing or loading fails.
std::unique_ptr<engine::gemma4_towers::AudioTower> loadGenerated(const testsupport::AudioTowerRecipe& r,
                                                                 const char* packs);

// One block on n rows of X (n x n_embd, in place).
void block(const engine::gemma4_towers::AudioTower& t, const engine::gemma4_towers::ABlock& b, std::size_t n,
           std::vector<double>& X);
// The output stage: n rows of X to n rows of out_dim.
std::vector<double> output(const engine::gemma4_towers::AudioTower& t, std::size_t n, const std::vector<double>& X);
// One whole chunk (front end, blocks, output stage); empty for 160 samples or fewer.
std::vector<double> chunk(const engine::gemma4_towers::AudioTower& t, std::span<const float> samples);

}  // namespace testsupport::audio_ref
