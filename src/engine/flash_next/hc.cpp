#include "engine/flash_next/hc.h"

#include <string>

#include "engine/flash_next/matvec.h"
#include "engine/flash_next/numerics.h"
#include "media/libmath.h"
#include "par.h"

namespace engine::flash_next {

namespace {

// The common part of both mixes: normalised and weighted streams in the first scratch
// area, the bottleneck (through qa when given), the gate, and the gated average.
Status mixCore(const Model& m, const std::string& prefix, std::span<const float> x, std::span<float, kScratch> sc,
               QAct* qa, std::span<float> out) {
  if (x.size() != kStreamsW || out.size() != kHidden) return fail(Err::BadDimensions);
  const std::span<float, kStreamsW> xn = sc.subspan<0, kStreamsW>();
  const std::span<float, kStreamsW> w = sc.subspan<kStreamsW, kStreamsW>();
  const std::span<float, kStreamsW> gate = sc.subspan<2 * kStreamsW, kStreamsW>();
  normStreams(x.data(), xn.data());
  if (auto st = deqVec(m, prefix + "norm.weight", w); !st) return st;
  for (std::size_t i = 0; i < kStreamsW; ++i) xn[i] = xn[i] * w[i];

  float b[kHcBottleneck];
  if (qa) {
    qa->set(xn.data(), kStreamsW);
    if (auto st = matvecDeqQ(m, prefix + "down.weight", xn, *qa, b); !st) return st;
  } else {
    if (auto st = matvecDeq(m, prefix + "down.weight", xn, b); !st) return st;
  }
  // SiLU of a quarter of each bottleneck value, in f32.
  for (float& v : b) {
    const float q = 0.25f * v;
    v = q / (1.0f + media::libmath::expf(-q));
  }
  if (auto st = matvecDeq(m, prefix + "up.weight", b, gate); !st) return st;
  return {};
}

}  // namespace

Status hcMix(const Model& m, std::size_t l, std::string_view s, std::span<const float> x, std::span<float> out,
             std::span<float, kScratch> scratch, std::span<float, kStreams> w4) {
  const std::string prefix = tname(l, std::string("hc_") + std::string(s) + "_");
  QAct qa;
  if (auto st = mixCore(m, prefix, x, scratch, &qa, out); !st) return st;
  const std::span<float, kStreamsW> xn = scratch.subspan<0, kStreamsW>();
  if (auto st = matvecDeqQ(m, prefix + "inject.weight", xn, qa, w4); !st) return st;
  hcGateReduce(xn, scratch.subspan<2 * kStreamsW, kStreamsW>(), out.first<kHidden>());
  return {};
}

Status hcMixFinal(const Model& m, std::span<const float> x, std::span<float, kScratch> scratch,
                  std::span<float> out) {
  if (auto st = mixCore(m, "output_hc_", x, scratch, nullptr, out); !st) return st;
  hcGateReduce(scratch.subspan<0, kStreamsW>(), scratch.subspan<2 * kStreamsW, kStreamsW>(), out.first<kHidden>());
  return {};
}

void hcCombine(std::span<float, kStreamsW> x, std::span<const float, kHidden> y,
               std::span<const float, kStreams> w4) {
  for (std::size_t c = 0; c < kStreams; ++c) {
    const float w = 2.0f / (1.0f + media::libmath::expf(-(0.25f * w4[c])));
    float* xs = x.data() + c * kHidden;
    for (std::size_t i = 0; i < kHidden; ++i) xs[i] = w * y[i] + xs[i];
  }
}

void hcGateReduce(std::span<float, kStreamsW> xn, std::span<const float, kStreamsW> gate,
                  std::span<float, kHidden> out) {
  par::run_coarse(kStreamsW, [&](std::size_t s, std::size_t e) {
    for (std::size_t i = s; i < e; ++i) xn[i] = xn[i] * sigmoidF(gate[i]);
  });
  for (std::size_t j = 0; j < kHidden; ++j) {
    float acc = 0.0f;
    for (std::size_t c = 0; c < kStreams; ++c) acc = acc + xn[c * kHidden + j];
    out[j] = acc * 0.25f;
  }
}

}  // namespace engine::flash_next
