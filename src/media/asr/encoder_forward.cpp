// The audio encoder's forward pass: the convolution front end chunk by chunk, the
// windowed transformer layers and the output head.
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/javamath.h"
#include "media/asr/encoder.h"
#include "par.h"

namespace media::asr {

namespace {

constexpr std::size_t kAutChunk = 100;
constexpr std::size_t kAutBins = 128;
constexpr std::size_t kAutHd = 64;
constexpr std::size_t kAutMaxWin = 104;
// Keys are handled in groups of this many so that the score and sum loops run across
// lanes (each lane keeps its own in-order sum).
constexpr std::size_t kAutLanes = 8;
constexpr std::size_t kAutKeyCap = (kAutMaxWin + kAutLanes - 1) / kAutLanes * kAutLanes;
// Scores whose exponentials are taken at a time (a buffer on the stack).
constexpr std::size_t kExpRun = 64;

// GELU of every value, split over the pool when there are many.
void autGeluAll(float* v, std::size_t n) {
  constexpr std::size_t kStep = 1024;
  par::run((n + kStep - 1) / kStep, [&](std::size_t s, std::size_t e) {
    const std::size_t end = std::min(n, e * kStep);
    for (std::size_t i = s * kStep; i < end; ++i) v[i] = gelu(v[i]);
  });
}

// The shared inputs of window attention.
struct AutAttn {
  const float* q;
  const float* k;
  const float* v;
  float* out;
  std::size_t dm;
  float scale;
  std::span<const std::size_t> cu;
  std::size_t heads;
};

// Head h of the window [s, e): every query against every key of the window.
void autAttendWindow(const AutAttn& a, std::size_t s, std::size_t e, std::size_t h) {
  const std::size_t n = e - s, dm = a.dm, col = h * kAutHd;
  alignas(64) float kt[kAutHd * kAutKeyCap];  // key value d of key j at d·cap + j
  alignas(64) float sc[kAutKeyCap];
  alignas(64) float acc[kAutHd];
  const std::size_t cap = (n + kAutLanes - 1) / kAutLanes * kAutLanes;
  for (std::size_t d = 0; d < kAutHd; ++d) {
    float* dst = kt + d * cap;
    for (std::size_t j = 0; j < n; ++j) dst[j] = a.k[(s + j) * dm + col + d];
    for (std::size_t j = n; j < cap; ++j) dst[j] = 0.0f;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float* q = a.q + (s + i) * dm + col;
    for (std::size_t j0 = 0; j0 < cap; j0 += kAutLanes) {
      float lane[kAutLanes] = {};
      for (std::size_t d = 0; d < kAutHd; ++d) {
        const float qd = q[d];
        const float* kr = kt + d * cap + j0;
        for (std::size_t t = 0; t < kAutLanes; ++t) lane[t] += qd * kr[t];
      }
      for (std::size_t t = 0; t < kAutLanes; ++t) sc[j0 + t] = lane[t] * a.scale;
    }
    float m = -1e30f;
    for (std::size_t j = 0; j < n; ++j) m = std::max(m, sc[j]);
    float sum = 0.0f;
    for (std::size_t j0 = 0; j0 < n; j0 += kExpRun) {
      const std::size_t len = std::min(kExpRun, n - j0);
      double e[kExpRun];
      engine::javamath::expDiffs(sc + j0, len, m, e);
      for (std::size_t j = 0; j < len; ++j) {
        const float p = static_cast<float>(e[j]);
        sc[j0 + j] = p;
        sum += p;
      }
    }
    for (std::size_t d = 0; d < kAutHd; ++d) acc[d] = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
      const float p = sc[j];
      const float* vr = a.v + (s + j) * dm + col;
      for (std::size_t d = 0; d < kAutHd; ++d) acc[d] += p * vr[d];
    }
    const float inv = 1.0f / sum;
    float* o = a.out + (s + i) * dm + col;
    for (std::size_t d = 0; d < kAutHd; ++d) o[d] = inv * acc[d];
  }
}

// x += y element by element.
void autAddInto(float* x, const float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] + y[i];
}

}  // namespace

void AutEncoder::layer(std::size_t l, float* x, std::size_t n, std::span<const std::size_t> cu) const {
  const AutLayer& L = blk[l];
  const std::size_t D = dm;
  std::vector<float> y(n * D), q(n * D), k(n * D), v(n * D);
  for (std::size_t r = 0; r < n; ++r) ln(x + r * D, D, L.ln1w.data(), L.ln1b.data(), y.data() + r * D);
  gemmB(y.data(), n, D, L.q_w.data(), L.q_b.data(), D, q.data());
  gemmB(y.data(), n, D, L.k_w.data(), L.k_b.data(), D, k.data());
  gemmB(y.data(), n, D, L.v_w.data(), L.v_b.data(), D, v.data());
  // Windows and heads are independent: one item per (window, head).
  const std::size_t windows = cu.size() - 1;
  AutAttn a{q.data(), k.data(), v.data(), y.data(), D, scale, cu, heads};
  par::run_coarse(windows * heads, [&](std::size_t s, std::size_t e) {
    for (std::size_t it = s; it < e; ++it) autAttendWindow(a, cu[it / heads], cu[it / heads + 1], it % heads);
  });
  gemmB(y.data(), n, D, L.o_w.data(), L.o_b.data(), D, q.data());
  autAddInto(x, q.data(), n * D);
  k = {};
  v = {};
  for (std::size_t r = 0; r < n; ++r) ln(x + r * D, D, L.ln2w.data(), L.ln2b.data(), y.data() + r * D);
  std::vector<float> h1(n * ffn);
  gemmB(y.data(), n, D, L.f1_w.data(), L.f1_b.data(), ffn, h1.data());
  autGeluAll(h1.data(), h1.size());
  gemmB(h1.data(), n, ffn, L.f2_w.data(), L.f2_b.data(), D, q.data());
  autAddInto(x, q.data(), n * D);
}

Result<AutEncoder::Embeds> AutEncoder::encode(std::pmr::memory_resource& gpa, const Mel& mel,
                                              const std::function<bool()>& keep_going) const {
  try {
    Embeds res{std::pmr::vector<float>(&gpa), 0, out};
    const std::size_t frames = mel.frames, n = featOutLen(frames);
    // The chunks read 128 rows of `frames` values: a spectrogram of another height, or
    // shorter than its frame count says, is refused rather than read past.
    if (frames != 0 && (mel.n_mels != kAutBins || mel.data.size() / kAutBins < frames)) return fail(Err::InvalidData);
    if (n == 0) return res;
    const std::size_t D = dm, feat = ds * 16;
    std::vector<float> x(n * D);
    {
      std::vector<float> chunk(kAutBins * kAutChunk), o1(ds * 64 * 50), o2(ds * 32 * 25), o3(ds * 16 * 13);
      std::vector<float> tok(13 * feat), cols, prod;
      std::size_t t0 = 0;
      for (std::size_t c0 = 0; c0 < frames; c0 += kAutChunk) {
        if (keep_going && !keep_going()) return fail(Err::ClientLeft);
        const std::size_t L = std::min(kAutChunk, frames - c0), v = featOutLen(L);
        std::fill(chunk.begin(), chunk.end(), 0.0f);
        for (std::size_t m = 0; m < kAutBins; ++m)
          std::memcpy(chunk.data() + m * kAutChunk, mel.data.data() + m * frames + c0, L * sizeof(float));
        detail::convInto(chunk.data(), 1, kAutBins, kAutChunk, c1w.data(), c1b.data(), ds, o1.data(), true, cols,
                         prod);
        detail::convInto(o1.data(), ds, 64, 50, c2w.data(), c2b.data(), ds, o2.data(), true, cols, prod);
        detail::convInto(o2.data(), ds, 32, 25, c3w.data(), c3b.data(), ds, o3.data(), true, cols, prod);
        // Token t's feature: channel c, bin f at c·16 + f.
        for (std::size_t t = 0; t < v; ++t)
          for (std::size_t c = 0; c < ds; ++c)
            for (std::size_t f = 0; f < 16; ++f) tok[t * feat + c * 16 + f] = o3[(c * 16 + f) * 13 + t];
        float* dst = x.data() + t0 * D;
        gemmB(tok.data(), v, feat, co_w.data(), nullptr, D, dst);
        for (std::size_t t = 0; t < v; ++t) autAddInto(dst + t * D, pos.data() + t * D, D);
        t0 += v;
      }
    }
    const std::vector<std::size_t> cu = buildCu(n);
    for (std::size_t l = 0; l < layers; ++l) {
      if (keep_going && !keep_going()) return fail(Err::ClientLeft);
      layer(l, x.data(), n, cu);
    }
    std::vector<float> y(n * D), h(n * D);
    for (std::size_t r = 0; r < n; ++r) ln(x.data() + r * D, D, lp_w.data(), lp_b.data(), y.data() + r * D);
    gemmB(y.data(), n, D, p1_w.data(), p1_b.data(), D, h.data());
    autGeluAll(h.data(), h.size());
    res.data.resize(n * out);
    gemmB(h.data(), n, D, p2_w.data(), p2_b.data(), out, res.data.data());
    res.n = n;
    return res;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace media::asr
