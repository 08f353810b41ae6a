#include "engine/flash_next/hc.h"

#include <array>
#include <string>

#include "engine/flash_next/block.h"
#include "engine/flash_next/matvec.h"
#include "engine/flash_next/numerics.h"
#include "media/libmath.h"
#include "par.h"

namespace engine::flash_next {

namespace {

// xn[i] = xn[i] · sigmoid(gate[i]) for i in [s, e).
void gateRows(float* xn, const float* gate, std::size_t s, std::size_t e) {
  for (std::size_t i = s; i < e; ++i) xn[i] = xn[i] * sigmoidF(gate[i]);
}

// out[j] = ((((0 + xn[j]) + xn[2560 + j]) + xn[5120 + j]) + xn[7680 + j]) · 0.25.
void reduceStreams(std::span<const float, kStreamsW> xn, std::span<float, kHidden> out) {
  for (std::size_t j = 0; j < kHidden; ++j) {
    float acc = 0.0f;
    for (std::size_t c = 0; c < kStreams; ++c) acc = acc + xn[c * kHidden + j];
    out[j] = acc * 0.25f;
  }
}

// The common part of both mixes: normalised and weighted streams in the first scratch
// area, the bottleneck (through qa when given), the gate (multiplied into the streams
// as its rows come out); with w4 also the stream weights (the inject product on qa, in
// the bottleneck's region). The caller averages the gated streams.
Status mixCore(const Model& m, const std::string& prefix, std::span<const float> x, std::span<float, kScratch> sc,
               QAct* qa, std::span<float> out, float* w4) {
  if (x.size() != kStreamsW || out.size() != kHidden) return fail(Err::BadDimensions);
  const std::span<float, kStreamsW> xn = sc.subspan<0, kStreamsW>();
  const std::span<float, kStreamsW> w = sc.subspan<kStreamsW, kStreamsW>();
  const std::span<float, kStreamsW> gate = sc.subspan<2 * kStreamsW, kStreamsW>();
  normStreams(x.data(), xn.data());
  if (auto st = deqVec(m, prefix + "norm.weight", w); !st) return st;
  for (std::size_t i = 0; i < kStreamsW; ++i) xn[i] = xn[i] * w[i];

  float b[kHcBottleneck];
  if (qa) qa->set(xn.data(), kStreamsW);
  auto down = rowJob(m, prefix + "down.weight", 0, xn, qa, b);
  if (!down) return fail(down.error());
  auto up = rowJob(m, prefix + "up.weight", 0, b, nullptr, gate);
  if (!up) return fail(up.error());
  std::array<RowJob, 2> first{*down};
  std::size_t n = 1;
  if (w4) {
    auto inject = rowJob(m, prefix + "inject.weight", 0, xn, qa, {w4, kStreams});
    if (!inject) return fail(inject.error());
    first[n++] = *inject;
  }
  // Plain input takes a fresh quantisation where the type has a fused kernel, as a
  // lone product does.
  QAct q;
  quantiseFor(first[0], q);
  runJobs(m, std::span<const RowJob>(first.data(), n));
  // SiLU of a quarter of each bottleneck value, in f32.
  for (float& v : b) {
    const float h = 0.25f * v;
    v = h / (1.0f + media::libmath::expf(-h));
  }
  // The gate goes into the normalised streams as its rows come out.
  up->done = [](void* c, std::size_t s, std::size_t e) {
    float* const p = static_cast<float*>(c);
    gateRows(p, p + 2 * kStreamsW, s, e);
  };
  up->done_ctx = sc.data();
  quantiseFor(*up, q);
  runJobs(m, std::span<const RowJob>(&*up, 1));
  return {};
}

}  // namespace

Status hcMix(const Model& m, std::size_t l, std::string_view s, std::span<const float> x, std::span<float> out,
             std::span<float, kScratch> scratch, std::span<float, kStreams> w4) {
  const std::string prefix = tname(l, std::string("hc_") + std::string(s) + "_");
  QAct qa;
  if (auto st = mixCore(m, prefix, x, scratch, &qa, out, w4.data()); !st) return st;
  reduceStreams(scratch.subspan<0, kStreamsW>(), out.first<kHidden>());
  return {};
}

Status hcMixFinal(const Model& m, std::span<const float> x, std::span<float, kScratch> scratch,
                  std::span<float> out) {
  if (auto st = mixCore(m, "output_hc_", x, scratch, nullptr, out, nullptr); !st) return st;
  reduceStreams(scratch.subspan<0, kStreamsW>(), out.first<kHidden>());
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

Status hcMixRows(const Model& m, std::size_t l, std::string_view s, RowBlock& b, std::size_t rows) {
  const std::string prefix = tname(l, std::string("hc_") + std::string(s) + "_");
  // The norm weights in the first row of gate until the gate products overwrite it.
  if (auto st = deqVec(m, prefix + "norm.weight", {b.gate.data(), kStreamsW}); !st) return st;
  const float* w = b.gate.data();
  par::run(rows, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      float* xn = b.xn.data() + r * kStreamsW;
      normStreams(b.x.data() + r * kStreamsW, xn);
      for (std::size_t i = 0; i < kStreamsW; ++i) xn[i] = xn[i] * w[i];
    }
  });
  b.qa.set(b.xn.data(), kStreamsW, rows, kStreamsW);
  auto down = blockJob(m, prefix + "down.weight", 0, b.xn.data(), kStreamsW, b.qa, 0, rows, b.bott.data(),
                       kHcBottleneck);
  if (!down) return fail(down.error());
  auto inject = blockJob(m, prefix + "inject.weight", 0, b.xn.data(), kStreamsW, b.qa, 0, rows, b.w4.data(),
                         kStreams);
  if (!inject) return fail(inject.error());
  if (down->out_n != kHcBottleneck || down->in != kStreamsW || inject->out_n != kStreams || inject->in != kStreamsW)
    return fail(Err::BadDimensions);
  const BlockProduct first[] = {*down, *inject};
  block_rows::runAll(first);
  // SiLU of a quarter of each bottleneck value, in f32.
  par::run_coarse(rows, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t i = r0 * kHcBottleneck; i < r1 * kHcBottleneck; ++i) {
      const float h = 0.25f * b.bott[i];
      b.bott[i] = h / (1.0f + media::libmath::expf(-h));
    }
  });
  b.qa.set(b.bott.data(), kHcBottleneck, rows, kHcBottleneck);
  auto up = blockJob(m, prefix + "up.weight", 0, b.bott.data(), kHcBottleneck, b.qa, 0, rows, b.gate.data(),
                     kStreamsW);
  if (!up) return fail(up.error());
  if (up->in != kHcBottleneck || up->out_n != kStreamsW) return fail(Err::BadDimensions);
  block_rows::runAll(std::span<const BlockProduct>(&*up, 1));
  par::run(rows, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      gateRows(b.xn.data() + r * kStreamsW, b.gate.data() + r * kStreamsW, 0, kStreamsW);
      reduceStreams(std::span<const float, kStreamsW>(b.xn.data() + r * kStreamsW, kStreamsW),
                    std::span<float, kHidden>(b.in.data() + r * kHidden, kHidden));
    }
  });
  return {};
}

void hcGateReduce(std::span<float, kStreamsW> xn, std::span<const float, kStreamsW> gate,
                  std::span<float, kHidden> out) {
  par::run_coarse(kStreamsW, [&](std::size_t s, std::size_t e) { gateRows(xn.data(), gate.data(), s, e); });
  reduceStreams(xn, out);
}

}  // namespace engine::flash_next
