// Independent renderings of the document-parsing front end, written from its rules:
// the page canvas with the exact f32/f64 steps of the resample and the normalisation
// (bit-for-bit comparable), and the trunk and neck in f64 with the platform's exp and
// erf (compared within a tolerance), plus a scalar f32 rendering of the attention's
// eight-lane order (bit-for-bit comparable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/nemotron/parse.h"

namespace testsupport {

// The taps of one axis: output i reads taps[i].size() samples from lo[i] on.
struct RefTaps {
  std::vector<long long> lo;
  std::vector<std::vector<float>> taps;
};
RefTaps refTaps(std::size_t in_sz, std::size_t out_sz);

// sw x sh packed RGB bytes resampled to tw x th.
std::vector<std::uint8_t> refResize(std::span<const std::uint8_t> packed, std::size_t sw, std::size_t sh,
                                    std::size_t tw, std::size_t th);

// Where the page lands on the canvas.
struct RefPlacement {
  std::size_t w = 0, h = 0, off_x = 0, off_y = 0;
};
RefPlacement refPlacement(std::size_t w, std::size_t h);

// The planar 3 x 2048 x 1664 canvas of a w x h picture of 0x00RRGGBB pixels.
std::vector<float> refCanvas(std::span<const std::uint32_t> px, std::size_t w, std::size_t h);

// One row normalised in f64 (population variance, epsilon 1e-6).
std::vector<double> refLayerNorm(std::span<const double> x, std::span<const float> w, std::span<const float> b);

// Attention of n tokens from qkv rows (Q, K, V of `width` each) over `heads` heads into
// n x width, in f32 with the trunk's order: eight-lane dots, f64 exponent and total.
std::vector<float> refAttentionLanes(std::span<const float> qkv, std::size_t n, std::size_t width,
                                     std::size_t heads);

struct RefTrunkOut {
  std::vector<double> features, summary;
};
// The trunk forward in f64 over a planar 3 x h_px x w_px canvas.
RefTrunkOut refForward(const engine::nemotron_parse::VisionTrunk& t, std::span<const float> canvas,
                       std::size_t h_px, std::size_t w_px);
// The neck in f64: hp * wp / 4 + 1 rows of the neck width.
std::vector<double> refNeck(const engine::nemotron_parse::VisionTrunk& t, std::span<const double> features,
                            std::span<const double> summary, std::size_t hp, std::size_t wp);

// The decoder's 16-head attention in f64 (causal row i sees keys 0 .. q_base + i).
std::vector<double> refMha(std::span<const float> q, std::span<const float> k, std::span<const float> v,
                           std::size_t nq, std::size_t nkv, std::size_t dim, bool causal, std::size_t q_base);
// The decoder in f64 over the whole id list at once (no cache): the logits after the last
// id, before any penalty.
std::vector<double> refDecoderLogits(const engine::nemotron_parse::Decoder& d, std::span<const float> memory,
                                     std::size_t n_kv, std::span<const std::uint32_t> ids);

}  // namespace testsupport
