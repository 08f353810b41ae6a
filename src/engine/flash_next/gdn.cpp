#include "engine/flash_next/gdn.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/flash_next/block.h"
#include "engine/flash_next/matvec.h"
#include "engine/flash_next/numerics.h"
#include "engine/javamath.h"
#include "par.h"

namespace engine::flash_next {

// The AVX2 form of the head passes (native/avx2/fnx_gdn.cpp); same bits.
namespace avx2 {
void headPasses(float* S, const float* k, const float* q, const float* v, float decay, float b, float* o);
}  // namespace avx2

namespace {

constexpr std::size_t kHd = kGdnHeadDim;
constexpr float kReadoutScale = 0.0883883461f;  // 1/sqrt(128) rounded to f32

// The per-head scalars and vectors of one block.
struct HeadParams {
  const float* a;       // decay rate per value head
  const float* dt;      // added to alpha
  const float* norm_w;  // 128, shared by every head
};

// The two state passes of one head: S = decay · S with the retrieval mem = k^T S,
// then S = (k (v - mem)^T) · b + S with the readout o = S^T q. Each column's sum runs
// over the rows in ascending order, so this is the four-pass form (decay, retrieval,
// correction, readout) to the bit.
void headPassesPortable(float* S, const float* k, const float* q, const float* v, float decay, float b, float* o) {
  float mem[kHd] = {};
  for (std::size_t i = 0; i < kHd; ++i) {
    float* row = S + i * kHd;
    for (std::size_t j = 0; j < kHd; ++j) {
      row[j] = decay * row[j];
      mem[j] = mem[j] + k[i] * row[j];
    }
  }
  float delta[kHd];
  for (std::size_t j = 0; j < kHd; ++j) delta[j] = v[j] - mem[j];
  for (std::size_t j = 0; j < kHd; ++j) o[j] = 0.0f;
  for (std::size_t i = 0; i < kHd; ++i) {
    float* row = S + i * kHd;
    for (std::size_t j = 0; j < kHd; ++j) {
      row[j] = (k[i] * delta[j]) * b + row[j];
      o[j] = o[j] + row[j] * q[i];
    }
  }
}

std::atomic<bool> force_portable{false};

bool useAvx2() {
  static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return ok && !force_portable.load(std::memory_order_relaxed);
}

// Value head h: decay, delta-rule correction, readout, gated norm. Touches only its
// own state and its 128 outputs.
void headUpdate(float* S, const float* q, const float* k, const float* v, float alpha, float beta,
                const HeadParams& hp, std::size_t h, const float* z, float* out) {
  const float x = alpha + hp.dt[h];
  const float decay = static_cast<float>(javamath::exp(softplusD(x) * static_cast<double>(hp.a[h])));
  const float b = sigmoidD(beta);
  float o[kHd];
  if (useAvx2()) {
    avx2::headPasses(S, k, q, v, decay, b, o);
  } else {
    headPassesPortable(S, k, q, v, decay, b, o);
  }
  for (std::size_t j = 0; j < kHd; ++j) out[j] = o[j] * kReadoutScale;

  double ss = 0.0;
  for (std::size_t j = 0; j < kHd; ++j) ss += static_cast<double>(out[j]) * static_cast<double>(out[j]);
  const float r = static_cast<float>(1.0 / std::sqrt(ss * 0.0078125 + kEps));
  for (std::size_t j = 0; j < kHd; ++j) out[j] = ((r * out[j]) * hp.norm_w[j]) * sigmoidD(z[j]);
}

// The convolution weights (40960), then decay rates and dt biases (48 each) and the norm
// weights (128) of block l into w. MissingTensor, BadDimensions.
Status loadParams(const Model& m, std::size_t l, float* w) {
  float* a = w + kGdnRing;
  float* dt = a + kGdnVHeads;
  float* norm_w = dt + kGdnVHeads;
  if (auto s = deqAll(m, tname(l, "ssm_conv1d.weight"), {w, kGdnRing}); !s) return s;
  if (auto s = deqVec(m, tname(l, "ssm_a"), {a, kGdnVHeads}); !s) return s;
  if (auto s = deqVec(m, tname(l, "ssm_dt.bias"), {dt, kGdnVHeads}); !s) return s;
  return deqVec(m, tname(l, "ssm_norm.weight"), {norm_w, kHd});
}

// Queries and keys of one position L2-normalised per head.
void l2Heads(float* conv) {
  for (std::size_t g = 0; g < kGdnKHeads; ++g) {
    for (float* u : {conv + g * kHd, conv + kGdnKeyOff + g * kHd}) {
      const float inv = invL2(u, kHd);
      for (std::size_t i = 0; i < kHd; ++i) u[i] = u[i] * inv;
    }
  }
}

}  // namespace

Status gdnProject(const Model& m, std::size_t l, std::span<const float> in, GdnProj& pr) {
  if (in.size() != kHidden) return fail(Err::BadDimensions);
  QAct qa;
  qa.set(in.data(), kHidden);
  // The four projections in one parallel region.
  std::array<RowJob, 4> jobs;
  std::size_t n = 0;
  for (const auto& [name, y] : {std::pair<const char*, std::span<float>>{"attn_qkv.weight", pr.qkv},
                                {"ssm_alpha.weight", pr.alpha},
                                {"ssm_beta.weight", pr.beta},
                                {"attn_gate.weight", pr.z}}) {
    auto j = rowJob(m, tname(l, name), 0, in, &qa, y);
    if (!j) return fail(j.error());
    jobs[n++] = *j;
  }
  runJobs(m, jobs);
  return {};
}

void gdnConv(const GdnState& st, const float* w, float* out) {
  const float* ring = st.ring.data();
  const std::size_t first = kConvTaps - st.seen;
  par::par_ranges(kGdnChannels, [&](std::size_t s, std::size_t e) {
    for (std::size_t c = s; c < e; ++c) {
      float acc = 0.0f;
      for (std::size_t k = first; k < kConvTaps; ++k) acc = acc + w[kConvTaps * c + k] * ring[k * kGdnChannels + c];
      out[c] = siluD(acc);
    }
  });
}

Status gdnScanStep(const Model& m, std::size_t l, GdnState& st, const GdnProj& pr, std::span<float> out) {
  if (out.size() != kGdnValW || st.ring.size() != kGdnRing || st.state.size() != kGdnState) {
    return fail(Err::BadDimensions);
  }
  std::vector<float> work;
  try {
    work.resize(kGdnChannels + kGdnRing + 2 * kGdnVHeads + kHd);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  float* conv = work.data();
  float* convw = conv + kGdnChannels;
  float* a = convw + kGdnRing;
  float* dt = a + kGdnVHeads;
  float* norm_w = dt + kGdnVHeads;
  if (auto s = loadParams(m, l, convw); !s) return s;

  // The ring moves up one row and takes the new projection as its newest row.
  std::memmove(st.ring.data(), st.ring.data() + kGdnChannels, 3 * kGdnChannels * sizeof(float));
  std::memcpy(st.ring.data() + 3 * kGdnChannels, pr.qkv.data(), kGdnChannels * sizeof(float));
  st.seen = std::min<std::size_t>(st.seen, 3) + 1;
  gdnConv(st, convw, conv);

  l2Heads(conv);

  const HeadParams hp{a, dt, norm_w};
  float* S = st.state.data();
  par::run_coarse(kGdnVHeads, [&](std::size_t hs, std::size_t he) {
    for (std::size_t h = hs; h < he; ++h) {
      const std::size_t g = h % kGdnKHeads;
      headUpdate(S + h * kHd * kHd, conv + g * kHd, conv + kGdnKeyOff + g * kHd, conv + kGdnValOff + h * kHd,
                 pr.alpha[h], pr.beta[h], hp, h, pr.z.data() + h * kHd, out.data() + h * kHd);
    }
  });
  return {};
}

void testing::forcePortableHeads(bool on) { force_portable.store(on, std::memory_order_relaxed); }

Status gdnBlock(const Model& m, std::size_t l, std::span<const float> in, GdnState& st, std::span<float> out) {
  std::unique_ptr<GdnProj> pr;
  std::vector<float> heads;
  try {
    pr = std::make_unique<GdnProj>();
    heads.resize(kGdnValW);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  if (auto s = gdnProject(m, l, in, *pr); !s) return s;
  if (auto s = gdnScanStep(m, l, st, *pr, heads); !s) return s;
  return matvecDeq(m, tname(l, "ssm_out.weight"), heads, out);
}


Status gdnRows(const Model& m, std::size_t l, GdnState& st, RowBlock& b, std::size_t rows) {
  if (st.ring.size() != kGdnRing || st.state.size() != kGdnState) return fail(Err::BadDimensions);
  std::vector<float> work;
  try {
    work.resize(2 * kGdnRing + 2 * kGdnVHeads + kHd);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  float* convw = work.data();
  const HeadParams hp{convw + kGdnRing, convw + kGdnRing + kGdnVHeads, convw + kGdnRing + 2 * kGdnVHeads};
  float* ring = convw + kGdnRing + 2 * kGdnVHeads + kHd;
  if (auto s = loadParams(m, l, convw); !s) return s;

  constexpr std::size_t kAb = 2 * kGdnVHeads;  // alpha then beta per row
  b.qa.set(b.in.data(), kHidden, rows, kHidden);
  {  // the four projections in one parallel region
    std::array<BlockProduct, 4> ps;
    std::size_t n = 0;
    for (const auto& [name, y, w, stride] :
         {std::tuple<const char*, float*, std::size_t, std::size_t>{"attn_qkv.weight", b.wide.data(), kGdnChannels,
                                                                    kGdnChannels},
          {"ssm_alpha.weight", b.ab.data(), kGdnVHeads, kAb},
          {"ssm_beta.weight", b.ab.data() + kGdnVHeads, kGdnVHeads, kAb},
          {"attn_gate.weight", b.z.data(), kGdnValW, kGdnValW}}) {
      auto j = blockJob(m, tname(l, name), 0, b.in.data(), kHidden, b.qa, 0, rows, y, stride);
      if (!j) return fail(j.error());
      if (j->in != kHidden || j->out_n != w) return fail(Err::BadDimensions);
      ps[n++] = *j;
    }
    block_rows::runAll(ps);
  }

  // Row r's convolution window is the ring after r + 1 steps: of the sequence of the
  // four ring rows followed by the block's projections, entries r + 1 .. r + 4.
  const std::size_t seen0 = st.seen;
  auto seq = [&](std::size_t i) -> const float* {
    return i < kConvTaps ? st.ring.data() + i * kGdnChannels : b.wide.data() + (i - kConvTaps) * kGdnChannels;
  };
  float* conv = b.xn.data();
  par::par_ranges(kGdnChannels, [&](std::size_t s, std::size_t e) {
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t seen = std::min<std::size_t>(seen0 + r + 1, kConvTaps), first = kConvTaps - seen;
      float* out = conv + r * kGdnChannels;
      for (std::size_t c = s; c < e; ++c) {
        float acc = 0.0f;
        for (std::size_t k = first; k < kConvTaps; ++k) acc = acc + convw[kConvTaps * c + k] * seq(r + 1 + k)[c];
        out[c] = siluD(acc);
      }
    }
  });
  par::run(rows, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) l2Heads(conv + r * kGdnChannels);
  });
  // Each head takes the rows in position order.
  float* S = st.state.data();
  par::run_coarse(kGdnVHeads, [&](std::size_t hs, std::size_t he) {
    for (std::size_t h = hs; h < he; ++h) {
      const std::size_t g = h % kGdnKHeads;
      for (std::size_t r = 0; r < rows; ++r) {
        const float* cr = conv + r * kGdnChannels;
        const float* abr = b.ab.data() + r * kAb;
        headUpdate(S + h * kHd * kHd, cr + g * kHd, cr + kGdnKeyOff + g * kHd, cr + kGdnValOff + h * kHd, abr[h],
                   abr[kGdnVHeads + h], hp, h, b.z.data() + r * kGdnValW + h * kHd,
                   b.heads.data() + r * kAttnOutIn + h * kHd);
      }
    }
  });
  for (std::size_t k = 0; k < kConvTaps; ++k) std::memcpy(ring + k * kGdnChannels, seq(rows + k), kGdnChannels * 4);
  std::memcpy(st.ring.data(), ring, kGdnRing * sizeof(float));
  st.seen = std::min<std::size_t>(seen0 + rows, kConvTaps);

  b.qa.set(b.heads.data(), kAttnOutIn, rows, kGdnValW);
  auto o = blockJob(m, tname(l, "ssm_out.weight"), 0, b.heads.data(), kAttnOutIn, b.qa, 0, rows, b.sub.data(),
                    kHidden);
  if (!o) return fail(o.error());
  if (o->in != kGdnValW || o->out_n != kHidden) return fail(Err::BadDimensions);
  block_rows::runAll(std::span<const BlockProduct>(&*o, 1));
  return {};
}

}  // namespace engine::flash_next
